/* TovinFenn page: the Torznab sources of the Settings tab. The program keeps
 * the list under "searchSources"; the page never gets a key back, only
 * whether one is set, and sends one only when the user typed it. */
'use strict';
(function (global) {
  const TF = global.TF;
  const { $, el, str, isObject, call } = TF;

  let sources = [];
  let editing = null;   // the source being edited, {} for a new one
  let testSeq = 0;
  const tests = new Map();   // test token -> the status node that shows its answer

  function urlError(text) {
    if (!text) return 'Enter the Torznab address of the source.';
    if (!/^https?:\/\/[^\s/?#@\\]+/i.test(text)) return 'Use an http or https address, such as http://127.0.0.1:9696/1/api.';
    if (/[\u0000-\u0020\u007f#\\]/.test(text)) return 'An address has no spaces and no #.';
    return '';
  }

  function fill(list) {
    sources = Array.isArray(list) ? list.filter((s) => isObject(s) && typeof s.id === 'string') : [];
    const node = $('set-sources');
    node.replaceChildren(...sources.map(row));
    $('sources-empty').textContent = sources.length ? '' : 'No sources yet';
  }

  function row(s, i) {
    const n = 'source-' + i;
    const name = TF.bidiSafe(s.name) || 'Source';
    const toggle = el('input', { type: 'checkbox', role: 'switch', class: 'switch source-enabled', id: n + '-on', 'aria-label': 'Use ' + name });
    toggle.checked = s.enabled !== false;
    toggle.addEventListener('change', () => saveList(sources.map((o) => (o === s ? Object.assign({}, o, { enabled: toggle.checked }) : o))));
    const status = el('p', { class: 'form-message source-status', id: n + '-status', role: 'status', 'aria-live': 'polite' });
    const button = (text, act) => {
      const b = el('button', { type: 'button', text, 'aria-describedby': n + '-name' });
      b.addEventListener('click', act);
      return b;
    };
    return el('li', { class: 'source-row' }, [
      el('div', { class: 'pref-row' }, [
        el('span', { class: 'pref-label' }, [
          el('span', { id: n + '-name', class: 'source-name', text: name, dir: 'auto' }),
          el('span', { class: 'pref-sub path', text: TF.bidiSafe(s.url), dir: 'ltr' }),
          el('span', { class: 'pref-sub source-key', text: s.apiKey === 'set' ? 'API key set' : 'No API key' })
        ]),
        el('div', { class: 'pref-control' }, [
          button('Test', () => test({ id: s.id, url: s.url }, status)),
          button('Edit…', () => edit(s)),
          button('Remove', () => saveList(sources.filter((o) => o !== s))),
          toggle
        ])
      ]),
      status
    ]);
  }

  function edit(s) {
    editing = s || {};
    $('source-form').hidden = false;
    $('source-name').value = TF.bidiSafe(editing.name);
    $('source-url').value = str(editing.url);
    $('source-key').value = '';
    $('source-key').placeholder = editing.apiKey === 'set' ? 'Unchanged' : 'None';
    $('source-key-state').textContent = editing.apiKey === 'set'
      ? 'Set; type a new key to replace it' : 'Not set; some sources need none';
    showFormError('');
    $('source-test-result').textContent = '';
    $('source-url').focus();
  }

  function closeForm() {
    editing = null;
    $('source-form').hidden = true;
    $('source-key').value = '';
    $('source-add').focus();
  }

  function showFormError(message) {
    const node = $('source-form-error');
    node.textContent = message;
    node.hidden = !message;
  }

  /* The entry the form describes, with the key only when one was typed. */
  function formEntry() {
    const entry = {
      name: $('source-name').value.trim(),
      url: $('source-url').value.trim(),
      enabled: editing && editing.enabled === false ? false : true
    };
    if (editing && editing.id) entry.id = editing.id;
    const key = $('source-key').value.trim();
    if (key) entry.apiKey = key;
    return entry;
  }

  /* What the program stores: entries as they are, without the "set" marks. */
  function plain(s) {
    return { id: s.id, name: str(s.name), url: str(s.url), enabled: s.enabled !== false };
  }

  async function saveList(list) {
    const sent = list.map((s) => (s.apiKey === 'set' || s.apiKey === 'not set' ? plain(s) : s));
    const ok = await TF.settings.save({ searchSources: sent });
    // The program has the last word: show what it kept, keys hidden again.
    await TF.settings.load();
    return ok;
  }

  async function onSave() {
    const entry = formEntry();
    const message = urlError(entry.url);
    showFormError(message);
    if (message) return;
    const list = sources.slice();
    const at = editing && editing.id ? list.findIndex((s) => s.id === editing.id) : -1;
    if (at >= 0) list[at] = entry;
    else list.push(entry);
    if (await saveList(list)) closeForm();
  }

  function test(what, node) {
    const token = 'test-' + (++testSeq);
    tests.set(token, node);
    node.textContent = 'Asking the source…';
    node.classList.remove('error');
    call('TestSearchSource', JSON.stringify(Object.assign({ token }, what)));
  }

  /* The program's answer to a test: {token, ok, title, categories, error}. */
  function tested(answer) {
    const node = tests.get(str(answer.token));
    if (!node) return;
    tests.delete(str(answer.token));
    if (answer.ok === true) {
      const cats = Array.isArray(answer.categories)
        ? answer.categories.filter((c) => typeof c === 'string').map((c) => TF.bidiSafe(c)).slice(0, 20) : [];
      const title = TF.bidiSafe(answer.title);
      node.textContent = 'It works' + (title ? ': ' + title : '') +
        (cats.length ? '. Categories: ' + cats.join(', ') + '.' : '.');
      node.classList.remove('error');
    } else {
      node.textContent = 'It failed: ' + (TF.bidiSafe(answer.error) || 'no answer') + '.';
      node.classList.add('error');
    }
  }

  function init() {
    $('source-add').addEventListener('click', () => edit(null));
    $('source-cancel').addEventListener('click', closeForm);
    $('source-save').addEventListener('click', onSave);
    $('source-form').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && e.target instanceof HTMLInputElement) {
        e.preventDefault();
        onSave();
      }
      if (e.key === 'Escape') closeForm();
    });
    $('source-test').addEventListener('click', () => {
      const entry = formEntry();
      const message = urlError(entry.url);
      showFormError(message);
      if (message) return;
      const what = { url: entry.url };
      if (entry.id) what.id = entry.id;
      if (entry.apiKey) what.apiKey = entry.apiKey;
      test(what, $('source-test-result'));
    });
  }

  TF.sources = { init, fill, tested };
})(window);
