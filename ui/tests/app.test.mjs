// The page as a whole: tabs, the starting view, the VPN warning, keyboard-only
// use of every tab, and the safety rules (no inline script, no network).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, populate, contrastFailures, status, update, hashOf } from './helpers.mjs';

const TABS = ['find', 'downloads', 'play', 'settings'];

async function selectedTab(page) {
  return page.evaluate((tabs) => {
    const selected = tabs.filter((t) => document.getElementById('tab-' + t).getAttribute('aria-selected') === 'true');
    const shown = tabs.filter((t) => !document.getElementById('panel-' + t).hidden);
    return { selected, shown };
  }, TABS);
}

/* Presses Tab until the focused element matches the selector. */
async function tabTo(page, selector, limit = 30) {
  for (let i = 0; i < limit; i++) {
    if (await page.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error('Tab never reached ' + selector);
}

/* The focused element shows a visible focus ring. */
async function focusRingShown(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const s = getComputedStyle(el);
    const own = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0;
    const entry = el.closest('.entry');
    const inherited = entry && getComputedStyle(entry).outlineStyle !== 'none';
    return own || !!inherited;
  });
}

async function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return el ? (el.id || el.className || el.tagName) : '';
  });
}

/* Every command argument is text or a boolean, never a script object. */
async function assertPlainArguments(t) {
  for (const call of await t.calls()) {
    for (const arg of call.args) assert.ok(typeof arg === 'string' || typeof arg === 'boolean', call.name + ' got ' + typeof arg);
  }
}

