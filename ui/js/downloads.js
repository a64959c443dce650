/* TovinFenn page: the Downloads tab.
 *
 * The engine reports each download once a second, one status record per
 * call, so a thousand downloads mean a thousand calls a second. A call only
 * stores the record and marks it; once per frame the marked records are
 * turned into display texts, and only the rows on screen exist as elements:
 * a small pool of row elements is bound to whichever downloads are in view,
 * and each element writes only the texts that changed. Sorting a thousand
 * downloads by speed therefore moves a dozen elements, not a thousand.
 */
'use strict';
(function (global) {
  const TF = global.TF;
  const { $, el, icon, setIcon, str, num, bool, isObject, parseArg, call } = TF;

  const METADATA_NAME = 'Retrieving metadata ...';
  const ROW_HEIGHT = 80;        // px; the same as .dl-row's height in main.css
  const OVERSCAN = 6;           // rows drawn beyond each edge of the view
  const RESORT_MS = 1000;       // rows sorted by a changing value move at most this often
  const HIGHLIGHT_MS = 4000;    // how long a row shown on request stays marked
  const ADD_MESSAGE_MS = 5000;  // how long "Torrent added." stays under the field

  const rows = new Map();       // download key -> Row
  const byId = new Map();       // session id text -> Row
  const dirty = new Set();
  let order = [];               // the rows shown, sorted and filtered
  let indexOf = new Map();      // Row -> position in order
  let nextSeq = 1;
  let needOrder = true;
  let lastSort = 0;
  let resortTimer = 0;
  let filter = 'all';
  let sortKey = 'added';
  let descending = true;
  let activeRow = null;         // the row the keyboard is on
  let highlighted = null;       // the row shown on request, marked for a moment
  let highlightTimer = 0;
  let filterGroup = null;
  let list = null;
  let panel = null;
  const rendered = new Map();   // Row -> RowElement
  const pool = [];
  const schedule = TF.frameTask(flush);

  // ------------------------------------------------------------ the data

  class Row {
    constructor(key) {
      this.key = key;
      this.seq = nextSeq++;
      this.rec = null;
      this.view = null;
      this.flags = null;
      this.sortValues = null;
      this.removing = false;
    }

    /* The key the native commands know the download by. */
    get commandKey() {
      const r = this.rec || {};
      return str(r.hash).trim() || str(r.url) || str(r.id) || this.key;
    }

    get displayName() {
      return (this.view && this.view.name) || 'Unnamed download';
    }

    /* Works out what the row shows from the last record. */
    compute() {
      const r = this.rec || {};
      const percent = clampPercent(num(r.percent));
      const size = num(r.size);
      const down = Math.max(0, num(r.downSpeed) || 0);
      const up = Math.max(0, num(r.upSpeed) || 0);
      const paused = bool(r.paused);
      const completed = bool(r.completed);
      const error = TF.bidiSafe(r.error).replace(/\s+/g, ' ').trim();
      const rawName = str(r.name);
      const metadata = rawName === METADATA_NAME;
      let name = metadata ? '' : rawName.trim();
      if (!name) name = TF.magnetName(str(r.url)) || TF.magnetName(str(r.origUrl)) || TF.baseName(str(r.url));
      name = TF.bidiSafe(name);
      if (!name) name = 'Unnamed download';
      const peers = num(r.peers);
      const seeders = num(r.seeders);

      let state;
      if (this.removing) state = 'removing';
      else if (error) state = 'error';
      else if (paused) state = 'paused';
      else if (completed) state = 'seeding';
      else if (metadata) state = 'metadata';
      else state = 'active';

      let stateText;
      switch (state) {
        case 'removing': stateText = 'Removing…'; break;
        case 'error': stateText = error === 'Stopped due to VPN setting' ? 'Stopped' : 'Error'; break;
        case 'paused': stateText = completed ? 'Completed, paused' : 'Paused'; break;
        case 'seeding': stateText = 'Seeding'; break;
        case 'metadata': stateText = 'Retrieving metadata…'; break;
        default: stateText = (peers === 0 && down === 0) ? 'Waiting for peers' : 'Downloading';
      }

      let sizeText = '';
      if (size > 0) {
        sizeText = (completed || percent >= 100)
          ? TF.formatBytes(size)
          : TF.formatBytes(size * percent / 100) + ' of ' + TF.formatBytes(size);
      }

      // Speeds, time and peers only mean something while data can flow.
      const running = !paused && !this.removing && !error;
      const etaRaw = str(r.eta).trim();
      let etaText = '';
      if (running && !completed && etaRaw && etaRaw !== '∞' && etaRaw !== '-') etaText = etaRaw.slice(0, 40) + ' left';
      let peersText = '';
      if (running && Number.isFinite(peers)) {
        peersText = TF.plural(peers, 'peer', 'peers');
        if (Number.isFinite(seeders) && peers > 0) peersText += ' (' + TF.plural(seeders, 'seeder', 'seeders') + ')';
      }
      const ratioNum = num(r.ratio);

      this.view = {
        name,
        percent,
        state,
        stateText,
        error: error.slice(0, 500),
        size: sizeText,
        down: running && !completed ? '↓ ' + TF.formatSpeed(down) : '',
        up: running ? '↑ ' + TF.formatSpeed(up) : '',
        eta: etaText,
        peers: peersText,
        ratio: Number.isFinite(ratioNum) ? 'Ratio ' + ratioNum.toFixed(2) : '',
        canResume: paused
      };
      this.flags = { active: !completed && !paused && !error, completed, paused, error: !!error };
      this.sortValues = {
        added: addedTime(r.added),
        name,
        progress: percent,
        size: size > 0 ? size : 0,
        down,
        up,
        eta: etaSeconds(etaRaw, completed),
        ratio: Number.isFinite(ratioNum) ? ratioNum : 0
      };
    }

    matches() {
      return filter === 'all' || !!this.flags[filter];
    }
  }

  function clampPercent(p) {
    if (!Number.isFinite(p)) return 0;
    return Math.max(0, Math.min(100, Math.floor(p)));
  }

  /* When the download was added (milliseconds since 1970). A record without
   * it counts as added just now; rows that tie keep the order they arrived in. */
  function addedTime(value) {
    const t = num(value);
    return Number.isFinite(t) && t > 0 ? t : Number.MAX_SAFE_INTEGER;
  }

  /* "1h 2m 5s" and the like in seconds, for sorting by time left. */
  function etaSeconds(text, completed) {
    if (completed || text === '-') return -1;
    const m = /^(?:(\d+)h)?\s*(?:(\d+)m)?\s*(?:(\d+)s)?$/.exec(text);
    if (!m || text === '') return Infinity;
    return (+m[1] || 0) * 3600 + (+m[2] || 0) * 60 + (+m[3] || 0);
  }

  // -------------------------------------------------- one row on screen

  let elementSeq = 0;

  class RowElement {
    constructor() {
      const n = ++elementSeq;
      this.row = null;
      this.shown = {};
      this.nameEl = el('span', { class: 'dl-name', id: 'dl-name-' + n, dir: 'auto' });
      this.fill = el('div', { class: 'bar-fill' });
      this.bar = el('div', {
        class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
        'aria-valuenow': '0', 'aria-labelledby': 'dl-name-' + n
      }, [this.fill]);
      this.pct = el('span', { class: 'dl-pct', 'aria-hidden': 'true' });
      this.fields = {
        stateText: el('span', { class: 'dl-state' }),
        error: el('span', { class: 'dl-error-text', dir: 'auto' }),
        size: el('span', { class: 'dl-size' }),
        down: el('span', { class: 'dl-down', title: 'Download speed' }),
        up: el('span', { class: 'dl-up', title: 'Upload speed' }),
        eta: el('span', { class: 'dl-eta' }),
        peers: el('span', { class: 'dl-peers' }),
        ratio: el('span', { class: 'dl-ratio' })
      };
      this.meta = el('div', { class: 'dl-meta', id: 'dl-meta-' + n }, Object.values(this.fields));
      this.pauseIcon = icon('pause');
      const button = (action, label, iconName) => el('button', {
        type: 'button', class: 'icon-button flat', 'data-action': action, 'data-roving-inner': '',
        tabindex: '-1', 'aria-label': label, title: label, 'aria-describedby': 'dl-name-' + n
      }, [iconName ? icon(iconName) : this.pauseIcon]);
      this.pauseBtn = button('toggle', 'Pause', null);
      this.el = el('li', {
        class: 'dl-row', tabindex: '-1',
        'aria-labelledby': 'dl-name-' + n, 'aria-describedby': 'dl-meta-' + n,
        'aria-keyshortcuts': 'Space Delete Enter'
      }, [
        el('div', { class: 'dl-body' }, [
          el('div', { class: 'dl-head' }, [this.nameEl]),
          el('div', { class: 'dl-progress' }, [this.bar, this.pct]),
          this.meta
        ]),
        el('div', { class: 'dl-actions' }, [
          this.pauseBtn, button('folder', 'Open Folder', 'folder'), button('remove', 'Remove', 'trash')
        ])
      ]);
      this.el._rowElement = this;
    }

    /* Shows the row at the given position; writes only what changed. */
    bind(row, index, total) {
      this.row = row;
      const s = this.shown;
      const v = row.view;
      if (s.index !== index) {
        s.index = index;
        this.el.style.transform = 'translateY(' + (index * ROW_HEIGHT) + 'px)';
        this.el.setAttribute('aria-posinset', String(index + 1));
      }
      if (s.total !== total) { s.total = total; this.el.setAttribute('aria-setsize', String(total)); }
      if (s.name !== v.name) { s.name = v.name; this.nameEl.textContent = v.name; this.nameEl.title = v.name; }
      if (s.percent !== v.percent) {
        // A different download in this element: no animation from the old value.
        this.fill.classList.toggle('instant', s.key !== row.key);
        s.percent = v.percent;
        this.bar.setAttribute('aria-valuenow', String(v.percent));
        this.fill.style.transform = 'scaleX(' + (v.percent / 100) + ')';
        this.pct.textContent = v.percent + '%';
      }
      s.key = row.key;
      if (s.state !== v.state) { s.state = v.state; this.el.dataset.state = v.state; }
      const marked = row === highlighted;
      if (s.marked !== marked) { s.marked = marked; this.el.classList.toggle('highlight', marked); }
      for (const field of Object.keys(this.fields)) {
        const text = v[field];
        if (s[field] === text) continue;
        s[field] = text;
        const node = this.fields[field];
        node.textContent = text;
        node.hidden = text === '';
      }
      if (s.error !== undefined && this.meta.title !== v.error) this.meta.title = v.error;
      if (s.canResume !== v.canResume) {
        s.canResume = v.canResume;
        setIcon(this.pauseIcon, v.canResume ? 'resume' : 'pause');
        const label = v.canResume ? 'Resume' : 'Pause';
        this.pauseBtn.setAttribute('aria-label', label);
        this.pauseBtn.title = label;
      }
    }

    setTabbable(on) {
      const value = on ? 0 : -1;
      if (this.el.tabIndex !== value) this.el.tabIndex = value;
      for (const b of this.el.querySelectorAll('[data-roving-inner]')) if (b.tabIndex !== value) b.tabIndex = value;
    }
  }

  // ------------------------------------------------------ page functions

  function updateDownloads(arg) {
    const data = parseArg(arg);
    const records = Array.isArray(data) ? data : (isObject(data) ? [data] : null);
    if (!records) return;
    for (const rec of records) {
      if (isObject(rec)) upsert(rec);
    }
    if (rows.size > 0) listKnown = true;
    schedule();
  }

  function upsert(rec) {
    const hash = str(rec.hash).trim();
    const id = str(rec.id).trim();
    const key = hash || id;
    if (!key) return;
    let row = rows.get(key);
    if (!row && hash && id) {
      // Known so far only by its session id: it now has a hash.
      const earlier = byId.get(id);
      if (earlier && earlier.key === id && rows.get(id) === earlier) {
        rows.delete(id);
        earlier.key = hash;
        rows.set(hash, earlier);
        row = earlier;
      }
    }
    if (!row) {
      row = new Row(key);
      rows.set(key, row);
      needOrder = true;
    }
    const oldId = row.rec ? str(row.rec.id).trim() : '';
    if (oldId && oldId !== id && byId.get(oldId) === row) byId.delete(oldId);
    row.rec = rec;
    if (id) byId.set(id, row);
    dirty.add(row);
  }

  function findRow(key) {
    if (!key) return null;
    const row = rows.get(key) || byId.get(key);
    if (row) return row;
    for (const r of rows.values()) {
      if (r.rec && (str(r.rec.url) === key || str(r.rec.origUrl) === key)) return r;
    }
    return null;
  }

  function removeDownload(arg) {
    let data = parseArg(arg);
    if (data === undefined && typeof arg === 'string') data = [arg];
    const keys = Array.isArray(data) ? data : [data];
    for (const k of keys) {
      const row = findRow(str(k).trim());
      if (!row) continue;
      rows.delete(row.key);
      const id = row.rec ? str(row.rec.id).trim() : '';
      if (id && byId.get(id) === row) byId.delete(id);
      dirty.delete(row);
      needOrder = true;
    }
    if (needOrder) schedule();
  }

  // Until the saved downloads have been reported the tab says it is loading
  // rather than "No Downloads Yet". They are known once a record arrives, or
  // after the second status pass since the saved list was loaded (the first
  // may have begun before the downloads were in the session), or, without
  // an engine to report anything, after LIST_WAIT_MS.
  const LIST_WAIT_MS = 15000;
  let listKnown = false;
  let passesSinceLoad = -1;   // -1: the saved list is not loaded yet

  function markListKnown() {
    if (listKnown) return;
    listKnown = true;
    needOrder = true;
    schedule();
  }

  /* GetAndDrawFeaturedContent: the program has loaded its saved list. */
  function savedListLoaded() {
    if (!listKnown && passesSinceLoad < 0) passesSinceLoad = 0;
  }

  function showTotalSpeeds(arg) {
    if (!listKnown && passesSinceLoad >= 0 && ++passesSinceLoad >= 2) markListKnown();
    const data = parseArg(arg);
    if (!isObject(data)) return;
    const down = num(data.totalDownloadSpeed);
    const up = num(data.totalUploadSpeed);
    if (Number.isFinite(down)) setText($('total-down'), TF.formatSpeed(down));
    if (Number.isFinite(up)) setText($('total-up'), TF.formatSpeed(up));
  }

  function setText(node, text) {
    if (node && node.textContent !== text) node.textContent = text;
  }

  function setHidden(node, hidden) {
    if (node.hidden !== hidden) node.hidden = hidden;
  }

  // ---------------------------------------------------------- ordering

  const COMPARE = {
    name: (a, b) => TF.collator.compare(a.sortValues.name, b.sortValues.name),
    eta: (a, b) => cmpNum(a.sortValues.eta, b.sortValues.eta)
  };
  const STATIC_KEYS = new Set(['added', 'name', 'size']);

  function cmpNum(x, y) {
    return x === y ? 0 : (x < y ? -1 : 1);
  }

  function sortRows() {
    const cmp = COMPARE[sortKey] || ((a, b) => a.sortValues[sortKey] - b.sortValues[sortKey]);
    const sign = descending ? -1 : 1;
    const shown = [];
    for (const row of rows.values()) if (row.view && row.matches()) shown.push(row);
    shown.sort((a, b) => (cmp(a, b) || (a.seq - b.seq)) * sign);
    order = shown;
    indexOf = new Map();
    for (let i = 0; i < order.length; i++) indexOf.set(order[i], i);
    lastSort = performance.now();
    needOrder = false;
  }

  function flush() {
    let valuesMoved = false;
    for (const row of dirty) {
      const before = row.view ? { match: row.matches(), value: row.sortValues[sortKey] } : null;
      row.compute();
      if (!before || before.match !== row.matches()) needOrder = true;
      else if (before.value !== row.sortValues[sortKey]) {
        if (STATIC_KEYS.has(sortKey)) needOrder = true;
        else valuesMoved = true;
      }
    }
    const hadDirty = dirty.size > 0;
    dirty.clear();

    if (valuesMoved && !needOrder) {
      // Rows sorted by a changing value: re-sort at a calm pace.
      const wait = RESORT_MS - (performance.now() - lastSort);
      if (wait <= 0) needOrder = true;
      else if (!resortTimer) {
        resortTimer = setTimeout(() => {
          resortTimer = 0;
          needOrder = true;
          schedule();
        }, wait);
      }
    }
    const reordered = needOrder;
    if (needOrder) sortRows();
    if (hadDirty || reordered) updateCounts();
    renderWindow();
  }

  function updateCounts() {
    const counts = { all: 0, active: 0, completed: 0, paused: 0, error: 0 };
    for (const row of rows.values()) {
      if (!row.flags) continue;
      counts.all++;
      const f = row.flags;
      if (f.active) counts.active++;
      if (f.completed) counts.completed++;
      if (f.paused) counts.paused++;
      if (f.error) counts.error++;
    }
    for (const key of Object.keys(counts)) setText(countNodes[key], String(counts[key]));
    const badge = $('tab-downloads-badge');
    const badgeText = counts.active > 0 ? String(counts.active) : '';
    if (badge.textContent !== badgeText) {
      badge.textContent = badgeText;
      badge.hidden = !badgeText;
      badge.setAttribute('aria-label', badgeText ? TF.plural(counts.active, 'active download', 'active downloads') : '');
    }
    setHidden($('dl-loading'), listKnown || counts.all > 0);
    setHidden($('dl-empty'), !listKnown || counts.all > 0);
    setHidden($('dl-nomatch'), counts.all === 0 || order.length > 0);
    setHidden(list, order.length === 0);
  }
  let countNodes = {};

  // ------------------------------------------------------------ drawing

  /* Positions of the rows currently in view (plus a margin). */
  function viewRange() {
    const height = panel.clientHeight;
    if (height === 0) return null;   // the tab is hidden
    const top = panel.scrollTop - list.offsetTop;
    const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(order.length - 1, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
    const firstInView = Math.min(order.length - 1, Math.max(0, Math.ceil(top / ROW_HEIGHT)));
    return { first, last, firstInView };
  }

  function renderWindow() {
    const total = order.length;
    const height = total * ROW_HEIGHT + 'px';
    if (list.style.height !== height) list.style.height = height;
    const range = viewRange();
    if (!range) return;

    const keyboardInside = list.contains(document.activeElement);
    if (activeRow && !indexOf.has(activeRow)) {
      // The row the keyboard was on left the list: stay at its place.
      activeRow = order[Math.min(total - 1, activeRow._lastIndex || 0)] || null;
    }
    if (!keyboardInside && !$('remove-dialog').open) activeRow = order[range.firstInView] || null;
    if (activeRow) activeRow._lastIndex = indexOf.get(activeRow);

    const wanted = [];
    for (let i = range.first; i <= range.last; i++) wanted.push(order[i]);
    if (activeRow && !wanted.includes(activeRow)) wanted.push(activeRow);

    const keep = new Set(wanted);
    for (const [row, element] of rendered) {
      if (!keep.has(row)) {
        rendered.delete(row);
        element.row = null;
        element.el.hidden = true;
        pool.push(element);
      }
    }
    for (const row of wanted) {
      let element = rendered.get(row);
      if (!element) {
        element = pool.pop() || new RowElement();
        element.el.hidden = false;
        rendered.set(row, element);
      }
      element.bind(row, indexOf.get(row), total);
      element.setTabbable(row === activeRow);
    }
    // Elements in the order of their rows, so that reading order matches.
    const elements = Array.from(rendered.entries())
      .sort((a, b) => indexOf.get(a[0]) - indexOf.get(b[0]))
      .map((entry) => entry[1].el);
    for (const element of pool) elements.push(element.el);
    TF.reorder(list, elements);

    if (keyboardInside && !list.contains(document.activeElement) && activeRow) {
      // The focused row was filtered out or removed: focus its neighbour.
      const element = rendered.get(activeRow);
      if (element) element.el.focus({ preventScroll: true });
    }
  }

  function scrollToIndex(index) {
    const top = list.offsetTop + index * ROW_HEIGHT;
    if (top < panel.scrollTop) panel.scrollTop = top;
    else if (top + ROW_HEIGHT > panel.scrollTop + panel.clientHeight) panel.scrollTop = top + ROW_HEIGHT - panel.clientHeight;
  }

  /* Moves the keyboard to the row at the given position. */
  function focusIndex(index) {
    if (order.length === 0) return;
    index = Math.max(0, Math.min(order.length - 1, index));
    activeRow = order[index];
    activeRow._lastIndex = index;
    scrollToIndex(index);
    renderWindow();
    const element = rendered.get(activeRow);
    if (element) element.el.focus({ preventScroll: true });
  }

  /* Brings a download's row into view and marks it for a moment: how the
   * page answers adding a download that is in the list already. The
   * keyboard stays where it is. */
  function showDownload(key) {
    const row = findRow(key);
    if (!row) return false;
    if (row.view && !row.matches()) {
      const all = $('dl-filter').querySelector('[data-filter="all"]');
      if (all && filterGroup) filterGroup.select(all, false);
    }
    highlighted = row;
    dirty.add(row);
    flush();
    clearTimeout(highlightTimer);
    highlightTimer = setTimeout(() => {
      if (highlighted !== row) return;
      highlighted = null;
      if (rows.get(row.key) === row) dirty.add(row);
      schedule();
    }, HIGHLIGHT_MS);
    if (!indexOf.has(row)) return false;
    scrollToIndex(indexOf.get(row));
    renderWindow();
    return true;
  }

  function rowOf(target) {
    const item = target instanceof Element ? target.closest('.dl-row') : null;
    const element = item && item._rowElement;
    return element && element.row ? { row: element.row, item } : null;
  }

  function resort() {
    needOrder = true;
    schedule();
  }

  // ------------------------------------------------------------- actions

  function toggle(row) {
    if (!row.rec || row.removing) return;
    if (bool(row.rec.paused)) call('ResumeTorrent', row.commandKey);
    else call('StopTorrent', row.commandKey);
  }

  /* Shows the download's folder; when that fails, the program's reason. */
  async function openFolder(row) {
    const answer = await TF.attempt('OpenContainingFolder', row.commandKey);
    if ('error' in answer) {
      TF.toast('Could not show the folder of ' + TF.isolate(row.displayName) + ': ' + TF.bidiSafe(answer.error), 8000);
    }
  }

  let removeTarget = null;

  function askRemove(row) {
    const dialog = $('remove-dialog');
    if (dialog.open) return;
    removeTarget = row;
    $('remove-name').textContent = row.displayName;
    $('remove-files').checked = false;
    dialog.returnValue = '';
    dialog.showModal();
    $('remove-cancel').focus();
  }

  function onRemoveClosed() {
    const dialog = $('remove-dialog');
    const row = removeTarget;
    removeTarget = null;
    if (!row) return;
    // Back to the row the dialog was about, wherever it is now.
    if (indexOf.has(row)) focusIndex(indexOf.get(row));
    if (dialog.returnValue !== 'remove') return;
    const deleteFiles = $('remove-files').checked;
    row.removing = true;
    dirty.add(row);
    schedule();
    call('RemoveTorrent', row.commandKey, deleteFiles);
  }

  /* Text pasted into the add field: one link or several, separated by
   * white space. */
  async function addLinks(text) {
    const message = $('add-link-message');
    const input = $('add-link-input');
    const parts = String(text).split(/\s+/).filter(Boolean);
    const links = parts.map(TF.torrentLink);
    if (parts.length === 0 || links.some((l) => !l)) {
      message.textContent = parts.length === 0
        ? 'Paste a magnet link or the address of a .torrent file first.'
        : 'That is not a magnet link or a web address (http or https) of a .torrent file.';
      message.className = 'form-message error';
      input.setAttribute('aria-invalid', 'true');
      return false;
    }
    input.removeAttribute('aria-invalid');
    if (links.length === 1) {
      const listed = TF.alreadyListed(await call('AddTorrent', JSON.stringify({ url: links[0], category: 'link' })));
      if (listed) {
        showAddMessage('Already in the list.');
        showDownload(listed);
        return true;
      }
    } else {
      await call('AddTorrents', JSON.stringify(links.map((url) => ({ url, category: 'link' }))));
    }
    showAddMessage(links.length === 1 ? 'Torrent added.' : links.length + ' torrents added.');
    return true;
  }

  /* The confirmation is news only for a moment: it goes after a few
   * seconds, or as soon as the user types the next link. */
  function showAddMessage(text) {
    const message = $('add-link-message');
    message.textContent = text;
    message.className = 'form-message';
    clearTimeout(addMessageTimer);
    addMessageTimer = setTimeout(clearAddMessage, ADD_MESSAGE_MS);
  }

  let addMessageTimer = 0;

  /* Takes away a confirmation under the add field; a refusal stays until
   * the field changes. */
  function clearAddMessage() {
    clearTimeout(addMessageTimer);
    addMessageTimer = 0;
    const message = $('add-link-message');
    if (!message.classList.contains('error')) message.textContent = '';
  }

  // ---------------------------------------------------------------- init

  const NAV_KEYS = ['ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown'];

  function onKeyDown(e) {
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    const hit = rowOf(e.target);
    if (!hit) return;
    const onRow = e.target === hit.item;
    if (onRow) {
      let handled = true;
      if (e.key === ' ') toggle(hit.row);
      else if (e.key === 'Delete') askRemove(hit.row);
      else if (e.key === 'Enter') openFolder(hit.row);
      else handled = false;
      if (handled) { e.preventDefault(); return; }
    }
    if (!NAV_KEYS.includes(e.key)) return;
    e.preventDefault();
    const index = indexOf.get(hit.row);
    const page = Math.max(1, Math.floor(panel.clientHeight / ROW_HEIGHT) - 1);
    const next = {
      ArrowUp: index - 1, ArrowDown: index + 1, Home: 0, End: order.length - 1,
      PageUp: index - page, PageDown: index + page
    }[e.key];
    focusIndex(next);
  }

  function init() {
    list = $('dl-list');
    panel = $('panel-downloads');
    countNodes = {};
    for (const node of document.querySelectorAll('[data-count]')) countNodes[node.dataset.count] = node;

    list.addEventListener('keydown', onKeyDown);
    list.addEventListener('focusin', (e) => {
      const hit = rowOf(e.target);
      if (!hit || hit.row === activeRow) return;
      const before = activeRow && rendered.get(activeRow);
      if (before) before.setTabbable(false);
      activeRow = hit.row;
      rendered.get(activeRow).setTabbable(true);
    });
    list.addEventListener('click', (e) => {
      const button = e.target instanceof Element ? e.target.closest('button[data-action]') : null;
      const hit = rowOf(e.target);
      if (!button || !hit) return;
      const action = button.dataset.action;
      if (action === 'toggle') toggle(hit.row);
      else if (action === 'folder') openFolder(hit.row);
      else if (action === 'remove') askRemove(hit.row);
    });
    list.addEventListener('dblclick', (e) => {
      const hit = rowOf(e.target);
      if (hit && !(e.target instanceof Element && e.target.closest('button'))) openFolder(hit.row);
    });
    panel.addEventListener('scroll', schedule, { passive: true });
    if (global.ResizeObserver) new ResizeObserver(schedule).observe(panel);

    $('remove-dialog').addEventListener('close', onRemoveClosed);

    $('add-link-form').addEventListener('submit', async (e) => {
      e.preventDefault();
      const input = $('add-link-input');
      if (await addLinks(input.value)) input.value = '';
    });
    $('add-link-input').addEventListener('input', () => {
      $('add-link-input').removeAttribute('aria-invalid');
      clearAddMessage();
    });
    $('btn-links-panel').addEventListener('click', () => {
      clearAddMessage();
      call('ShowTorrentLinksPanel', '');
    });
    $('btn-add-files').addEventListener('click', () => {
      clearAddMessage();
      call('AddTorrentsFromLocalFiles', '');
    });
    $('empty-add-files').addEventListener('click', () => call('AddTorrentsFromLocalFiles', ''));

    filterGroup = TF.radioGroup($('dl-filter'), (button) => {
      filter = button.dataset.filter || 'all';
      resort();
    });
    $('dl-sort').addEventListener('change', (e) => {
      const value = e.target.value;
      sortKey = ['added', 'name', 'progress', 'size', 'down', 'up', 'eta', 'ratio'].includes(value) ? value : 'added';
      resort();
    });
    $('dl-sort-dir').addEventListener('click', (e) => {
      descending = !descending;
      const button = e.currentTarget;
      const label = descending ? 'Descending order' : 'Ascending order';
      button.setAttribute('aria-pressed', descending ? 'true' : 'false');
      button.title = label;
      button.querySelector('.visually-hidden').textContent = label;
      resort();
    });
    setTimeout(markListKnown, LIST_WAIT_MS);
    schedule();
  }

  TF.downloads = { init, updateDownloads, removeDownload, showTotalSpeeds, showDownload, savedListLoaded, count: () => rows.size };
})(window);
