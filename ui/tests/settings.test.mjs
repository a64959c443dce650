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
        defaultState: 'On: TovinFenn makes itself their default application again each time it starts',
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
    { title: 'default application', answers: { ShouldSetDefaultApp: false }, act: (p) => p.click('#set-default-app'), expect: { name: 'SetDefaultApp', json: { value: false } }, then: ['ShouldSetDefaultApp', 'IsDefaultApp'] },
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

  // The caption under the switch always describes the switch's position.
  const CAPTIONS = [
    { stored: true, isDefault: true, caption: 'On: TovinFenn is the default application for them' },
    { stored: true, isDefault: false, caption: 'On: TovinFenn makes itself their default application again each time it starts' },
    { stored: false, isDefault: true, caption: 'Off: TovinFenn still opens them until another application takes them over' },
    { stored: false, isDefault: false, caption: 'Off: TovinFenn leaves them to other applications' }
  ];
  for (const c of CAPTIONS) {
    it('captions the default-application switch when it is ' + (c.stored ? 'on' : 'off') + ' and TovinFenn ' + (c.isDefault ? 'is' : 'is not') + ' the default', async () => {
      const t = await openPage(context, {
        answers: { getSettings: JSON.stringify(Object.assign({}, SETTINGS, { shouldSetDefaultApp: c.stored })), IsDefaultApp: c.isDefault }
      });
      await t.fn('ShowSettingsTab');
      await t.page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
      const f = await form(t.page);
      assert.equal(f.defaultApp, c.stored);
      assert.equal(f.defaultState, c.caption);
      assert.match(f.defaultState, c.stored ? /^On:/ : /^Off:/);
    });
  }

  it('captions follow the switch when it is turned, also when the claim fails', async () => {
    const t = await openPage(context, { answers: { IsDefaultApp: true, ShouldSetDefaultApp: false } });
    await t.fn('ShowSettingsTab');
    await t.page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
    await t.page.click('#set-default-app');
    await t.frame();
    assert.match((await form(t.page)).defaultState, /^Off:/);
    await t.setAnswer('IsDefaultApp', false);
    await t.setAnswer('ShouldSetDefaultApp', true);
    await t.page.click('#set-default-app');
    await t.page.waitForFunction(() => document.getElementById('settings-status').textContent !== 'Saved.');
    const f = await form(t.page);
    assert.equal(f.defaultState, 'On: TovinFenn makes itself their default application again each time it starts');
    assert.equal(await t.page.textContent('#settings-status'), 'Could not make TovinFenn their default application.');
  });

  it('puts the default-application switch back when the program could not keep the choice', async () => {
    // The program still has the old choice: its settings file could not be written.
    const t = await openPage(context, { answers: { IsDefaultApp: true, ShouldSetDefaultApp: true } });
    await t.fn('ShowSettingsTab');
    await t.page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
    await t.page.click('#set-default-app');
    await t.page.waitForFunction(() => document.getElementById('settings-status').textContent !== '');
    const f = await form(t.page);
    assert.equal(f.defaultApp, true);
    assert.match(f.defaultState, /^On:/);
    assert.equal(await t.page.textContent('#settings-status'), "Not saved: the settings file can't be written");
    assert.match(await t.page.getAttribute('#settings-status', 'class'), /\bis-error\b/);
  });

  const ADDRESSES = [
    { field: '#set-search-host', key: 'searchServiceHost', value: '  search.example.org:8080 ', saved: 'search.example.org:8080' },
    { field: '#set-search-host', key: 'searchServiceHost', value: 'https://search.example.org/', saved: 'https://search.example.org/' },
    { field: '#set-search-host', key: 'searchServiceHost', value: '', saved: '' },
    { field: '#set-search-host', key: 'searchServiceHost', value: 'ftp://search.example.org', error: /http or https/ },
    { field: '#set-search-host', key: 'searchServiceHost', value: 'search.example.org/psearch', error: /without a path/ },
    { field: '#set-search-host', key: 'searchServiceHost', value: 'me@search.example.org', error: /without a path/ },
    { field: '#set-update-feed', key: 'updateFeedUrl', value: 'https://example.org/feed.json', saved: 'https://example.org/feed.json' },
    { field: '#set-update-feed', key: 'updateFeedUrl', value: 'http://example.org/feed.json', error: /Only https/ },
    { field: '#set-update-feed', key: 'updateFeedUrl', value: 'https://example.org:x/feed', error: /port/ },
    { field: '#set-update-feed', key: 'updateFeedUrl', value: 'https://exa mple.org/feed', error: /no spaces/ }
  ];
  for (const a of ADDRESSES) {
    it((a.error ? 'refuses' : 'saves') + ' the ' + a.key + ' "' + a.value + '"', async () => {
      const t = await openPage(context, { answers: { getSettings: JSON.stringify(Object.assign({}, SETTINGS, { searchServiceHost: 'old.example.org', updateFeedUrl: 'https://old.example.org/f' })) } });
      await t.fn('ShowSettingsTab');
      await t.page.waitForFunction(() => document.getElementById('set-search-host').value === 'old.example.org');
      await t.clearCalls();
      // What the program keeps when it takes the address.
      const kept = Object.assign({}, SETTINGS, { searchServiceHost: 'old.example.org', updateFeedUrl: 'https://old.example.org/f' });
      if (!a.error) kept[a.key] = a.saved;
      await t.setAnswer('getSettings', JSON.stringify(kept));
      await t.page.fill(a.field, a.value);
      await t.page.press(a.field, 'Enter');
      await t.frame();
      await t.frame();
      const saves = (await t.calls('saveSettings')).map((c) => JSON.parse(c.args[0]));
      if (a.error) {
        assert.deepEqual(saves, []);
        assert.equal(await t.page.getAttribute(a.field, 'aria-invalid'), 'true');
        assert.match(await t.page.textContent(a.field + '-error'), a.error);
      } else {
        assert.deepEqual(saves, [{ [a.key]: a.saved }]);
        assert.equal(await t.page.getAttribute(a.field, 'aria-invalid'), null);
      }
    });
  }

  // A save the program refuses (a value it does not take, or a settings file
  // it cannot write) is never shown as saved: the reason is, and the form
  // shows what the program kept.
  const REFUSED = [
    { title: 'a switch', act: (p) => p.click('#set-tray'), check: async (p) => assert.equal(await p.isChecked('#set-tray'), true) },
    { title: 'a speed limit', act: (p) => p.fill('#set-down', '500').then(() => p.press('#set-down', 'Enter')), check: async (p) => assert.equal(await p.inputValue('#set-down'), '0') },
    { title: 'an address', act: (p) => p.fill('#set-search-host', 'other.example.org').then(() => p.press('#set-search-host', 'Enter')), check: async (p) => assert.equal(await p.inputValue('#set-search-host'), SETTINGS.searchServiceHost) },
    { title: 'the update interval', act: (p) => p.selectOption('#set-update-interval', '604800'), check: async (p) => assert.equal(await p.inputValue('#set-update-interval'), '86400') }
  ];
  const REASONS = [
    "can't write the settings file /home/ada/.config/tovinfenn/preferences.json: No space left on device",
    'downloadSpeed must be a whole number from 0 to 10000000'
  ];
  for (const c of REFUSED) {
    for (const plain of [false, true]) {
      it('shows why ' + c.title + ' was not saved, never "Saved."' + (plain ? ' (bridge answering directly)' : ''), async () => {
        const t = await openPage(context, { plain, refusals: { saveSettings: REASONS[0] } });
        await t.fn('ShowSettingsTab');
        await t.page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
        // Every text the status line ever shows.
        await t.page.evaluate(() => {
          const node = document.getElementById('settings-status');
          window.__shown = [];
          new MutationObserver(() => window.__shown.push(node.textContent)).observe(node, { childList: true, characterData: true, subtree: true });
        });
        for (const reason of REASONS) {
          await t.setRefusal('saveSettings', reason);
          await t.clearCalls();
          await c.act(t.page);
          await t.page.waitForFunction((r) => document.getElementById('settings-status').textContent === 'Not saved: ' + r, reason);
          assert.equal((await t.calls('saveSettings')).length, 1);
          await t.frame();
          await c.check(t.page);
          assert.equal(await t.page.getAttribute('#settings-status', 'class'), 'form-message is-error');
          if (reason === REASONS[0]) {
            // The reason stays (a flash is gone after 3 s).
            await t.page.waitForTimeout(3200);
            assert.equal(await t.page.textContent('#settings-status'), 'Not saved: ' + reason);
          }
        }
        assert.deepEqual((await t.page.evaluate(() => window.__shown)).filter((x) => x === 'Saved.'), []);
        // A later save that gets through says so.
        await t.setRefusal('saveSettings', null);
        await t.page.click('#set-confirm');
        await t.page.waitForFunction(() => document.getElementById('settings-status').textContent === 'Saved.');
        assert.equal(await t.page.getAttribute('#settings-status', 'class'), 'form-message');
        assert.deepEqual(t.errors, []);
      });
    }
  }

  it('says so when the program keeps its old address', async () => {
    const t = await openPage(context);
    await t.fn('ShowSettingsTab');
    await t.page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
    // The stand-in keeps answering with the old settings: the address was not taken.
    await t.page.fill('#set-update-feed', 'https://example.org/feed.json');
    await t.page.press('#set-update-feed', 'Enter');
    await t.page.waitForSelector('#set-update-feed-error:not([hidden])');
    assert.equal(await t.page.textContent('#set-update-feed-error'), 'This address was not accepted.');
  });
});
