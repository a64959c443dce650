// What the page tells a new user, and when it stops telling it: the loading
// state before the saved downloads arrive, the add confirmation that goes
// away, the reason when nothing could open an item or a folder, the one
// question about magnet links and .torrent files, and the desktop switches
// (shown on the desktop only).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, status, update, hashOf, playItem, SETTINGS } from './helpers.mjs';

const NO_SPEED = JSON.stringify({ totalDownloadSpeed: 0, totalUploadSpeed: 0 });

async function shown(page, selector) {
  return page.locator(selector).isVisible();
}

describe('Notices', () => {
  let context;
  before(async () => { context = await launch(); });
  after(async () => { await context.close(); });

  it('says it is loading until the saved list is known, then "No Downloads Yet"', async () => {
    const t = await openPage(context);
    assert.equal(await shown(t.page, '#dl-loading'), true);
    assert.equal(await shown(t.page, '#dl-empty'), false);
    // A status pass before the list was loaded says nothing about the list.
    await t.fn('ShowTotalSpeeds', NO_SPEED);
    await t.fn('GetAndDrawFeaturedContent');
    // The first pass after the load may have begun before it.
    await t.fn('ShowTotalSpeeds', NO_SPEED);
    assert.equal(await shown(t.page, '#dl-loading'), true);
    assert.equal(await shown(t.page, '#dl-empty'), false);
    await t.fn('ShowTotalSpeeds', NO_SPEED);
    assert.equal(await shown(t.page, '#dl-loading'), false);
    assert.equal(await shown(t.page, '#dl-empty'), true);
    assert.deepEqual(t.errors, []);
  });

  it('leaves the loading state at the first download, never showing "No Downloads Yet"', async () => {
    const t = await openPage(context);
    await t.page.evaluate(() => {
      window.__emptySeen = false;
      new MutationObserver(() => {
        if (!document.getElementById('dl-empty').hidden) window.__emptySeen = true;
      }).observe(document.getElementById('dl-empty'), { attributes: true });
    });
    await t.fn('GetAndDrawFeaturedContent');
    await t.fn('UpdateDownloads', update(status({ hash: hashOf(1), id: '1', name: 'Saved' })));
    assert.equal(await shown(t.page, '#dl-loading'), false);
    await t.fn('ShowTotalSpeeds', NO_SPEED);
    await t.fn('ShowTotalSpeeds', NO_SPEED);
    assert.equal(await t.page.evaluate(() => window.__emptySeen), false);
    assert.equal(await t.page.locator('.dl-row:not([hidden])').count(), 1);
  });

  it('takes "Torrent added." away after a few seconds, and at once when the next link is typed', async () => {
    const t = await openPage(context);
    await t.page.clock.install();
    const link = 'magnet:?xt=urn:btih:' + 'c'.repeat(40);
    await t.page.fill('#add-link-input', link);
    await t.page.click('#add-link-button');
    await t.page.waitForFunction(() => document.getElementById('add-link-message').textContent === 'Torrent added.');
    await t.page.clock.runFor(3000);
    assert.equal(await t.page.textContent('#add-link-message'), 'Torrent added.');
    await t.page.clock.runFor(3000);
    assert.equal(await t.page.textContent('#add-link-message'), '');

    await t.page.fill('#add-link-input', link);
    await t.page.click('#add-link-button');
    await t.page.waitForFunction(() => document.getElementById('add-link-message').textContent === 'Torrent added.');
    await t.page.type('#add-link-input', 'm');
    assert.equal(await t.page.textContent('#add-link-message'), '');
    // So does the next way of adding.
    await t.page.fill('#add-link-input', link);
    await t.page.click('#add-link-button');
    await t.page.waitForFunction(() => document.getElementById('add-link-message').textContent === 'Torrent added.');
    await t.page.click('#btn-add-files');
    assert.equal(await t.page.textContent('#add-link-message'), '');

    // A refusal stays while the user corrects the link.
    await t.page.fill('#add-link-input', 'not a link');
    await t.page.click('#add-link-button');
    await t.page.clock.runFor(10000);
    assert.match(await t.page.textContent('#add-link-message'), /^That is not a magnet link/);
  });

  const OPEN_FAILURES = [
    {
      title: 'a play item no application opens',
      command: 'OpenFileDefault',
      reason: 'No application is registered as handling this file',
      act: async (t) => {
        await t.fn('ShowPlayTab');
        await t.fn('PlayItemAdded', JSON.stringify(playItem()));
        await t.page.click('.play-card');
      },
      expect: 'Could not open \u2068A Film\u2069: No application is registered as handling this file'
    },
    {
      title: 'a folder no file browser shows',
      command: 'OpenContainingFolder',
      reason: 'the folder is not there any more',
      act: async (t) => {
        await t.fn('UpdateDownloads', update(status({ hash: hashOf(3), id: '3', name: 'Gone' })));
        await t.page.click('.dl-row [data-action="folder"]');
      },
      expect: 'Could not show the folder of \u2068Gone\u2069: the folder is not there any more'
    }
  ];
  for (const c of OPEN_FAILURES) {
    it('shows why ' + c.title + ' did not open', async () => {
      const t = await openPage(context, { refusals: { [c.command]: c.reason } });
      await c.act(t);
      await t.page.waitForSelector('#toast:not([hidden])');
      assert.equal(await t.page.textContent('#toast'), c.expect);
      assert.equal((await t.calls(c.command)).length, 1);
      assert.deepEqual((await t.calls('logJsError')), [], 'a refusal is not a page error');
    });
  }

  const ANSWERS = [
    { button: '#default-app-yes', value: true },
    { button: '#default-app-later', value: false }
  ];
  for (const a of ANSWERS) {
    it('asks once about magnet links and .torrent files and passes on ' + (a.value ? 'Yes' : 'Not Now'), async () => {
      const t = await openPage(context, {
        answers: {
          getSettings: JSON.stringify(Object.assign({}, SETTINGS, { didAskDefaultApp: false, shouldSetDefaultApp: true })),
          IsDefaultApp: false,
          ShouldSetDefaultApp: a.value
        }
      });
      await t.fn('GetAndDrawFeaturedContent');
      await t.page.waitForSelector('#default-app-banner:not([hidden])');
      assert.equal(await t.page.textContent('#default-app-title'), 'Open magnet links and .torrent files with TovinFenn?');
      assert.deepEqual(await t.calls('SetDefaultApp'), [], 'nothing is claimed before the answer');
      await t.setAnswer('getSettings', JSON.stringify(Object.assign({}, SETTINGS, { didAskDefaultApp: true, shouldSetDefaultApp: a.value })));
      await t.setAnswer('IsDefaultApp', a.value);
      await t.page.click(a.button);
      await t.page.waitForSelector('#default-app-banner', { state: 'hidden' });
      assert.deepEqual((await t.calls('SetDefaultApp')).map((c) => JSON.parse(c.args[0])), [{ value: a.value }]);
      await t.page.waitForFunction((v) => document.getElementById('set-default-app').checked === v, a.value);
      // Answered: a later load does not ask again.
      await t.fn('GetAndDrawFeaturedContent');
      await t.frame();
      assert.equal(await shown(t.page, '#default-app-banner'), false);
    });
  }

  it('does not ask once answered, nor a program that does not know the question', async () => {
    for (const settings of [Object.assign({}, SETTINGS, { didAskDefaultApp: true }), SETTINGS]) {
      const t = await openPage(context, { answers: { getSettings: JSON.stringify(settings) } });
      await t.fn('GetAndDrawFeaturedContent');
      await t.frame();
      assert.equal(await shown(t.page, '#default-app-banner'), false);
      await t.page.close();
    }
  });

  it('keeps running in the status bar only as a switch of its own, usable with the status icon', async () => {
    const t = await openPage(context, {
      answers: { getSettings: JSON.stringify(Object.assign({}, SETTINGS, { enableSystemTray: true, shouldKeepRunningInStatusBar: false })) }
    });
    await t.fn('ShowSettingsTab');
    const keep = t.page.getByRole('switch', { name: /Keep running in the status bar when the window is closed/ });
    await t.page.waitForFunction(() => !document.getElementById('set-keep-running').disabled);
    assert.equal(await keep.isChecked(), false);
    await t.clearCalls();
    await keep.check();
    await t.frame();
    assert.deepEqual((await t.calls('saveSettings')).map((c) => JSON.parse(c.args[0])), [{ shouldKeepRunningInStatusBar: true }]);
    await t.page.getByRole('switch', { name: /Show status icon/ }).uncheck();
    assert.equal(await keep.isDisabled(), true, 'without the status icon nothing could bring the window back');
  });

  it('hides the desktop switches and the question in a browser', async () => {
    const t = await openPage(context, {
      answers: { getSettings: JSON.stringify(Object.assign({}, SETTINGS, { didAskDefaultApp: false })) },
      // As the web shell's bridge script does, before the page's own scripts.
      beforeLoad: {
        fn: () => new MutationObserver((changes, observer) => {
          if (!document.documentElement) return;
          document.documentElement.classList.add('tf-remote');
          observer.disconnect();
        }).observe(document, { childList: true })
      }
    });
    await t.fn('GetAndDrawFeaturedContent');
    await t.fn('ShowSettingsTab');
    await t.frame();
    for (const id of ['#set-default-app', '#set-startup', '#set-tray', '#set-keep-running', '#grp-desktop', '#default-app-banner']) {
      assert.equal(await shown(t.page, id), false, id);
    }
    assert.equal(await shown(t.page, '#set-confirm'), true, 'the other settings stay');
  });

  it('shows the desktop switches in the desktop program', async () => {
    const t = await openPage(context);
    await t.fn('ShowSettingsTab');
    await t.frame();
    for (const id of ['#set-default-app', '#set-startup', '#set-tray', '#set-keep-running']) {
      assert.equal(await shown(t.page, id), true, id);
    }
  });
});
