/* TovinFenn page: the Downloads tab.
 *
 * The engine reports each download once a second (one status record per
 * call), so a thousand downloads mean a thousand calls a second. A call only
 * stores the record and marks its row; rows are redrawn once per frame, and
 * only the texts and attributes that changed are written.
 */
'use strict';
(function (global) {
  const TF = global.TF;
  const { $, el, icon, setIcon, str, num, bool, isObject, parseArg, call } = TF;

  const METADATA_NAME = 'Retrieving metadata ...';

  const rows = new Map();   // download key -> Row
  const byId = new Map();   // session id text -> Row
  const dirty = new Set();
  let nextSeq = 1;
  let structureChanged = false;
  let filter = 'all';
  let sortKey = 'added';
  let descending = true;
  let list = null;
  let roving = null;
  const schedule = TF.frameTask(flush);

  // ------------------------------------------------------------- one row

  class Row {
    constructor(key, seq) {
      this.key = key;
      this.seq = seq;
      this.rec = null;
      this.view = {};       // what the DOM currently shows, by field
      this.matches = null;  // passes the current filter
      this.removing = false;
      this.sortValue = 0;
      this.build();
    }

    build() {
      const n = this.seq;
      this.nameEl = el('span', { class: 'dl-name', id: 'dl-name-' + n });
      this.fill = el('div', { class: 'bar-fill' });
      this.bar = el('div', {
        class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
        'aria-valuenow': '0', 'aria-labelledby': 'dl-name-' + n
      }, [this.fill]);
      this.pct = el('span', { class: 'dl-pct', 'aria-hidden': 'true', text: '0%' });
      this.stateEl = el('span', { class: 'dl-state' });
      this.sizeEl = el('span', { class: 'dl-size' });
      this.downEl = el('span', { class: 'dl-down', title: 'Download speed' });
      this.upEl = el('span', { class: 'dl-up', title: 'Upload speed' });
      this.etaEl = el('span', { class: 'dl-eta' });
      this.peersEl = el('span', { class: 'dl-peers' });
      this.ratioEl = el('span', { class: 'dl-ratio' });
      this.meta = el('div', { class: 'dl-meta', id: 'dl-meta-' + n }, [
        this.stateEl, this.sizeEl, this.downEl, this.upEl, this.etaEl, this.peersEl, this.ratioEl
      ]);
      this.errorText = el('span', { class: 'dl-error-text' });
      this.errorEl = el('div', { class: 'dl-error', hidden: true }, [icon('warning'), this.errorText]);

      this.pauseIcon = icon('pause');
      this.pauseBtn = el('button', {
        type: 'button', class: 'icon-button flat', 'data-action': 'toggle', 'data-roving-inner': '',
        tabindex: '-1', 'aria-label': 'Pause', title: 'Pause', 'aria-describedby': 'dl-name-' + n
      }, [this.pauseIcon]);
      const folderBtn = el('button', {
        type: 'button', class: 'icon-button flat', 'data-action': 'folder', 'data-roving-inner': '',
        tabindex: '-1', 'aria-label': 'Open Folder', title: 'Open folder', 'aria-describedby': 'dl-name-' + n
      }, [icon('folder')]);
      const removeBtn = el('button', {
        type: 'button', class: 'icon-button flat', 'data-action': 'remove', 'data-roving-inner': '',
        tabindex: '-1', 'aria-label': 'Remove', title: 'Remove', 'aria-describedby': 'dl-name-' + n
      }, [icon('trash')]);

      this.el = el('li', {
        class: 'dl-row', tabindex: '-1', 'data-state': 'active',
        'aria-labelledby': 'dl-name-' + n, 'aria-describedby': 'dl-meta-' + n,
        'aria-keyshortcuts': 'Space Delete Enter'
      }, [
        el('div', { class: 'dl-body' }, [
          el('div', { class: 'dl-head' }, [this.nameEl]),
          el('div', { class: 'dl-progress' }, [this.bar, this.pct]),
          this.meta,
          this.errorEl
        ]),
        el('div', { class: 'dl-actions' }, [this.pauseBtn, folderBtn, removeBtn])
      ]);
      this.el._row = this;
    }

    /* The key the native commands know the download by. */
    get commandKey() {
      const r = this.rec || {};
      return str(r.hash).trim() || str(r.url) || str(r.id) || this.key;
    }

    get displayName() {
      return this.view.name || 'Unnamed download';
    }

    /* Works out the texts to show and writes those that changed. */
    render() {
      const r = this.rec;
      if (!r) return;
      const v = this.view;
      const percent = clampPercent(num(r.percent));
      const size = num(r.size);
      const down = Math.max(0, num(r.downSpeed) || 0);
      const up = Math.max(0, num(r.upSpeed) || 0);
      const paused = bool(r.paused);
      const completed = bool(r.completed);
      const error = str(r.error).trim();
      const rawName = str(r.name);
      const metadata = rawName === METADATA_NAME;
      let name = metadata ? '' : rawName.trim();
      if (!name) name = TF.magnetName(str(r.url)) || TF.magnetName(str(r.origUrl)) || TF.baseName(str(r.url));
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

      const running = !paused && !this.removing;
      const etaRaw = str(r.eta).trim();
      let etaText = '';
      if (running && !completed && etaRaw && etaRaw !== '∞' && etaRaw !== '-') etaText = etaRaw.slice(0, 40) + ' left';

      let peersText = '';
      if (running && Number.isFinite(peers)) {
        peersText = TF.plural(peers, 'peer', 'peers');
        if (Number.isFinite(seeders) && peers > 0) peersText += ' (' + TF.plural(seeders, 'seeder', 'seeders') + ')';
      }

      const ratioNum = num(r.ratio);
      const ratioText = Number.isFinite(ratioNum) ? 'Ratio ' + ratioNum.toFixed(2) : '';

      this.setText('name', this.nameEl, name || 'Unnamed download');
      if (v.title !== name) { v.title = name; this.nameEl.title = name; }
      if (v.percent !== percent) {
        v.percent = percent;
        this.bar.setAttribute('aria-valuenow', String(percent));
        this.fill.style.transform = 'scaleX(' + (percent / 100) + ')';
        this.pct.textContent = percent + '%';
      }
      if (v.state !== state) { v.state = state; this.el.dataset.state = state; }
      this.setText('stateText', this.stateEl, stateText);
      this.setText('size', this.sizeEl, sizeText);
      this.setText('down', this.downEl, running && !completed ? '↓ ' + TF.formatSpeed(down) : '');
      this.setText('up', this.upEl, running ? '↑ ' + TF.formatSpeed(up) : '');
      this.setText('eta', this.etaEl, etaText);
      this.setText('peers', this.peersEl, peersText);
      this.setText('ratio', this.ratioEl, ratioText);
      if (v.error !== error) {
        v.error = error;
        this.errorText.textContent = error;
        this.errorEl.hidden = !error;
      }
      const canResume = paused;
      if (v.canResume !== canResume) {
        v.canResume = canResume;
        setIcon(this.pauseIcon, canResume ? 'resume' : 'pause');
        const label = canResume ? 'Resume' : 'Pause';
        this.pauseBtn.setAttribute('aria-label', label);
        this.pauseBtn.title = label;
      }

      this.flags = {
        active: !completed && !paused && !error,
        completed,
        paused,
        error: !!error
      };
      this.sortValues = { name, percent, size: size > 0 ? size : 0, down, up, eta: etaSeconds(etaRaw, completed), ratio: Number.isFinite(ratioNum) ? ratioNum : 0 };
    }

    setText(field, node, text) {
      if (this.view[field] === text) return;
      this.view[field] = text;
      node.textContent = text;
      node.hidden = text === '';
    }
  }

  function clampPercent(p) {
    if (!Number.isFinite(p)) return 0;
    return Math.max(0, Math.min(100, Math.floor(p)));
  }

  /* "1h 2m 5s" and the like in seconds, for sorting by time left. */
  function etaSeconds(text, completed) {
    if (completed || text === '-') return -1;
    const m = /^(?:(\d+)h)?\s*(?:(\d+)m)?\s*(?:(\d+)s)?$/.exec(text);
    if (!m || text === '') return Infinity;
    return (+m[1] || 0) * 3600 + (+m[2] || 0) * 60 + (+m[3] || 0);
  }

  // ------------------------------------------------------ page functions

  function updateDownloads(arg) {
    const data = parseArg(arg);
    const records = Array.isArray(data) ? data : (isObject(data) ? [data] : null);
    if (!records) return;
    for (const rec of records) {
      if (isObject(rec)) upsert(rec);
    }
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
      if (earlier && rows.get(earlier.key) === earlier && earlier.key === id) {
        rows.delete(id);
        earlier.key = hash;
        rows.set(hash, earlier);
        row = earlier;
      }
    }
    if (!row) {
      row = new Row(key, nextSeq++);
      rows.set(key, row);
      structureChanged = true;
    }
    if (row.rec && id && str(row.rec.id).trim() !== id) byId.delete(str(row.rec.id).trim());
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
    let removed = false;
    for (const k of keys) {
      const row = findRow(str(k).trim());
      if (!row) continue;
      rows.delete(row.key);
      for (const [id, r] of byId) if (r === row) byId.delete(id);
      dirty.delete(row);
      row.el.remove();
      removed = true;
    }
    if (removed) {
      structureChanged = true;
      schedule();
    }
  }

  function showTotalSpeeds(arg) {
    const data = parseArg(arg);
    if (!isObject(data)) return;
    const down = num(data.totalDownloadSpeed);
    const up = num(data.totalUploadSpeed);
    if (Number.isFinite(down)) setIfChanged($('total-down'), TF.formatSpeed(down));
    if (Number.isFinite(up)) setIfChanged($('total-up'), TF.formatSpeed(up));
  }

  function setIfChanged(node, text) {
    if (node && node.textContent !== text) node.textContent = text;
  }

  // -------------------------------------------------------------- render

  const COMPARE = {
    added: (a, b) => a.seq - b.seq,
    name: (a, b) => TF.collator.compare(a.sortValues.name, b.sortValues.name),
    progress: (a, b) => a.sortValues.percent - b.sortValues.percent,
    size: (a, b) => a.sortValues.size - b.sortValues.size,
    down: (a, b) => a.sortValues.down - b.sortValues.down,
    up: (a, b) => a.sortValues.up - b.sortValues.up,
    eta: (a, b) => cmpNum(a.sortValues.eta, b.sortValues.eta),
    ratio: (a, b) => a.sortValues.ratio - b.sortValues.ratio
  };

  function cmpNum(x, y) {
    return x === y ? 0 : (x < y ? -1 : 1);
  }

  function flush() {
    const hadDirty = dirty.size > 0;
    for (const row of dirty) row.render();
    dirty.clear();
    if (!hadDirty && !structureChanged) return;
    structureChanged = false;

    const all = [];
    for (const row of rows.values()) if (row.sortValues) all.push(row);
    const cmp = COMPARE[sortKey] || COMPARE.added;
    const sign = descending ? -1 : 1;
    all.sort((a, b) => (cmp(a, b) * sign) || (a.seq - b.seq) * sign);

    const counts = { all: all.length, active: 0, completed: 0, paused: 0, error: 0 };
    let visible = 0;
    for (const row of all) {
      const f = row.flags;
      if (f.active) counts.active++;
      if (f.completed) counts.completed++;
      if (f.paused) counts.paused++;
      if (f.error) counts.error++;
      const match = filter === 'all' || !!f[filter];
      if (match) visible++;
      if (row.matches !== match) {
        row.matches = match;
        row.el.hidden = !match;
      }
    }
    TF.reorder(list, all.map((r) => r.el));
    roving.refresh();

    for (const key of Object.keys(counts)) {
      const node = document.querySelector('[data-count="' + key + '"]');
      setIfChanged(node, String(counts[key]));
    }
    const badge = $('tab-downloads-badge');
    const badgeText = counts.active > 0 ? String(counts.active) : '';
    if (badge.textContent !== badgeText) {
      badge.textContent = badgeText;
      badge.hidden = !badgeText;
      badge.setAttribute('aria-label', badgeText ? TF.plural(counts.active, 'active download', 'active downloads') : '');
    }
    setHidden($('dl-empty'), all.length > 0);
    setHidden($('dl-nomatch'), all.length === 0 || visible > 0);
    setHidden(list, all.length === 0);
  }

  function setHidden(node, hidden) {
    if (node.hidden !== hidden) node.hidden = hidden;
  }

  function resort() {
    structureChanged = true;
    for (const row of rows.values()) row.matches = null;
    schedule();
  }

  // ------------------------------------------------------------- actions

  function toggle(row) {
    if (!row.rec || row.removing) return;
    if (bool(row.rec.paused)) call('ResumeTorrent', row.commandKey);
    else call('StopTorrent', row.commandKey);
  }

  function openFolder(row) {
    call('OpenContainingFolder', row.commandKey);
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
    if (!row || dialog.returnValue !== 'remove') return;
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
    const parts = String(text).split(/\s+/).filter(Boolean);
    if (parts.length === 0) {
      message.textContent = 'Paste a magnet link or the address of a .torrent file first.';
      message.className = 'form-message error';
      return false;
    }
    const links = parts.map(TF.torrentLink);
    if (links.some((l) => !l)) {
      message.textContent = 'That is not a magnet link or a web address (http or https) of a .torrent file.';
      message.className = 'form-message error';
      $('add-link-input').setAttribute('aria-invalid', 'true');
      return false;
    }
    $('add-link-input').removeAttribute('aria-invalid');
    if (links.length === 1) {
      await call('AddTorrent', JSON.stringify({ url: links[0], category: 'link' }));
    } else {
      await call('AddTorrents', JSON.stringify(links.map((url) => ({ url, category: 'link' }))));
    }
    message.textContent = links.length === 1 ? 'Torrent added.' : links.length + ' torrents added.';
    message.className = 'form-message';
    return true;
  }

  // ---------------------------------------------------------------- init

  function init() {
    list = $('dl-list');
    roving = new TF.Roving(list, {
      itemSelector: '.dl-row',
      onKey(e, item) {
        const row = item._row;
        if (!row) return false;
        if (e.key === ' ' || e.key === 'Spacebar') { toggle(row); return true; }
        if (e.key === 'Delete') { askRemove(row); return true; }
        if (e.key === 'Enter') { openFolder(row); return true; }
        return false;
      }
    });

    list.addEventListener('click', (e) => {
      const button = e.target instanceof Element ? e.target.closest('button[data-action]') : null;
      if (!button) return;
      const item = button.closest('.dl-row');
      const row = item && item._row;
      if (!row) return;
      const action = button.dataset.action;
      if (action === 'toggle') toggle(row);
      else if (action === 'folder') openFolder(row);
      else if (action === 'remove') askRemove(row);
    });
    list.addEventListener('dblclick', (e) => {
      const item = e.target instanceof Element ? e.target.closest('.dl-row') : null;
      if (item && item._row && !(e.target instanceof Element && e.target.closest('button'))) openFolder(item._row);
    });

    $('remove-dialog').addEventListener('close', onRemoveClosed);

    $('add-link-form').addEventListener('submit', async (e) => {
      e.preventDefault();
      const input = $('add-link-input');
      if (await addLinks(input.value)) input.value = '';
    });
    $('add-link-input').addEventListener('input', () => {
      $('add-link-input').removeAttribute('aria-invalid');
    });
    $('btn-links-panel').addEventListener('click', () => call('ShowTorrentLinksPanel', ''));
    $('btn-add-files').addEventListener('click', () => call('AddTorrentsFromLocalFiles', ''));
    $('empty-add-files').addEventListener('click', () => call('AddTorrentsFromLocalFiles', ''));

    TF.radioGroup($('dl-filter'), (button) => {
      filter = button.dataset.filter || 'all';
      resort();
    });
    $('dl-sort').addEventListener('change', (e) => {
      sortKey = e.target.value in COMPARE ? e.target.value : 'added';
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
    structureChanged = true;
    schedule();
  }

  TF.downloads = {
    init,
    updateDownloads,
    removeDownload,
    showTotalSpeeds,
    count: () => rows.size,
    focusList() {
      roving.refresh();
      if (roving.active) roving.active.focus();
    }
  };
})(window);
