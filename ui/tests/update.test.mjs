// Updates: the page looks when "updateInterval" has passed since
// "lastCheckForUpdate" and a feed is set, shows a newer version, and asks for
// the installer only when the user agrees.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, SETTINGS } from './helpers.mjs';

const FEED = 'https://updates.example.org/tovinfenn.json';
const INSTALLER = 'https://updates.example.org/tovinfenn_9.1.0_amd64.deb';
const AVAILABLE = JSON.stringify({
  status: 'available', version: '9.1.0', build: 12, currentVersion: '2.4.1',
  installer: INSTALLER, notes: 'Search settings.\nUpdates.'
});

function settingsWith(changes) {
  return JSON.stringify(Object.assign({}, SETTINGS, changes));
}

/* The JSON of every saveSettings call, in order. */
async function saved(t) {
  return (await t.calls('saveSettings')).map((c) => JSON.parse(c.args[0]));
}

describe('Updates', () => {
  let context;
  before(async () => { context = await launch(); });
  after(async () => { await context.close(); });

  const now = () => Math.floor(Date.now() / 1000);
  const CASES = [
    { title: 'never looked before', settings: { updateFeedUrl: FEED, lastCheckForUpdate: 0 }, checks: true },
    { title: 'the interval has passed', settings: { updateFeedUrl: FEED, lastCheckForUpdate: now() - 90000 }, checks: true },
    { title: 'looked an hour ago', settings: { updateFeedUrl: FEED, lastCheckForUpdate: now() - 3600 }, checks: false },
    { title: 'a shorter interval has passed', settings: { updateFeedUrl: FEED, lastCheckForUpdate: now() - 3600, updateInterval: 1800 }, checks: true },
    { title: 'the last look lies in the future', settings: { updateFeedUrl: FEED, lastCheckForUpdate: now() + 86400 * 30 }, checks: true },
    { title: 'no feed is set', settings: { updateFeedUrl: '', lastCheckForUpdate: 0 }, checks: false }
  ];
  for (const c of CASES) {
    it('after a page load, ' + (c.checks ? 'looks' : 'does not look') + ' for updates: ' + c.title, async () => {
      const t = await openPage(context, { answers: { getSettings: settingsWith(c.settings) } });
      const before = now();
      await t.fn('GetAndDrawFeaturedContent');
      if (c.checks) await t.page.waitForFunction(() => window.__stub.calls.some((x) => x.name === 'CheckForUpdate'));
      else await t.frame();
      assert.equal((await t.calls('CheckForUpdate')).length, c.checks ? 1 : 0);
      const stamps = (await saved(t)).filter((j) => 'lastCheckForUpdate' in j);
      if (c.checks) {
        assert.equal(stamps.length, 1);
        assert.ok(stamps[0].lastCheckForUpdate >= before && stamps[0].lastCheckForUpdate <= now() + 1);
        assert.deepEqual(Object.keys(stamps[0]), ['lastCheckForUpdate']);
      } else {
        assert.deepEqual(stamps, []);
      }
    });
  }

  it('shows a newer version and installs only when the user agrees', async () => {
    const t = await openPage(context, { answers: { getSettings: settingsWith({ updateFeedUrl: FEED }) } });
    await t.fn('GetAndDrawFeaturedContent');
    await t.fn('ShowUpdate', AVAILABLE);
    assert.equal(await t.page.isVisible('#update-banner'), true);
    assert.equal(await t.page.textContent('#update-title'), 'TovinFenn \u20689.1.0\u2069 is available');
    assert.match(await t.page.textContent('#update-text'), /You have version \u20682\.4\.1\u2069/);
    assert.equal(await t.page.textContent('#update-notes'), 'Search settings.\nUpdates.');
    assert.deepEqual(await t.calls('DownloadAndInstall'), [], 'nothing without the user');

    // "Not Now": nothing installed, and the same version is not offered again
    // by the next automatic look.
    await t.page.click('#update-later');
    assert.equal(await t.page.isVisible('#update-banner'), false);
    await t.fn('ShowUpdate', AVAILABLE);
    assert.equal(await t.page.isVisible('#update-banner'), false);
    assert.deepEqual(await t.calls('DownloadAndInstall'), []);

    // Asked for in Settings: shown again; Install hands over the address.
    await t.fn('ShowSettingsTab');
    await t.page.click('#set-update-check');
    await t.page.waitForFunction(() => window.__stub.calls.filter((x) => x.name === 'CheckForUpdate').length === 2);
    await t.fn('ShowUpdate', AVAILABLE);
    assert.equal(await t.page.isVisible('#update-banner'), true);
    assert.equal(await t.page.evaluate(() => document.activeElement.id), 'update-install');
    await t.page.keyboard.press('Enter');
    assert.deepEqual((await t.calls('DownloadAndInstall')).map((c) => c.args), [[INSTALLER]]);
    assert.equal(await t.page.isVisible('#update-banner'), false);
    assert.deepEqual(t.errors, []);
  });

  const ANSWERS = [
    { status: 'current', payload: { status: 'current', version: '2.4.1', currentVersion: '2.4.1', installer: INSTALLER }, toast: 'TovinFenn \u20682.4.1\u2069 is the newest version.' },
    { status: 'failed', payload: { status: 'failed', currentVersion: '2.4.1', error: 'The update feed is not usable: the feed names no version.' }, toast: 'The update feed is not usable: the feed names no version.' },
    { status: 'an installer that is not https', payload: { status: 'available', version: '9.0', currentVersion: '2.4.1', installer: 'http://x.example/t.deb' }, toast: '' }
  ];
  for (const a of ANSWERS) {
    it('a look asked for in Settings tells its outcome: ' + a.status, async () => {
      const t = await openPage(context, { answers: { getSettings: settingsWith({ updateFeedUrl: FEED, lastCheckForUpdate: now() }) } });
      await t.fn('GetAndDrawFeaturedContent');
      await t.fn('ShowSettingsTab');
      await t.page.click('#set-update-check');
      await t.page.waitForFunction(() => window.__stub.calls.some((x) => x.name === 'CheckForUpdate'));
      await t.fn('ShowUpdate', JSON.stringify(a.payload));
      assert.equal(await t.page.isVisible('#update-banner'), false);
      if (a.toast) assert.equal(await t.page.textContent('#toast'), a.toast);
      assert.deepEqual(await t.calls('DownloadAndInstall'), []);
    });
  }

  it('offers Check Now only with a feed, and shows when it last looked', async () => {
    const t = await openPage(context, { answers: { getSettings: settingsWith({ updateFeedUrl: '' }) } });
    await t.fn('ShowSettingsTab');
    await t.page.waitForFunction(() => document.getElementById('set-update-last').textContent === 'Set an update feed first');
    assert.equal(await t.page.isDisabled('#set-update-check'), true);
    await t.setAnswer('getSettings', settingsWith({ updateFeedUrl: FEED, lastCheckForUpdate: 1700000000, updateInterval: 604800 }));
    await t.fn('ShowSettingsTab');
    await t.page.waitForFunction(() => document.getElementById('set-update-last').textContent.startsWith('Last looked'));
    assert.equal(await t.page.isDisabled('#set-update-check'), false);
    assert.equal(await t.page.inputValue('#set-update-interval'), '604800');
    await t.page.selectOption('#set-update-interval', '86400');
    const last = (await saved(t)).pop();
    assert.deepEqual(last, { updateInterval: 86400 });
  });
});
