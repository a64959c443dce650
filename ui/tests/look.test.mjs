// Each tab in the light and the dark scheme: a screenshot kept as a test
// artifact (tests/artifacts/), and every visible text checked for WCAG AA
// contrast against its background.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage, populate, contrastFailures, artifactsDir } from './helpers.mjs';

const TABS = [
  { name: 'find', show: 'ShowFindTab' },
  { name: 'downloads', show: 'ShowDownloadTab' },
  { name: 'play', show: 'ShowPlayTab' },
  { name: 'settings', show: 'ShowSettingsTab' }
];

describe('Look in light and dark', () => {
  let context;
  before(async () => {
    context = await launch();
    fs.mkdirSync(artifactsDir, { recursive: true });
  });
  after(async () => { await context.close(); });

  for (const scheme of ['light', 'dark']) {
    it('draws each tab in the ' + scheme + ' scheme with enough contrast', async () => {
      const t = await openPage(context, { colorScheme: scheme });
      assert.equal(await t.page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches), scheme === 'dark');
      // Empty downloads first, as a new user sees them.
      await t.fn('GetAndDrawFeaturedContent');
      await t.fn('ShowTotalSpeeds', '{}');
      await t.fn('ShowTotalSpeeds', '{}');
      await t.page.screenshot({ path: path.join(artifactsDir, 'downloads-empty-' + scheme + '.png') });
      assert.deepEqual(await contrastFailures(t.page), [], 'empty downloads');

      await populate(t);
      for (const tab of TABS) {
        await t.fn(tab.show);
        await t.page.mouse.move(0, 0);
        // Keyboard focus off the page, so that no row is drawn as focused.
        await t.page.evaluate(() => document.activeElement && document.activeElement.blur());
        await t.page.waitForFunction(() => Array.from(document.images).every((i) => i.complete));
        await t.frame();
        const file = path.join(artifactsDir, tab.name + '-' + scheme + '.png');
        await t.page.screenshot({ path: file });
        assert.ok(fs.statSync(file).size > 5000, 'screenshot written');
        assert.deepEqual(await contrastFailures(t.page), [], tab.name);
      }

      // The VPN warning and the remove dialog.
      await t.fn('ShowDownloadTab');
      await t.fn('ShowVPNWarning');
      await t.page.locator('.dl-row').nth(1).focus();
      await t.page.screenshot({ path: path.join(artifactsDir, 'vpn-warning-' + scheme + '.png') });
      assert.deepEqual(await contrastFailures(t.page), [], 'VPN warning and a focused row');
      await t.page.keyboard.press('Delete');
      await t.page.waitForSelector('#remove-dialog[open]');
      await t.page.screenshot({ path: path.join(artifactsDir, 'remove-dialog-' + scheme + '.png') });
      assert.deepEqual(t.errors, []);
    });
  }
});