describe('Page', () => {
  let context;
  before(async () => { context = await launch(); });
  after(async () => { await context.close(); });

  it('switches tabs from its own tabs and from the native menu', async () => {
    const t = await openPage(context);
    const SHOW = [['ShowFindTab', 'find'], ['ShowPlayTab', 'play'], ['ShowSettingsTab', 'settings'], ['ShowDownloadTab', 'downloads']];
    for (const [fn, tab] of SHOW) {
      await t.fn(fn);
      assert.deepEqual(await selectedTab(t.page), { selected: [tab], shown: [tab] }, fn);
    }
    for (const tab of TABS) {
      await t.page.click('#tab-' + tab);
      assert.deepEqual(await selectedTab(t.page), { selected: [tab], shown: [tab] }, 'click ' + tab);
      assert.equal(await t.page.getAttribute('#tab-' + tab, 'aria-controls'), 'panel-' + tab);
    }
    await t.fn('ShowFindTab');
    assert.equal(await focused(t.page), 'search-input', 'the search field is ready for typing');
  });

  for (const width of [1100, 640]) {
    it('names every tab for assistive technology in a window ' + width + ' px wide', async () => {
      const t = await openPage(context);
      await t.page.setViewportSize({ width, height: 600 });
      for (const name of ['Find', 'Downloads', 'Play', 'Settings']) {
        assert.equal(await t.page.getByRole('tab', { name, exact: true }).count(), 1, name);
      }
      assert.equal(await t.page.getByRole('tablist').count(), 1);
      assert.equal(await t.page.getByRole('tabpanel').count(), 1, 'only the selected panel is exposed');
    });
  }

  it('draws the downloads with a way to add a torrent at start', async () => {
    const t = await openPage(context);
    await t.fn('ShowPlayTab');
    await t.clearCalls();
    await t.fn('GetAndDrawFeaturedContent');
    assert.deepEqual(await selectedTab(t.page), { selected: ['downloads'], shown: ['downloads'] });
    // Two status passes after the load tell that the list is empty.
    await t.fn('ShowTotalSpeeds', '{}');
    await t.fn('ShowTotalSpeeds', '{}');
    assert.equal(await t.page.isVisible('#dl-empty'), true);
    assert.equal(await t.page.isVisible('#add-link-input'), true);
    assert.equal(await t.page.isVisible('#empty-add-files'), true);
    assert.ok((await t.calls()).some((c) => c.name === 'getSettings'), 'settings are read');
    await t.page.click('#empty-find');
    assert.deepEqual((await selectedTab(t.page)).selected, ['find']);
  });

  const VPN_ANSWERS = [['#vpn-pause', true], ['#vpn-continue', false]];
  for (const [button, pause] of VPN_ANSWERS) {
    it('answers the VPN warning with PauseSession ' + pause, async () => {
      const t = await openPage(context);
      assert.equal(await t.page.isVisible('#vpn-banner'), false);
      await t.fn('ShowVPNWarning');
      assert.equal(await t.page.isVisible('#vpn-banner'), true);
      assert.equal(await t.page.getAttribute('#vpn-banner .banner-text', 'role'), 'alert');
      await t.clearCalls();
      await t.page.click(button);
      await t.frame();
      assert.deepEqual(await t.calls(), [{ name: 'PauseSession', args: [pause] }]);
      assert.equal(await t.page.isVisible('#vpn-banner'), false);
      await t.fn('ShowVPNWarning');
      assert.equal(await t.page.isVisible('#vpn-banner'), true, 'shown again on the next warning');
    });
  }

  it('moves between tabs with the arrow keys and shortcuts', async () => {
    const t = await openPage(context);
    await t.page.keyboard.press('Tab');
    assert.equal(await focused(t.page), 'tab-downloads');
    assert.equal(await focusRingShown(t.page), true);
    const KEYS = [['ArrowRight', 'play'], ['ArrowRight', 'settings'], ['ArrowRight', 'find'], ['ArrowLeft', 'settings'], ['Home', 'find'], ['End', 'settings'], ['Control+2', 'downloads'], ['Control+3', 'play']];
    for (const [key, tab] of KEYS) {
      await t.page.keyboard.press(key);
      assert.deepEqual((await selectedTab(t.page)).selected, [tab], key);
      assert.equal(await focused(t.page), 'tab-' + tab);
    }
  });

  it('can be used by keyboard alone: Find', async () => {
    const t = await openPage(context);
    await t.page.keyboard.press('Tab');
    await t.page.keyboard.press('ArrowLeft');
    assert.deepEqual((await selectedTab(t.page)).selected, ['find']);
    await t.page.keyboard.press('Tab');
    assert.equal(await focused(t.page), 'search-input');
    assert.equal(await focusRingShown(t.page), true);
    await t.page.keyboard.type('open movies');
    await t.page.keyboard.press('Enter');
    const [search] = await t.calls('Search');
    const { timestamp } = JSON.parse(search.args[0]);
    const m = (c) => 'magnet:?xt=urn:btih:' + c.repeat(40);
    await t.fn('ShowResult', JSON.stringify({ timestamp, searchResults: [
      { name: 'First', seeders: 9, magnet: m('1') }, { name: 'Second', seeders: 5, magnet: m('2') }
    ] }));
    await tabTo(t.page, '.res-row');
    assert.equal(await focusRingShown(t.page), true);
    await t.page.keyboard.press('ArrowDown');
    assert.equal(await t.page.evaluate(() => document.activeElement.querySelector('.res-name').textContent), 'Second');
    await t.page.keyboard.press('Tab');
    assert.equal(await t.page.evaluate(() => document.activeElement.classList.contains('add-result')), true, 'Tab reaches the row\'s button');
    await t.page.keyboard.press('Enter');
    await t.frame();
    const added = await t.calls('AddTorrent');
    assert.deepEqual(added.map((c) => JSON.parse(c.args[0]).url), [m('2')]);
    await t.page.keyboard.press('Shift+Tab');
    await t.page.keyboard.press('ArrowUp');
    await t.page.keyboard.press('Enter');
    await t.frame();
    assert.deepEqual((await t.calls('AddTorrent')).map((c) => JSON.parse(c.args[0]).url), [m('2'), m('1')]);
    await assertPlainArguments(t);
  });

  it('can be used by keyboard alone: Downloads', async () => {
    const t = await openPage(context);
    for (let i = 1; i <= 3; i++) await t.fn('UpdateDownloads', update(status({ hash: hashOf(i), id: String(i), name: 'Row ' + i })));
    await t.page.keyboard.press('Tab');
    await t.page.keyboard.press('Tab');
    assert.equal(await focused(t.page), 'add-link-input');
    await t.page.keyboard.type('magnet:?xt=urn:btih:' + 'f'.repeat(40));
    await t.page.keyboard.press('Enter');
    assert.equal((await t.calls('AddTorrent')).length, 1);

    await tabTo(t.page, '.dl-row');
    assert.equal(await focusRingShown(t.page), true);
    const name = () => t.page.evaluate(() => document.activeElement.closest('.dl-row').querySelector('.dl-name').textContent);
    assert.equal(await name(), 'Row 3');
    await t.page.keyboard.press('ArrowDown');
    assert.equal(await name(), 'Row 2');
    await t.page.keyboard.press('End');
    assert.equal(await name(), 'Row 1');
    await t.page.keyboard.press('Home');
    await t.page.keyboard.press('ArrowDown');
    await t.clearCalls();
    await t.page.keyboard.press(' ');
    await t.page.keyboard.press('Enter');
    await t.page.keyboard.press('Tab');
    assert.equal(await t.page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Pause');
    assert.equal(await focusRingShown(t.page), true);
    await t.page.keyboard.press('Enter');
    await t.page.keyboard.press('Shift+Tab');
    await t.page.keyboard.press('Delete');
    await t.page.waitForSelector('#remove-dialog[open]');
    assert.equal(await focused(t.page), 'remove-cancel');
    await t.page.keyboard.press('Shift+Tab');
    assert.equal(await focused(t.page), 'remove-files');
    await t.page.keyboard.press(' ');
    await t.page.keyboard.press('Tab');
    await t.page.keyboard.press('Tab');
    assert.equal(await focused(t.page), 'remove-confirm');
    await t.page.keyboard.press('Enter');
    await t.frame();
    assert.deepEqual(await t.calls(), [
      { name: 'StopTorrent', args: [hashOf(2)] },
      { name: 'OpenContainingFolder', args: [hashOf(2)] },
      { name: 'StopTorrent', args: [hashOf(2)] },
      { name: 'RemoveTorrent', args: [hashOf(2), true] }
    ]);
    assert.equal(await name(), 'Row 2', 'focus is back on the row');
    await assertPlainArguments(t);
  });

  it('can be used by keyboard alone: Play', async () => {
    const t = await openPage(context);
    await populate(t);
    await t.page.evaluate(() => document.activeElement.blur());
    await t.page.keyboard.press('Control+3');
    await tabTo(t.page, '.play-card');
    assert.equal(await focusRingShown(t.page), true);
    const current = () => t.page.evaluate(() => document.activeElement.querySelector('.play-name').textContent);
    assert.equal(await current(), 'Big Buck Bunny');
    await t.page.keyboard.press('ArrowRight');
    assert.equal(await current(), 'field-recording-03.ogg');
    await t.page.keyboard.press('ArrowLeft');
    await t.page.keyboard.press('ArrowDown');
    assert.equal(await current(), 'Tears of Steel', 'down one row of the grid');
    await t.page.keyboard.press('ArrowUp');
    assert.equal(await current(), 'Big Buck Bunny');
    await t.clearCalls();
    await t.page.keyboard.press('Enter');
    await t.frame();
    assert.deepEqual(await t.calls(), [{ name: 'OpenFileDefault', args: ['/home/ada/Downloads/FennTorrents/Big Buck Bunny.mkv'] }]);
    await t.page.keyboard.press('Shift+Tab');
    await t.page.keyboard.press('Shift+Tab');
    assert.equal(await focused(t.page), 'play-sort');
  });

  it('can be used by keyboard alone: Settings', async () => {
    const t = await openPage(context);
    await t.page.keyboard.press('Control+4');
    await t.page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
    await t.clearCalls();
    await tabTo(t.page, '#set-confirm');
    assert.equal(await focusRingShown(t.page), true);
    await t.page.keyboard.press(' ');
    await tabTo(t.page, '#set-down');
    await t.page.keyboard.press('Control+A');
    await t.page.keyboard.type('1200');
    await t.page.keyboard.press('Enter');
    await tabTo(t.page, '#set-vpn');
    await t.page.keyboard.press(' ');
    await t.frame();
    assert.deepEqual((await t.calls('saveSettings')).map((c) => JSON.parse(c.args[0])), [
      { shouldConfirmTorrentAdd: false }, { downloadSpeed: 1200 }, { enableVPNTraffic: true }
    ]);
    await assertPlainArguments(t);
  });

  it('runs no inline script, reaches no network, and shows no browser menu', async () => {
    const t = await openPage(context);
    const csp = await t.page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
    assert.match(csp, /script-src 'self'/);
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval|https?:/);
    const ran = await t.page.evaluate(async () => {
      window.__ran = [];
      const s = document.createElement('script');
      s.textContent = 'window.__ran.push("inline script")';
      document.body.appendChild(s);
      const b = document.createElement('button');
      b.setAttribute('onclick', 'window.__ran.push("inline handler")');
      document.body.appendChild(b);
      b.click();
      const img = document.createElement('img');
      img.setAttribute('onerror', 'window.__ran.push("onerror")');
      img.src = 'x';
      document.body.appendChild(img);
      await new Promise((r) => setTimeout(r, 100));
      return window.__ran;
    });
    assert.deepEqual(ran, []);
    const external = t.requests.filter((u) => !u.startsWith('file:') && !u.startsWith('data:'));
    assert.deepEqual(external, []);
    const menuBlocked = await t.page.evaluate(() => !document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
    assert.equal(menuBlocked, true);
  });

  it('has a contrast audit that catches faint text', async () => {
    // The audit used for the screenshots must be able to fail.
    const t = await openPage(context);
    await t.page.evaluate(() => {
      const p = document.createElement('p');
      p.id = 'faint';
      p.textContent = 'faint text';
      p.style.color = '#bbbbbb';
      p.style.background = '#ffffff';
      document.getElementById('panel-downloads').prepend(p);
    });
    const failures = await contrastFailures(t.page);
    assert.deepEqual(failures.map((f) => f.text), ['faint text']);
  });
});
