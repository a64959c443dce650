/* TovinFenn page: the Settings tab. Changes apply at once, as in the GNOME
 * and KDE settings: each control saves its own key as soon as it changes. */
'use strict';
(function (global) {
  const TF = global.TF;
  const { $, str, num, bool, isObject, parseArg, call } = TF;

  const SWITCHES = ['set-confirm', 'set-vpn', 'set-tray'];   // plain boolean settings
  const SPEEDS = ['set-down', 'set-up'];
  const MAX_SPEED = 10000000;

  let settings = {};
  let loading = null;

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
        fill();
      }
      showDefaultApp(isDefault);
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

  function fill() {
    showFolder(str(settings.downloadFolder));
    const openFolder = str(settings.openTorrentsFolder);
    $('set-open-folder').textContent = openFolder;
    $('row-open-folder').hidden = !openFolder;
    for (const id of SWITCHES) {
      const input = $(id);
      const key = input.dataset.key;
      if (key in settings) input.checked = bool(settings[key]);
    }
    if ('shouldSetDefaultApp' in settings) $('set-default-app').checked = bool(settings.shouldSetDefaultApp);
    for (const id of SPEEDS) {
      const input = $(id);
      const key = input.dataset.key;
      const value = num(settings[key]);
      if (document.activeElement !== input) input.value = Number.isFinite(value) && value >= 0 ? String(Math.floor(value)) : '0';
      showSpeedError(input, '');
    }
  }

  function showFolder(path) {
    const node = $('set-folder');
    node.textContent = path || 'Not set';
    node.title = path;
  }

  function showDefaultApp(isDefault) {
    const node = $('set-default-app-state');
    if (isDefault === true) node.textContent = 'TovinFenn opens them now';
    else if (isDefault === false) node.textContent = 'Another application opens them now';
    else node.textContent = 'Make TovinFenn the default application for them';
  }

  function flash(message) {
    const node = $('settings-status');
    node.textContent = message;
    clearTimeout(flash.timer);
    flash.timer = setTimeout(() => { node.textContent = ''; }, 3000);
  }

  async function save(changes) {
    Object.assign(settings, changes);
    await call('saveSettings', JSON.stringify(changes));
    flash('Saved.');
  }

  function showSpeedError(input, message) {
    const node = $(input.id + '-error');
    node.textContent = message;
    node.hidden = !message;
    if (message) input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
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
    for (const id of SWITCHES) {
      const input = $(id);
      input.addEventListener('change', () => save({ [input.dataset.key]: input.checked }));
    }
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
      await call('SetDefaultApp', JSON.stringify({ value: wanted }));
      showDefaultApp(await call('IsDefaultApp'));
      flash('Saved.');
    });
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

  TF.settings = { init, load, setDownloadFolder };
})(window);
