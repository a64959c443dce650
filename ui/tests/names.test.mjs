// Names from outside cannot disguise themselves: bidirectional controls are
// shown as a visible mark, and every name is isolated from the text around
// it, in downloads, search results, the play list, the remove dialog and
// the messages that quote a name.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launch, openPage, status, update, hashOf, playItem, artifactsDir } from './helpers.mjs';

const RLO = '\u202E';
const CONTROLS = ['\u202A', '\u202B', '\u202C', '\u202D', '\u202E', '\u2066', '\u2067', '\u2068', '\u2069'];
// Shows as "holiday-exe.jpg" when the override works.
const DISGUISED = 'holiday-' + RLO + 'gpj.exe';
const HEBREW = '\u05E1\u05E8\u05D8 \u05D7\u05D3\u05E9';   // "new film"
const RTL_NAME = HEBREW + ' [1080p]';

/* Left edges, on screen, of the first occurrence of each piece of `text`
 * in the element: tells the order the reader sees. */
async function leftOf(page, selector, pieces) {
  return page.$eval(selector, (node, list) => {
    const textNode = Array.from(node.childNodes).find((n) => n.nodeType === 3) || node.firstChild;
    const text = textNode.textContent;
    const out = {};
    for (const piece of list) {
      const i = text.indexOf(piece);
      if (i < 0) { out[piece] = null; continue; }
      const range = document.createRange();
      range.setStart(textNode, i);
      range.setEnd(textNode, i + 1);
      out[piece] = range.getBoundingClientRect().left;
    }
    return out;
  }, pieces);
}

describe('Names from outside', () => {
  let context;
  before(async () => { context = await launch(); });
  after(async () => { await context.close(); });

  it('neutralises every bidirectional control in a download name and error', async () => {
    const t = await openPage(context);
    await t.fn('GetAndDrawFeaturedContent');
    await t.fn('UpdateDownloads', update(status({ name: DISGUISED, hash: hashOf(1) })));
    await t.fn('UpdateDownloads', update(status({ name: 'all' + CONTROLS.join('x') + 'end', hash: hashOf(2), error: 'tracker ' + RLO + 'rorre' })));
    const names = await t.page.$$eval('.dl-name', (l) => l.map((n) => ({ text: n.textContent, dir: n.getAttribute('dir') })));
    for (const n of names) {
      assert.equal(n.dir, 'auto');
      for (const c of CONTROLS) assert.ok(!n.text.includes(c), JSON.stringify(n.text));
    }
    assert.ok(names.some((n) => n.text === 'holiday-\uFFFDgpj.exe'), JSON.stringify(names));
    assert.ok(names.some((n) => n.text === 'all' + CONTROLS.map(() => '\uFFFD').join('x') + 'end'));
    const error = await t.page.$eval('.dl-error-text:not([hidden])', (n) => n.textContent);
    assert.equal(error, 'tracker \uFFFDrorre');

    // On screen, "gpj" still comes before ".exe".
    const at = await t.page.$$eval('.dl-name', (l) => l.findIndex((n) => n.textContent.startsWith('holiday')));
    await t.page.evaluate((i) => document.querySelectorAll('.dl-name')[i].id = 'disguised', at);
    const pos = await leftOf(t.page, '#disguised', ['g', 'x']);
    assert.ok(pos.g < pos.x, 'gpj before exe: ' + JSON.stringify(pos));
    await t.page.screenshot({ path: path.join(artifactsDir, 'names-downloads.png') });

    // The remove dialog shows the same safe name, isolated.
    await t.page.locator('.dl-row', { has: t.page.locator('#disguised') }).focus();
    await t.page.keyboard.press('Delete');
    await t.page.waitForSelector('#remove-dialog[open]');
    assert.equal(await t.page.textContent('#remove-name'), 'holiday-\uFFFDgpj.exe');
    assert.equal(await t.page.getAttribute('#remove-name', 'dir'), 'auto');
    assert.deepEqual(t.errors, []);
  });

  it('keeps a right-to-left name apart from what follows it', async () => {
    const t = await openPage(context);
    await t.fn('ShowFindTab');
    await t.page.fill('#search-input', 'film');
    await t.page.press('#search-input', 'Enter');
    const calls = await t.calls('Search');
    const ts = JSON.parse(calls[calls.length - 1].args[0]).timestamp;
    await t.fn('ShowResult', JSON.stringify({ timestamp: ts, searchResults: [
      { name: RTL_NAME, magnet: 'magnet:?xt=urn:btih:' + '1'.repeat(40), seeders: 4, source: RLO + 'enigne' },
      { name: DISGUISED, magnet: 'magnet:?xt=urn:btih:' + '2'.repeat(40), seeders: 3 }
    ] }));
    const rows = await t.page.$$eval('.res-row', (l) => l.map((r) => ({
      name: r.querySelector('.res-name').textContent,
      dir: r.querySelector('.res-name').getAttribute('dir'),
      source: r.querySelector('.res-source') ? r.querySelector('.res-source').textContent : ''
    })));
    assert.deepEqual(rows, [
      { name: RTL_NAME, dir: 'auto', source: '\uFFFDenigne' },
      { name: 'holiday-\uFFFDgpj.exe', dir: 'auto', source: '' }
    ]);
    // The right-to-left name reads right to left as a whole: "[1080p]" stays
    // at its end, on the left, and the element's direction is its own.
    assert.equal(await t.page.$eval('.res-name', (n) => getComputedStyle(n).direction), 'rtl');

    // A message quoting the name isolates it.
    await t.page.locator('.res-row').first().locator('.add-result').click();
    const toast = await t.page.textContent('#toast');
    assert.equal(toast, 'Added “\u2068' + RTL_NAME + '\u2069” to downloads.');
    await t.page.locator('.res-row').nth(1).locator('.add-result').click();
    assert.equal(await t.page.textContent('#toast'), 'Added “\u2068holiday-\uFFFDgpj.exe\u2069” to downloads.');
    await t.page.screenshot({ path: path.join(artifactsDir, 'names-find.png') });
  });

  it('neutralises and isolates play item names', async () => {
    const t = await openPage(context);
    await t.fn('PlayItemAdded', JSON.stringify(playItem({ name: DISGUISED, file: '/m/' + DISGUISED, extension: 'mp' + RLO + '4' })));
    await t.fn('ShowPlayTab');
    const card = await t.page.$eval('.play-card', (b) => ({
      name: b.querySelector('.play-name').textContent,
      dir: b.querySelector('.play-name').getAttribute('dir'),
      sub: b.querySelector('.play-sub').textContent,
      title: b.title
    }));
    assert.deepEqual(card, {
      name: 'holiday-\uFFFDgpj.exe',
      dir: 'auto',
      sub: 'Video · MP\uFFFD4 · 734 MB',
      title: '/m/holiday-\uFFFDgpj.exe'
    });
  });
});
