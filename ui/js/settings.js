/* TovinFenn page: the Settings tab. Changes apply at once, as in the GNOME
 * and KDE settings: each control saves its own key as soon as it changes. */
'use strict';
(function (global) {
  const TF = global.TF;
  const { $, el, str, num, bool, isObject, parseArg, call, attempt } = TF;

  const SWITCHES = ['set-confirm', 'set-vpn', 'set-tray', 'set-keep-running'];   // plain boolean settings
  const SPEEDS = ['set-down', 'set-up'];
  const MAX_SPEED = 10000000;
  const DAY = 86400;

  /* A search service address as the core takes it: a host with an optional
   * port, optionally after http:// or https://, nothing else. */
  function searchHostError(text) {
    let rest = text;
    const scheme = /^([A-Za-z][A-Za-z0-9+.-]*):\/\//.exec(rest);
    if (scheme) {
      if (!/^https?$/i.test(scheme[1])) return 'Use an http or https address, or just the host name.';
      rest = rest.slice(scheme[0].length);
    }
    rest = rest.replace(/\/+$/, '');
    if (!rest) return 'Enter the host name of the search service.';
    if (/[\u0000-\u0020\u007f\/?#@\\]/.test(rest)) {
      return 'Enter only a host name and port, such as search.example.org:8080, without a path.';
    }
    return '';
  }

  /* An update feed address as the core takes it: https only. */
  function feedUrlError(text) {
    const m = /^https:\/\/([^/?#]*)/i.exec(text);
    if (!m) return 'Only https addresses are used for the update feed.';
    if (/[\u0000-\u0020\u007f\\]/.test(text)) return 'An address has no spaces.';
    const authority = m[1];
    if (!authority || authority.includes('@')) return 'Enter the address of the feed, such as https://example.org/tovinfenn.json.';
    const port = /^[^\[]*:(.*)$/.exec(authority);
    if (port && !/^\d{1,5}$/.test(port[1])) return 'The port must be a number.';
    return '';
  }

  const ADDRESSES = [
    { id: 'set-search-host', key: 'searchServiceHost', check: searchHostError },
    { id: 'set-update-feed', key: 'updateFeedUrl', check: feedUrlError }
  ];

  let settings = {};
  let loaded = false;
  let loading = null;
  let isDefaultApp;

  async function load() {
    if (loading) return loading;
    loading = (async () => {
      const [text, isDefault, isStartup, version] = await Promise.all([
        call('getSettings'),
        call('IsDefaultApp'),
        call('IsStartupApp'),
        call('GetCurrentVersion')
      ]);
      const data = parseArg(text);
      if (isObject(data)) {
        settings = data;
        loaded = true;
        fill();
      }
      isDefaultApp = typeof isDefault === 'boolean' ? isDefault : undefined;
      showDefaultApp();
      showDefaultAppQuestion();
      if (TF.find) TF.find.settingsChanged();
      if (typeof isStartup === 'boolean' || typeof isStartup === 'number') $('set-startup').checked = bool(isStartup);
      const v = str(version).trim();
      $('app-version').textContent = v ? 'version ' + v.slice(0, 60) : '';
    })();
    try {
      await loading;
    } finally {
      loading = null;
    }
  }

  /* Shows the settings; a field the user is in keeps what is typed there
   * unless `all` (after a refused save, the form shows what is kept). */
  function fill(all) {
    showFolder(str(settings.downloadFolder));
    const openFolder = TF.bidiSafe(settings.openTorrentsFolder);
    $('set-open-folder').textContent = openFolder;
    $('row-open-folder').hidden = !openFolder;
    for (const id of SWITCHES) {
      const input = $(id);
      const key = input.dataset.key;
      if (key in settings) input.checked = bool(settings[key]);
    }
    if ('shouldSetDefaultApp' in settings) $('set-default-app').checked = bool(settings.shouldSetDefaultApp);
    showKeepRunning();
    for (const a of ADDRESSES) {
      const input = $(a.id);
      if (all || document.activeElement !== input) {
        input.value = TF.bidiSafe(settings[a.key]);
        showFieldError(input, '');
      }
    }
    showUpdateInterval();
    showLastCheck();
    if (TF.sources) TF.sources.fill(settings.searchSources);
    for (const id of SPEEDS) {
      const input = $(id);
      const key = input.dataset.key;
      const value = num(settings[key]);
      if (all || document.activeElement !== input) input.value = Number.isFinite(value) && value >= 0 ? String(Math.floor(value)) : '0';
      showSpeedError(input, '');
    }
  }

  function showFolder(path) {
    const node = $('set-folder');
    path = TF.bidiSafe(path);
    node.textContent = path || 'Not set';
    node.title = path;
  }

  /* The caption says what the switch means in its current position, and
   * only adds how things stand on the desktop where that differs. */
  function showDefaultApp() {
    const on = $('set-default-app').checked;
    const node = $('set-default-app-state');
    if (on) {
      node.textContent = isDefaultApp === false
        ? 'On: TovinFenn makes itself their default application again each time it starts'
        : 'On: TovinFenn is the default application for them';
    } else {
      node.textContent = isDefaultApp === true
        ? 'Off: TovinFenn still opens them until another application takes them over'
        : 'Off: TovinFenn leaves them to other applications';
    }
  }

  /* Keeping the program running with its window closed needs the status
   * icon to bring the window back. */
  function showKeepRunning() {
    $('set-keep-running').disabled = !$('set-tray').checked;
  }

  /* The desktop program asks once whether it may open magnet links and
   * .torrent files; until then it leaves the desktop's choice alone. A
   * browser never asks: the program runs on another computer. */
  function showDefaultAppQuestion() {
    const remote = document.documentElement.classList.contains('tf-remote');
    $('default-app-banner').hidden = remote || settings.didAskDefaultApp !== false;
  }

  async function answerDefaultAppQuestion(wanted) {
    const banner = $('default-app-banner');
    const hadFocus = banner.contains(document.activeElement);
    banner.hidden = true;
    settings.didAskDefaultApp = true;
    await call('SetDefaultApp', JSON.stringify({ value: wanted }));
    const [kept, now] = await Promise.all([call('ShouldSetDefaultApp'), call('IsDefaultApp')]);
    if (typeof kept === 'boolean') {
      settings.shouldSetDefaultApp = kept;
      $('set-default-app').checked = kept;
    }
    isDefaultApp = typeof now === 'boolean' ? now : undefined;
    showDefaultApp();
    if (kept !== wanted) TF.toast("The answer was not kept: the settings file can't be written.", 8000);
    else if (wanted && now === false) TF.toast('Could not make TovinFenn their default application.', 8000);
    if (hadFocus) {
      const tab = document.querySelector('[role="tab"][aria-selected="true"]');
      if (tab) tab.focus();
    }
  }

  function updateInterval() {
    const v = num(settings.updateInterval);
    return Number.isFinite(v) && v > 0 ? Math.floor(v) : DAY;
  }

  function showUpdateInterval() {
    const select = $('set-update-interval');
    const value = String(updateInterval());
    let option = Array.from(select.options).find((o) => o.value === value);
    if (!option) {
      // A stored interval the list does not offer: show it as it is.
      const hours = Math.max(1, Math.round(Number(value) / 3600));
      option = el('option', { value, text: 'Every ' + TF.plural(hours, 'hour', 'hours') });
      select.appendChild(option);
    }
    select.value = value;
  }

  function showLastCheck() {
    const last = num(settings.lastCheckForUpdate);
    const node = $('set-update-last');
    if (!str(settings.updateFeedUrl).trim()) {
      node.textContent = 'Set an update feed first';
    } else if (!Number.isFinite(last) || last <= 0) {
      node.textContent = 'Never looked yet';
    } else {
      node.textContent = 'Last looked ' + new Date(last * 1000).toLocaleString();
    }
    $('set-update-check').disabled = !str(settings.updateFeedUrl).trim();
  }

  function showFieldError(input, message) {
    const node = $(input.id + '-error');
    node.textContent = message;
    node.hidden = !message;
    if (message) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
  }

  async function onAddressChange(a) {
    const input = $(a.id);
    const text = input.value.trim();
    const message = text ? a.check(text) : '';
    showFieldError(input, message);
    if (message) return;
    input.value = text;
    if (str(settings[a.key]) === text) return;
    // A refused save says why on its own.
    if (!await save({ [a.key]: text })) return;
    // The core has the last word: show what it kept.
    const stored = parseArg(await call('getSettings'));
    if (isObject(stored) && a.key in stored && str(stored[a.key]) !== text) {
      settings[a.key] = stored[a.key];
      showFieldError(input, 'This address was not accepted.');
    }
    showLastCheck();
    if (a.key === 'searchServiceHost' && TF.find) TF.find.settingsChanged();
  }

  function flash(message) {
    const node = $('settings-status');
    node.textContent = message;
    node.classList.remove('is-error');
    clearTimeout(flash.timer);
    flash.timer = setTimeout(() => { node.textContent = ''; }, 3000);
  }

  /* A save the program refused: the reason stays until a later save gets
   * through. */
  function showNotSaved(reason) {
    const node = $('settings-status');
    clearTimeout(flash.timer);
    node.textContent = 'Not saved: ' + TF.bidiSafe(reason);
    node.classList.add('is-error');
  }

  /* Saves some keys; `quiet` for what the page keeps on its own (the time
   * of the last update check), which the user did not just change. True
   * when the program kept them; otherwise the reason is shown and the form
   * shows again what the program has. */
  async function save(changes, quiet) {
    Object.assign(settings, changes);
    const answer = await attempt('saveSettings', JSON.stringify(changes));
    if ('error' in answer) {
      showNotSaved(answer.error);
      const stored = parseArg(await call('getSettings'));
      if (isObject(stored)) {
        settings = stored;
        fill(true);
      }
      return false;
    }
    const node = $('settings-status');
    if (!quiet) flash('Saved.');
    else if (node.classList.contains('is-error')) flash('');
    return true;
  }

  function showSpeedError(input, message) {
    showFieldError(input, message);
  }

  function onSpeedChange(input) {
    const text = input.value.trim();
    const value = text === '' ? 0 : Number(text);
    if (!Number.isInteger(value) || value < 0 || value > MAX_SPEED) {
      showSpeedError(input, 'Enter a whole number from 0 to ' + MAX_SPEED + '.');
      return;
    }
    showSpeedError(input, '');
    input.value = String(value);
    const key = input.dataset.key;
    if (num(settings[key]) === value) return;
    save({ [key]: value });
  }

  /* The native side answers a folder change (and every save) with this. */
  function setDownloadFolder(arg) {
    const data = parseArg(arg);
    if (!isObject(data)) return;
    if (data.ret !== undefined && data.ret !== 'success') return;
    if (typeof data.value !== 'string' || !data.value) return;
    settings.downloadFolder = data.value;
    showFolder(data.value);
  }

  function init() {
    if (TF.sources) TF.sources.init();
    for (const id of SWITCHES) {
      const input = $(id);
      input.addEventListener('change', () => save({ [input.dataset.key]: input.checked }));
    }
    $('set-tray').addEventListener('change', showKeepRunning);
    $('default-app-yes').addEventListener('click', () => answerDefaultAppQuestion(true));
    $('default-app-later').addEventListener('click', () => answerDefaultAppQuestion(false));
    for (const id of SPEEDS) {
      const input = $(id);
      input.addEventListener('change', () => onSpeedChange(input));
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          onSpeedChange(input);
        }
      });
    }
    $('set-default-app').addEventListener('change', async (e) => {
      const wanted = e.target.checked;
      settings.shouldSetDefaultApp = wanted;
      showDefaultApp();
      await call('SetDefaultApp', JSON.stringify({ value: wanted }));
      // The program keeps the choice only when it could write it down.
      const kept = await call('ShouldSetDefaultApp');
      if (typeof kept === 'boolean' && kept !== wanted) {
        settings.shouldSetDefaultApp = kept;
        e.target.checked = kept;
        showDefaultApp();
        showNotSaved("the settings file can't be written");
        return;
      }
      const now = await call('IsDefaultApp');
      isDefaultApp = typeof now === 'boolean' ? now : undefined;
      showDefaultApp();
      flash(wanted && now === false ? 'Could not make TovinFenn their default application.' : 'Saved.');
    });
    for (const a of ADDRESSES) {
      const input = $(a.id);
      input.addEventListener('change', () => onAddressChange(a));
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          onAddressChange(a);
        }
      });
    }
    $('set-update-interval').addEventListener('change', (e) => {
      const value = Number(e.target.value);
      if (Number.isInteger(value) && value > 0) save({ updateInterval: value });
    });
    $('set-update-check').addEventListener('click', () => TF.update.check(true));
    $('set-startup').addEventListener('change', async (e) => {
      const wanted = e.target.checked;
      await call('SetStartupApp', JSON.stringify({ value: wanted }));
      const now = await call('IsStartupApp');
      if (typeof now === 'boolean') {
        e.target.checked = now;
        flash(now === wanted ? 'Saved.' : 'Could not change start at login.');
      } else {
        flash('Saved.');
      }
    });
    $('set-folder-change').addEventListener('click', () => call('SetDownloadFolder'));
    $('set-folder-default').addEventListener('click', async () => {
      const path = str(await call('GetDefaultDownloadFolder'));
      if (path && path !== settings.downloadFolder) save({ downloadFolder: path });
    });
    $('settings-form').addEventListener('submit', (e) => e.preventDefault());
  }

  /* One stored setting as last read; undefined before the first read. */
  function value(key) {
    return loaded ? settings[key] : undefined;
  }

  /* Shows the Settings tab with the keyboard in one of its fields. */
  function focusField(id) {
    TF.showTab('settings');
    const input = $(id);
    input.focus();
    if (typeof input.select === 'function') input.select();
    input.scrollIntoView({ block: 'center' });
  }

  TF.settings = { init, load, setDownloadFolder, value, save, focusField, showLastCheck };
})(window);
