// The Settings tab: what getSettings gives is shown; each change is saved
// with the right command and JSON.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, SETTINGS } from './helpers.mjs';

async function form(page) {
  return page.evaluate(() => ({
    folder: document.getElementById('set-folder').textContent,
    openFolder: document.getElementById('set-open-folder').textContent,
    down: document.getElementById('set-down').value,
    up: document.getElementById('set-up').value,
    confirm: document.getElementById('set-confirm').checked,
    vpn: document.getElementById('set-vpn').checked,
    tray: document.getElementById('set-tray').checked,
    defaultApp: document.getElementById('set-default-app').checked,
    defaultState: document.getElementById('set-default-app-state').textContent,
    startup: document.getElementById('set-startup').checked,
    version: document.getElementById('app-version').textContent
  }));
}

describe('Settings tab', () => {
  let context;
  before(async () => { context = await launch(); });
  after(async () => { await context.close(); });

  for (const plain of [false, true]) {
    it('shows the settings, version and registrations' + (plain ? ' (bridge answering directly)' : ''), async () => {
      const t = await openPage(context, { plain, answers: { IsStartupApp: true, IsDefaultApp: false } });
      await t.fn('ShowSettingsTab');
      await t.page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
      assert.deepEqual(await form(t.page), {
        folder: SETTINGS.downloadFolder,
        openFolder: SETTINGS.openTorrentsFolder,
        down: '0',
        up: '250',
        confirm: true,
        vpn: false,
        tray: true,
        defaultApp: true,
        defaultState: 'Another application opens them now',
        startup: true,
        version: 'version 2.4.1'
      });
    });
  }

  it('keeps working when getSettings gives no JSON', async () => {
    const t = await openPage(context, { answers: { getSettings: 'not json', GetCurrentVersion: undefined } });
    await t.fn('ShowSettingsTab');
    assert.equal((await form(t.page)).folder, 'Not set');
    assert.deepEqual(t.errors, []);
  });

  const CHANGES = [
    { title: 'download limit', act: (p) => p.fill('#set-down', '500').then(() => p.press('#set-down', 'Enter')), expect: { name: 'saveSettings', json: { downloadSpeed: 500 } } },
    { title: 'upload limit cleared to 0', act: (p) => p.fill('#set-up', '').then(() => p.press('#set-up', 'Tab')), expect: { name: 'saveSettings', json: { uploadSpeed: 0 } } },
    { title: 'VPN-only mode', act: (p) => p.click('#set-vpn'), expect: { name: 'saveSettings', json: { enableVPNTraffic: true } } },
    { title: 'status icon', act: (p) => p.click('#set-tray'), expect: { name: 'saveSettings', json: { enableSystemTray: false } } },
    { title: 'confirmation before adding', act: (p) => p.click('#set-confirm'), expect: { name: 'saveSettings', json: { shouldConfirmTorrentAdd: false } } },
    { title: 'default application', act: (p) => p.click('#set-default-app'), expect: { name: 'SetDefaultApp', json: { value: false } }, then: ['IsDefaultApp'] },
    { title: 'start at login', act: (p) => p.click('#set-startup'), expect: { name: 'SetStartupApp', json: { value: true } }, then: ['IsStartupApp'] },
    { title: 'download folder chooser', act: (p) => p.click('#set-folder-change'), expect: { name: 'SetDownloadFolder' } },
    { title: 'default download folder', answers: { GetDefaultDownloadFolder: '/srv/torrents' }, act: (p) => p.click('#set-folder-default'), before: ['GetDefaultDownloadFolder'], expect: { name: 'saveSettings', json: { downloadFolder: '/srv/torrents' } } }
  ];
  for (const c of CHANGES) {
    it('saves the ' + c.title, async () => {
      const t = await openPage(context, { answers: c.answers });
      await t.fn('ShowSettingsTab');
      await t.page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
      await t.clearCalls();
      await c.act(t.page);
      await t.frame();
      const calls = await t.calls();
      const expected = [...(c.before || []).map((name) => ({ name })), c.expect, ...(c.then || []).map((name) => ({ name }))];
      assert.deepEqual(calls.map((x) => (x.args.length ? { name: x.name, json: JSON.parse(x.args[0]) } : { name: x.name })), expected);
    });
  }

  const BAD_SPEEDS = ['-5', '1.5', '99999999999'];
  for (const value of BAD_SPEEDS) {
    it('refuses the speed limit ' + value, async () => {
      const t = await openPage(context);
      await t.fn('ShowSettingsTab');
      await t.clearCalls();
      await t.page.fill('#set-down', value);
      await t.page.press('#set-down', 'Enter');
      assert.deepEqual(await t.calls('saveSettings'), []);
      assert.equal(await t.page.getAttribute('#set-down', 'aria-invalid'), 'true');
      assert.equal(await t.page.isVisible('#set-down-error'), true);
    });
  }

  const FOLDER_CALLS = [
    { title: 'a new folder', arg: JSON.stringify({ ret: 'success', value: '/media/disk/torrents' }), expect: '/media/disk/torrents' },
    { title: 'a failed answer', arg: JSON.stringify({ ret: 'error', value: '/nope' }), expect: SETTINGS.downloadFolder },
    { title: 'no path', arg: JSON.stringify({ ret: 'success' }), expect: SETTINGS.downloadFolder },
    { title: 'a path with markup', arg: JSON.stringify({ ret: 'success', value: '/tmp/<b>x</b>' }), expect: '/tmp/<b>x</b>' }
  ];
  for (const c of FOLDER_CALLS) {
    it('SetDownloadFolder with ' + c.title, async () => {
      const t = await openPage(context);
      await t.fn('ShowSettingsTab');
      await t.page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
      await t.fn('SetDownloadFolder', c.arg);
      assert.equal((await form(t.page)).folder, c.expect);
    });
  }
});
