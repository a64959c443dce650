// Accessibility audit with axe-core: every tab, filled with content, in the
// light and the dark scheme, plus the update banner and the remove dialog.
// No violation of moderate, serious or critical impact is accepted. Also: the
// tab names stay readable in narrow windows.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { launch, openPage, populate, artifactsDir } from './helpers.mjs';

const require = createRequire(import.meta.url);
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const TABS = [
  { name: 'find', show: 'ShowFindTab' },
  { name: 'downloads', show: 'ShowDownloadTab' },
  { name: 'play', show: 'ShowPlayTab' },
  { name: 'settings', show: 'ShowSettingsTab' }
];
const BLOCKING = new Set(['moderate', 'serious', 'critical']);

/* The audit's violations that block, in a form that reads well in a failure. */
async function audit(page) {
  // Through the debugging protocol, so the page's own policy (no inline
  // scripts) stays as it is for the page.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      resultTypes: ['violations'],
      // The style sheets are read from the page itself, not fetched again
      // (the page's policy forbids fetching).
      preload: false,
      // Also the rule that the visible text is part of the accessible name.
      rules: { 'label-content-name-mismatch': { enabled: true } }
    });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5)
    }));
  });
  return violations.filter((v) => BLOCKING.has(v.impact));
}

describe('Accessibility audit', () => {
  let context;
  before(async () => {
    context = await launch();
    fs.mkdirSync(artifactsDir, { recursive: true });
  });
  after(async () => { await context.close(); });

  for (const scheme of ['light', 'dark']) {
    it('finds nothing of moderate or higher impact on any tab in the ' + scheme + ' scheme', async () => {
      const t = await openPage(context, { colorScheme: scheme });
      await t.fn('GetAndDrawFeaturedContent');
      await t.fn('ShowTotalSpeeds', '{}');
      await t.fn('ShowTotalSpeeds', '{}');
      assert.deepEqual(await audit(t.page), [], 'empty downloads');
      await populate(t);
      for (const tab of TABS) {
        await t.fn(tab.show);
        await t.frame();
        assert.deepEqual(await audit(t.page), [], tab.name);
      }

      // The Find tab without a search service.
      await t.setAnswer('getSettings', JSON.stringify({ searchServiceHost: '' }));
      await t.fn('ShowSettingsTab');
      await t.page.waitForFunction(() => document.getElementById('set-search-host').value === '');
      await t.fn('ShowFindTab');
      await t.page.fill('#search-input', 'anything');
      await t.page.press('#search-input', 'Enter');
      await t.page.waitForSelector('#find-setup:not([hidden])');
      assert.deepEqual(await audit(t.page), [], 'find without a service');

      // The update banner and the remove dialog.
      await t.fn('ShowUpdate', JSON.stringify({
        status: 'available', version: '9.1.0', build: 3, currentVersion: '2.4.1',
        installer: 'https://example.org/tovinfenn_9.1.0_amd64.deb', notes: 'Faster.\nSmaller.'
      }));
      await t.fn('ShowDownloadTab');
      await t.fn('ShowVPNWarning');
      assert.deepEqual(await audit(t.page), [], 'banners');
      await t.page.locator('.dl-row').first().focus();
      await t.page.keyboard.press('Delete');
      await t.page.waitForSelector('#remove-dialog[open]');
      assert.deepEqual(await audit(t.page), [], 'remove dialog');
      assert.deepEqual(t.errors, []);
    });
  }

  // The audit can fail: a play card labelled apart from what it shows is
  // found (the mistake this page once made).
  it('reports an accessible name that leaves out the visible text', async () => {
    const t = await openPage(context);
    await populate(t);
    await t.fn('ShowPlayTab');
    await t.page.evaluate(() => document.querySelector('.play-card').setAttribute('aria-label', 'Play'));
    const found = await audit(t.page);
    assert.ok(found.some((v) => v.id === 'label-content-name-mismatch'), JSON.stringify(found));
  });

  for (const width of [760, 640, 560, 480]) {
    it('keeps every tab name readable in a window ' + width + ' px wide', async () => {
      const t = await openPage(context);
      await t.page.setViewportSize({ width, height: 600 });
      await populate(t);
      await t.fn('ShowDownloadTab');
      await t.frame();
      const tabs = await t.page.$$eval('[role="tab"]', (list) => list.map((tab) => {
        const label = Array.from(tab.children).find((c) => c.tagName === 'SPAN' && !c.classList.contains('tab-badge'));
        const r = label.getBoundingClientRect();
        const s = getComputedStyle(label);
        return {
          text: label.textContent,
          left: r.left, right: r.right, top: r.top, bottom: r.bottom,
          shown: r.width > 4 && r.height > 8 && s.visibility !== 'hidden' && s.clipPath === 'none',
          whole: label.scrollWidth <= Math.ceil(r.width) + 1,
          fontSize: parseFloat(s.fontSize)
        };
      }));
      for (const tab of tabs) {
        assert.ok(tab.shown, tab.text + ' is shown');
        assert.ok(tab.whole, tab.text + ' is not cut');
        assert.ok(tab.left >= 0 && tab.right <= width, tab.text + ' lies inside the window');
        assert.ok(tab.fontSize >= 12, tab.text + ' is large enough');
      }
      for (let i = 1; i < tabs.length; i++) {
        assert.ok(tabs[i].left >= tabs[i - 1].right, tabs[i].text + ' does not overlap ' + tabs[i - 1].text);
      }
      // The speeds are not drawn over the tabs.
      const speeds = await t.page.$eval('.total-speeds', (n) => n.getBoundingClientRect().toJSON());
      const tabsBox = await t.page.$eval('.view-switcher', (n) => n.getBoundingClientRect().toJSON());
      const apart = speeds.top >= tabsBox.bottom || speeds.left >= tabsBox.right || speeds.right <= tabsBox.left;
      assert.ok(apart, 'speeds and tabs do not overlap');
      await t.page.screenshot({ path: path.join(artifactsDir, 'narrow-' + width + '.png') });

      // No control of any tab runs past the window's edge.
      for (const tab of TABS) {
        await t.fn(tab.show);
        await t.frame();
        const outside = await t.page.evaluate((w) => Array.from(
          document.querySelectorAll('.panel:not([hidden]) :is(button, input, select, label, [role="radio"])'))
          .filter((n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden')
          .map((n) => ({ what: (n.id || n.textContent).trim().slice(0, 30), box: n.getBoundingClientRect() }))
          .filter((c) => c.box.width > 1 && (c.box.left < 0 || c.box.right > w + 0.5))
          .map((c) => c.what + ' [' + Math.round(c.box.left) + ', ' + Math.round(c.box.right) + ']'), width);
        assert.deepEqual(outside, [], tab.name + ' tab at ' + width + ' px');
      }
    });
  }
});
