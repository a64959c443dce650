/* TovinFenn page: the Find tab.
 *
 * Every search carries its own timestamp text; answers come back with it,
 * one per search engine, in any order. Answers with another timestamp belong
 * to an earlier search and are dropped. The answers' shape is the search
 * service's, so the common ones are read and anything unreadable is skipped.
 * Torznab sources answer in one shape of ours, naming the source in
 * "source"; results of several sources with the same info-hash are one row
 * that lists every source.
 */
'use strict';
(function (global) {
  const TF = global.TF;
  const { $, el, icon, str, num, isObject, parseArg, call } = TF;

  // After the last answer, a search counts as finished once this long passed
  // without another one; with no answer at all it gives up after the second.
  const QUIET_MS = 8000;
  const GIVE_UP_MS = 45000;
  const MAX_RESULTS = 2000;

  let current = null;
  let lastTimestamp = 0;
  let sortKey = 'seeders';
  let list = null;
  let roving = null;
  const schedule = TF.frameTask(render);

  function newTimestamp() {
    let t = Date.now();
    if (t <= lastTimestamp) t = lastTimestamp + 1;
    lastTimestamp = t;
    return String(t);
  }

  // --------------------------------------------------------------- reading

  const LIST_KEYS = ['results', 'torrents', 'items', 'data', 'list'];
  const NAME_KEYS = ['name', 'title', 'torrentName', 'torrent_name', 'filename', 'fileName'];
  const LINK_KEYS = ['magnet', 'magnetLink', 'magnet_link', 'magnetUrl', 'magnet_url', 'magnetURI', 'magnetUri',
    'torrent', 'torrentUrl', 'torrent_url', 'torrentLink', 'download', 'downloadUrl', 'download_url', 'dl',
    'link', 'url', 'href'];
  const SIZE_KEYS = ['size', 'sizeBytes', 'size_bytes', 'bytes', 'length', 'filesize', 'fileSize', 'total_size'];
  const SEED_KEYS = ['seeders', 'seeds', 'seed', 'seeder', 'se'];
  const LEECH_KEYS = ['leechers', 'leeches', 'leech', 'leecher', 'peers', 'le'];
  const SOURCE_KEYS = ['engine', 'engineName', 'source', 'site', 'provider', 'tracker'];

  /* The list of items in one answer, or null when it has none. */
  function itemsOf(answer, depth) {
    if (Array.isArray(answer)) return answer;
    if (!isObject(answer) || depth > 2) return null;
    for (const key of LIST_KEYS) {
      const value = answer[key];
      if (Array.isArray(value)) return value;
    }
    for (const key of LIST_KEYS) {
      if (isObject(answer[key])) {
        const inner = itemsOf(answer[key], depth + 1);
        if (inner) return inner;
      }
    }
    return null;
  }

  function first(obj, keys, pick) {
    for (const key of keys) {
      if (Object.prototype.hasOwnProperty.call(obj, key)) {
        const value = pick(obj[key]);
        if (value !== undefined) return value;
      }
    }
    return undefined;
  }

  const pickText = (v) => {
    const s = typeof v === 'string' ? TF.bidiSafe(v).replace(/\s+/g, ' ').trim() : '';
    return s ? s.slice(0, 500) : undefined;
  };
  const pickLink = (v) => TF.torrentLink(v) || undefined;
  const pickHash = (v) => (typeof v === 'string' && /^[0-9a-f]{40}$/i.test(v) ? v.toLowerCase() : undefined);
  const pickTime = (v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : undefined);
  const pickCount = (v) => {
    const n = num(v);
    return Number.isFinite(n) && n >= 0 ? Math.floor(n) : undefined;
  };
  const pickSize = (v) => {
    const n = num(v);
    if (Number.isFinite(n) && n >= 0) return n;
    const s = pickText(v);
    return s && s.length <= 32 ? s : undefined;
  };

  /* A magnet's info-hash as 40 hex digits (base32 hashes converted). */
  function hashOf(link) {
    const h = TF.magnetHash(link);
    if (/^[0-9a-f]{40}$/.test(h)) return h;
    if (!/^[a-z2-7]{32}$/.test(h)) return h;
    let bits = '';
    for (const c of h) bits += 'abcdefghijklmnopqrstuvwxyz234567'.indexOf(c).toString(2).padStart(5, '0');
    let hex = '';
    for (let i = 0; i < 160; i += 4) hex += parseInt(bits.slice(i, i + 4), 2).toString(16);
    return hex;
  }

  /* One result in our own form, or null when it cannot be used. `source`
   * is the Torznab source that sent it, if one did. */
  function readItem(item, answerSource, source) {
    if (!isObject(item)) return null;
    let link = first(item, LINK_KEYS.filter((k) => /magnet/i.test(k)), pickLink);
    if (!link) link = first(item, LINK_KEYS, pickLink);
    if (!link) return null;
    const name = first(item, NAME_KEYS, pickText) || TF.bidiSafe(TF.magnetName(link)).trim();
    if (!name) return null;
    const size = first(item, SIZE_KEYS, pickSize);
    const magnet = /^magnet:/i.test(link) ? link : '';
    let from = first(item, SOURCE_KEYS, pickText) || answerSource || '';
    const indexer = source ? pickText(item.indexer) : undefined;
    if (indexer && indexer !== from) from = from + ' (' + indexer + ')';
    return {
      name,
      link,
      magnet,
      // A download link of a source: fetched by the program, which holds its key.
      download: source && !magnet && typeof item.link === 'string'
        ? { source: source.id, link: item.link, keyParam: str(item.keyParam) } : null,
      id: pickHash(item.infoHash) || hashOf(magnet) || link,
      size: typeof size === 'number' ? size : NaN,
      sizeText: typeof size === 'number' ? TF.formatBytes(size) : (size || ''),
      seeders: first(item, SEED_KEYS, pickCount),
      leechers: source ? undefined : first(item, LEECH_KEYS, pickCount),
      peers: source ? pickCount(item.peers) : undefined,
      published: source ? pickTime(item.published) : undefined,
      sources: from ? [from] : []
    };
  }

  /* Folds a second find of the same torrent into the first. */
  function merge(known, result) {
    for (const s of result.sources) {
      if (!known.sources.includes(s) && known.sources.length < 20) known.sources.push(s);
    }
    if ((result.seeders || 0) > (known.seeders || 0)) {
      known.seeders = result.seeders;
      known.leechers = result.leechers;
      known.peers = result.peers;
    }
    if (!known.magnet && result.magnet) {
      known.magnet = result.magnet;
      known.link = result.link;
    }
    if (!Number.isFinite(known.size) && Number.isFinite(result.size)) {
      known.size = result.size;
      known.sizeText = result.sizeText;
    }
    if (!known.published && result.published) known.published = result.published;
    known.updated = true;
  }

  // -------------------------------------------------------------- search

  /* The configured search service, '' when none is set, undefined while
   * the settings are not known yet. */
  function serviceHost() {
    const host = TF.settings.value('searchServiceHost');
    return host === undefined ? undefined : str(host).trim();
  }

  /* The enabled Torznab sources, undefined while the settings are not known. */
  function enabledSources() {
    if (serviceHost() === undefined) return undefined;
    const list = TF.settings.value('searchSources');
    return Array.isArray(list) ? list.filter((s) => isObject(s) && s.enabled !== false) : [];
  }

  /* Nothing to ask: no service and no enabled source. */
  function nothingSetUp() {
    const sources = enabledSources();
    return serviceHost() === '' && sources !== undefined && sources.length === 0;
  }

  function startSearch(keyword) {
    keyword = keyword.replace(/\s+/g, ' ').trim();
    if (!keyword) {
      setStatus('Type what you are looking for.', 'error');
      return;
    }
    // Settings not read yet (they are read at start): the core decides.
    if (nothingSetUp()) {
      // Nothing to ask: say so instead of pretending to search.
      if (current) clearTimers(current);
      current = null;
      schedule();
      setStatus('No search service is set up.', 'error');
      return;
    }
    if (current) clearTimers(current);
    current = {
      timestamp: newTimestamp(),
      keyword,
      results: new Map(),
      answers: 0,
      empty: 0,
      failed: 0,
      unreachable: false,
      host: serviceHost(),
      sourcesAsked: (enabledSources() || []).length,
      sourceAnswers: 0,
      sourceErrors: [],
      done: false,
      timer: 0
    };
    for (const node of Array.from(list.children)) node.remove();
    current.timer = setTimeout(() => finish(current), GIVE_UP_MS);
    schedule();
    const args = { keyword, timestamp: current.timestamp };
    const category = $('search-category').value;
    if (category && category !== 'all') args.category = category;
    call('Search', JSON.stringify(args));
  }

  function clearTimers(search) {
    clearTimeout(search.timer);
  }

  function finish(search) {
    if (search !== current || search.done) return;
    search.done = true;
    clearTimers(search);
    schedule();
  }

  function showResult(arg) {
    const data = parseArg(arg);
    if (!isObject(data)) return;
    if (isObject(data.sourceTest)) {
      if (TF.sources) TF.sources.tested(data.sourceTest);
      return;
    }
    if (isObject(data.addFailed)) {
      const name = pickText(data.addFailed.name) || 'the result';
      TF.toast('Could not add “' + TF.isolate(name) + '”: ' + (pickText(data.addFailed.reason) || 'it failed') + '.');
      return;
    }
    if (!current) return;
    const timestamp = str(data.timestamp).trim();
    if (!timestamp || timestamp !== current.timestamp) return;   // an older search
    const search = current;
    search.answers++;
    const answer = data.searchResults;
    const source = isObject(data.source) && typeof data.source.id === 'string'
      ? { id: data.source.id, name: pickText(data.source.name) || 'a search source' } : null;
    if (source) {
      search.sourceAnswers++;
      if (typeof data.sourceError === 'string') {
        // One source failed: say which and why; the others go on.
        search.sourceErrors.push({ name: source.name, reason: pickText(data.sourceError) || 'no answer' });
        clearTimers(search);
        search.timer = setTimeout(() => finish(search), QUIET_MS);
        schedule();
        return;
      }
    }
    if (data.searchError === 'unreachable' && search.results.size === 0) {
      // The service itself did not answer: nothing else will come from it.
      search.unreachable = true;
      if (search.sourcesAsked === 0 || search.sourceAnswers >= search.sourcesAsked) {
        finish(search);
        return;
      }
      schedule();
      return;
    }
    if (answer === '' || answer === undefined || answer === null) {
      search.empty++;
    } else {
      const items = itemsOf(answer, 0);
      if (!items) {
        search.failed++;
      } else if (items.length === 0) {
        search.empty++;
      } else {
        const answerSource = source ? source.name
          : (isObject(answer) ? first(answer, SOURCE_KEYS.concat(['name']), pickText) : '');
        let added = 0;
        for (const item of items) {
          if (search.results.size >= MAX_RESULTS) break;
          const result = readItem(item, answerSource, source);
          if (!result) continue;
          const known = search.results.get(result.id);
          if (known) {
            // The same torrent from another engine or source: one row.
            merge(known, result);
            continue;
          }
          search.results.set(result.id, result);
          added++;
        }
        if (added === 0 && search.results.size === 0) search.empty++;
      }
    }
    clearTimers(search);
    search.timer = setTimeout(() => finish(search), QUIET_MS);
    schedule();
  }

  // -------------------------------------------------------------- render

  const COMPARE = {
    seeders: (a, b) => (b.seeders || 0) - (a.seeders || 0),
    leechers: (a, b) => (b.leechers || 0) - (a.leechers || 0),
    size: (a, b) => (Number.isFinite(b.size) ? b.size : -1) - (Number.isFinite(a.size) ? a.size : -1),
    date: (a, b) => (b.published || 0) - (a.published || 0),
    name: (a, b) => TF.collator.compare(a.name, b.name)
  };

  function buildRow(result) {
    const n = 'res-' + (++buildRow.seq);
    const button = el('button', {
      type: 'button', class: 'add-result', 'data-roving-inner': '', tabindex: '-1',
      'aria-describedby': n
    }, [icon('download'), el('span', { class: 'label', text: 'Download' })]);
    const meta = el('div', { class: 'res-meta' });
    const row = el('li', { class: 'res-row', tabindex: '-1', 'aria-labelledby': n, 'aria-describedby': n + '-meta' }, [
      el('div', { class: 'res-body' }, [
        el('span', { class: 'res-name', id: n, text: result.name, title: result.name, dir: 'auto' }),
        meta
      ]),
      button
    ]);
    meta.id = n + '-meta';
    result.el = row;
    result.meta = meta;
    result.button = button;
    row._result = result;
    fillMeta(result);
    return row;
  }
  buildRow.seq = 0;

  function fillMeta(result) {
    const parts = [];
    if (result.sizeText) parts.push(el('span', { text: result.sizeText }));
    if (result.seeders !== undefined) parts.push(el('span', { class: 'res-seeders', text: TF.plural(result.seeders, 'seeder', 'seeders') }));
    if (result.leechers !== undefined) parts.push(el('span', { text: TF.plural(result.leechers, 'leecher', 'leechers') }));
    if (result.peers !== undefined) parts.push(el('span', { text: TF.plural(result.peers, 'peer', 'peers') }));
    if (result.published) {
      const when = new Date(result.published * 1000);
      parts.push(el('span', { class: 'res-date', text: when.toLocaleDateString(), title: when.toLocaleString() }));
    }
    if (result.sources.length) parts.push(el('span', { class: 'res-source', text: result.sources.join(', '), dir: 'auto' }));
    result.meta.replaceChildren(...parts);
    result.updated = false;
  }

  function showEmpty(title, text, setupButton) {
    $('find-empty').hidden = false;
    $('find-empty-title').textContent = title;
    $('find-empty-text').textContent = text;
    $('find-setup').hidden = !setupButton;
  }

  function render() {
    const search = current;
    const empty = $('find-empty');
    if (!search) {
      list.hidden = true;
      for (const node of Array.from(list.children)) node.remove();
      showSourceErrors(null);
      if (nothingSetUp()) {
        showEmpty('No Search Service',
          'No search service is set up and no Torznab source is enabled, so there is nothing to search yet. Add one in Settings.',
          true);
        const status = $('search-status');
        if (status.textContent && !status.classList.contains('error')) setStatus('', '');
      } else {
        showEmpty('Find Torrents',
          'Type a few words above and press Enter. Results from every search engine are listed here as they arrive.',
          false);
        setStatus('', '');
      }
      return;
    }
    $('find-setup').hidden = true;
    showSourceErrors(search);
    const results = Array.from(search.results.values());
    for (const r of results) {
      if (!r.el) buildRow(r);
      else if (r.updated) fillMeta(r);
    }
    const cmp = COMPARE[sortKey] || COMPARE.seeders;
    results.sort((a, b) => cmp(a, b) || TF.collator.compare(a.name, b.name));
    TF.reorder(list, results.map((r) => r.el));
    roving.refresh();
    list.hidden = results.length === 0;

    const quoted = '“' + search.keyword + '”';
    if (results.length > 0) {
      empty.hidden = true;
      const count = TF.plural(results.length, 'result', 'results') + ' for ' + quoted;
      setStatus(search.done ? count : count + ', still searching…', search.done ? '' : 'busy');
    } else if (!search.done) {
      empty.hidden = true;
      setStatus('Searching for ' + quoted + '…', 'busy');
    } else {
      if (search.sourcesAsked > 0 && search.sourceErrors.length >= search.sourcesAsked &&
          (search.unreachable || !search.host)) {
        showEmpty('Search Failed', 'No search source answered. The reasons are listed above.', true);
        setStatus('Search for ' + quoted + ' failed.', 'error');
      } else if (search.sourcesAsked === 0 && (search.unreachable || search.answers === 0)) {
        showEmpty('Search Failed',
          (search.host ? 'The search service at ' + TF.isolate(search.host) : 'The search service') +
            ' did not answer. Check its address in Settings and your connection, then try again.',
          true);
        setStatus('Search for ' + quoted + ' failed: the search service did not answer.', 'error');
      } else if (search.failed > 0 && search.empty === 0) {
        showEmpty('Search Failed',
          'The search service sent answers this program cannot read. Try again later.', false);
        setStatus('Search for ' + quoted + ' failed.', 'error');
      } else {
        showEmpty('No Results', 'Nothing was found for ' + quoted + '. Try other or fewer words.', false);
        setStatus('No results for ' + quoted + '.', '');
      }
    }
  }

  /* One line per source that failed in this search, with its reason. */
  function showSourceErrors(search) {
    const node = $('search-source-errors');
    const errors = search ? search.sourceErrors : [];
    if (node.childElementCount === errors.length) return;
    node.replaceChildren(...errors.map((e) => el('li', { dir: 'auto', text: e.name + ': ' + e.reason })));
    node.hidden = errors.length === 0;
  }

  function setStatus(text, kind) {
    const node = $('search-status');
    if (node.textContent !== text) node.textContent = text;
    const cls = 'status-line' + (kind ? ' ' + kind : '');
    if (node.className !== cls) node.className = cls;
  }

  async function addResult(result) {
    if (!result || result.added) return;
    result.added = true;
    const button = result.button;
    button.setAttribute('aria-disabled', 'true');
    button.classList.add('done');
    TF.setIcon(button.querySelector('svg'), 'check');
    button.querySelector('.label').textContent = 'Added';
    if (!result.magnet && result.download) {
      // The program fetches the link with the source's key and adds what it gives.
      await call('AddSearchResult', JSON.stringify(Object.assign({ name: result.name }, result.download)));
    } else {
      const answer = await call('AddTorrent', JSON.stringify({ url: result.magnet || result.link, category: 'search' }));
      if (TF.alreadyListed(answer)) {
        button.querySelector('.label').textContent = 'In List';
        TF.toast('“' + TF.isolate(result.name) + '” is already in the list.');
        return;
      }
    }
    TF.toast('Added “' + TF.isolate(result.name) + '” to downloads.');
  }

  // ---------------------------------------------------------------- init

  function init() {
    list = $('result-list');
    roving = new TF.Roving(list, {
      itemSelector: '.res-row',
      onKey(e, item) {
        if (e.key === 'Enter') { addResult(item._result); return true; }
        return false;
      }
    });
    list.addEventListener('click', (e) => {
      const button = e.target instanceof Element ? e.target.closest('.add-result') : null;
      if (!button) return;
      const row = button.closest('.res-row');
      if (row) addResult(row._result);
    });
    $('search-form').addEventListener('submit', (e) => {
      e.preventDefault();
      startSearch($('search-input').value);
    });
    $('find-setup').addEventListener('click', () => TF.settings.focusField('set-search-host'));
    $('result-sort').addEventListener('change', (e) => {
      sortKey = e.target.value in COMPARE ? e.target.value : 'seeders';
      schedule();
    });
    schedule();
  }

  TF.find = {
    init,
    showResult,
    focusInput() {
      const input = $('search-input');
      input.focus();
      input.select();
    },
    currentTimestamp: () => (current ? current.timestamp : ''),
    /* The settings changed (a new search service, or none). */
    settingsChanged() { if (!current) schedule(); }
  };
})(window);
