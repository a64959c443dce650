// Torznab sources: their answers in the Find tab (merged by info-hash, each
// failure named, sorting by date, adding by magnet or by download link) and
// their list in the Settings tab (keys never shown, Test).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, SETTINGS } from './helpers.mjs';

const HASH = '0123456789abcdef0123456789abcdef01234567';
const B32 = 'AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH';   // the same hash
const SOURCES = [
  { id: 'j1', name: 'Jackett', url: 'http://127.0.0.1:9117/api/v2.0/indexers/all/results/torznab/api', apiKey: 'set', enabled: true },
  { id: 'p2', name: 'Prowlarr', url: 'http://127.0.0.1:9696/1/api', apiKey: 'set', enabled: true },
  { id: 'o3', name: 'Old', url: 'https://old.example/api', apiKey: 'not set', enabled: false }
];
const settings = (extra) => JSON.stringify(Object.assign({}, SETTINGS, { searchSources: SOURCES }, extra));

/* A source's answer as the program sends it. */
const sourceAnswer = (timestamp, id, name, results) =>
  JSON.stringify({ timestamp, source: { id, name }, searchResults: { engine: name, results } });
const sourceFailure = (timestamp, id, name, reason) =>
  JSON.stringify({ timestamp, source: { id, name }, searchResults: '', sourceError: reason });

async function search(t, keyword, category) {
  await t.fn('ShowFindTab');
  if (category) await t.page.selectOption('#search-category', category);
  await t.page.fill('#search-input', keyword);
  await t.page.press('#search-input', 'Enter');
  const calls = await t.calls('Search');
  return JSON.parse(calls[calls.length - 1].args[0]);
}

async function rows(page) {
  return page.$$eval('#result-list > .res-row', (rs) => rs.map((r) => ({
    name: r.querySelector('.res-name').textContent,
    meta: Array.from(r.querySelector('.res-meta').children).map((s) => s.textContent)
  })));
}

describe('Torznab sources in the Find tab', () => {
  let context;
  before(async () => { context = await launch(); });
  after(async () => { await context.close(); });

  it('merges the service and two sources by info-hash, names failures, sorts by date', async () => {
    const t = await openPage(context, { answers: { getSettings: settings() } });
    await t.fn('GetAndDrawFeaturedContent');
    const sent = await search(t, 'debian', 'video');
    assert.equal(sent.category, 'video');
    const ts = sent.timestamp;
    // The service: the same torrent under a base32 magnet.
    await t.fn('ShowResult', JSON.stringify({ timestamp: ts, searchResults: { results: [
      { name: 'debian from the service', magnet: 'magnet:?xt=urn:btih:' + B32, seeders: 5 }] } }));
    await t.fn('ShowResult', sourceAnswer(ts, 'j1', 'Jackett', [
      { name: 'Debian 12.5 netinst', infoHash: HASH, magnet: 'magnet:?xt=urn:btih:' + HASH, size: 658505728,
        seeders: 120, peers: 124, published: 1707564600, indexer: 'LinuxTracker' },
      { name: 'Older \u202eevil\u202c', link: 'http://127.0.0.1:9117/dl/2?file=a', keyParam: 'jackett_apikey',
        seeders: 300, peers: 301, published: 1500000000 }
    ]));
    await t.fn('ShowResult', sourceFailure(ts, 'p2', 'Prowlarr', 'Invalid API Key (code 100)'));
    await t.frame();

    const list = await rows(t.page);
    assert.equal(list.length, 2);
    // Sorted by seeders first: the older one has more.
    assert.equal(list[0].meta.at(-1), 'Jackett');
    const merged = list[1];
    assert.equal(merged.name, 'debian from the service');
    assert.ok(merged.meta.includes('120 seeders'), merged.meta.join('|'));
    assert.ok(merged.meta.includes('124 peers'));
    assert.equal(merged.meta.at(-1), 'Jackett (LinuxTracker)');
    // Bidi controls of a source's text are neutralised.
    assert.ok(!/[\u202a-\u202e]/.test(list[0].name));

    assert.deepEqual(await t.page.$$eval('#search-source-errors li', (ls) => ls.map((l) => l.textContent)),
      ['Prowlarr: Invalid API Key (code 100)']);

    await t.page.selectOption('#result-sort', 'date');
    await t.frame();
    assert.equal((await rows(t.page))[0].name, 'debian from the service');
  });

  it('adds by magnet, else by the download link through the program, and shows a failed add', async () => {
    const t = await openPage(context, { answers: { getSettings: settings() } });
    await t.fn('GetAndDrawFeaturedContent');
    const { timestamp: ts } = await search(t, 'x');
    await t.fn('ShowResult', sourceAnswer(ts, 'j1', 'Jackett', [
      { name: 'By magnet', infoHash: HASH, magnet: 'magnet:?xt=urn:btih:' + HASH, link: 'http://127.0.0.1:9117/dl/1', seeders: 2 },
      { name: 'By link', link: 'http://127.0.0.1:9117/dl/2?file=a', keyParam: 'jackett_apikey', seeders: 1 }
    ]));
    await t.frame();
    const buttons = await t.page.$$('#result-list .add-result');
    await buttons[0].click();
    await buttons[1].click();
    await t.frame();
    assert.deepEqual((await t.calls('AddTorrent')).map((c) => JSON.parse(c.args[0])),
      [{ url: 'magnet:?xt=urn:btih:' + HASH, category: 'search' }]);
    assert.deepEqual((await t.calls('AddSearchResult')).map((c) => JSON.parse(c.args[0])),
      [{ name: 'By link', source: 'j1', link: 'http://127.0.0.1:9117/dl/2?file=a', keyParam: 'jackett_apikey' }]);

    await t.fn('ShowResult', JSON.stringify({ addFailed: { name: 'By link', reason: 'the server answered 404' } }));
    await t.page.waitForFunction(() => document.body.textContent.includes('the server answered 404'));
  });

  it('searches with only sources set up, and says so when every one fails', async () => {
    const t = await openPage(context, { answers: { getSettings: settings({ searchServiceHost: '' }) } });
    await t.fn('GetAndDrawFeaturedContent');
    await t.fn('ShowFindTab');
    assert.equal(await t.page.textContent('#find-empty-title'), 'Find Torrents');
    const { timestamp: ts } = await search(t, 'x');
    await t.fn('ShowResult', sourceFailure(ts, 'j1', 'Jackett', 'no answer in time'));
    await t.fn('ShowResult', sourceFailure(ts, 'p2', 'Prowlarr', 'too many redirects'));
    await t.page.waitForFunction(() => document.getElementById('find-empty-title').textContent === 'Search Failed', null, { timeout: 15000 });
    assert.equal((await t.page.$$('#search-source-errors li')).length, 2);
  });
});

describe('Torznab sources in the Settings tab', () => {
  let context;
  before(async () => { context = await launch(); });
  after(async () => { await context.close(); });

  async function openSettings(extra) {
    const t = await openPage(context, { answers: { getSettings: settings(extra) } });
    await t.fn('GetAndDrawFeaturedContent');
    await t.fn('ShowSettingsTab');
    await t.frame();
    return t;
  }
  const saved = async (t) => (await t.calls('saveSettings')).map((c) => JSON.parse(c.args[0]).searchSources).filter(Boolean);

  it('lists the sources with whether a key is set', async () => {
    const t = await openSettings();
    const texts = await t.page.$$eval('#set-sources .source-row', (rs) => rs.map((r) => r.textContent));
    assert.equal(texts.length, 3);
    assert.match(texts[0], /Jackett.*API key set/);
    assert.match(texts[2], /Old.*No API key/);
    assert.deepEqual(await t.page.$$eval('#set-sources .source-enabled', (is) => is.map((i) => i.checked)), [true, true, false]);
  });

  it('adds, edits without resending the key, enables and removes', async () => {
    const t = await openSettings();
    await t.page.click('#source-add');
    await t.page.fill('#source-name', 'Local');
    await t.page.fill('#source-url', 'ftp://x/api');
    await t.page.click('#source-save');
    assert.match(await t.page.textContent('#source-form-error'), /http or https/);
    await t.page.fill('#source-url', 'http://127.0.0.1:8080/api');
    await t.page.fill('#source-key', 'NEWKEY');
    await t.page.click('#source-save');
    await t.page.waitForFunction(() => window.__stub.calls.some((c) => c.name === 'saveSettings'));
    let lists = await saved(t);
    assert.equal(lists.length, 1);
    assert.deepEqual(lists[0].at(-1), { name: 'Local', url: 'http://127.0.0.1:8080/api', enabled: true, apiKey: 'NEWKEY' });
    // The others go back without their keys: the program keeps those.
    assert.deepEqual(lists[0][0], { id: 'j1', name: 'Jackett', url: SOURCES[0].url, enabled: true });

    await t.clearCalls();
    const edit = await t.page.$$('#set-sources .source-row button:text("Edit…")');
    await edit[1].click();
    assert.equal(await t.page.inputValue('#source-key'), '');
    assert.equal(await t.page.getAttribute('#source-key', 'placeholder'), 'Unchanged');
    await t.page.fill('#source-name', 'Prowlarr 2');
    await t.page.click('#source-save');
    await t.page.waitForFunction(() => window.__stub.calls.some((c) => c.name === 'saveSettings'));
    lists = await saved(t);
    assert.deepEqual(lists[0][1], { id: 'p2', name: 'Prowlarr 2', url: SOURCES[1].url, enabled: true });

    await t.clearCalls();
    await t.page.click('#source-2-on');
    await t.page.waitForFunction(() => window.__stub.calls.some((c) => c.name === 'saveSettings'));
    assert.equal((await saved(t))[0][2].enabled, true);

    await t.clearCalls();
    const remove = await t.page.$$('#set-sources .source-row button:text("Remove")');
    await remove[0].click();
    await t.page.waitForFunction(() => window.__stub.calls.some((c) => c.name === 'saveSettings'));
    assert.deepEqual((await saved(t))[0].map((s) => s.id), ['p2', 'o3']);
  });

  it('tests a source and shows its categories or the reason', async () => {
    const t = await openSettings();
    const test = await t.page.$$('#set-sources .source-row button:text("Test")');
    await test[0].click();
    await test[1].click();
    const calls = (await t.calls('TestSearchSource')).map((c) => JSON.parse(c.args[0]));
    assert.deepEqual(calls.map((c) => [c.id, c.url, 'apiKey' in c]), [['j1', SOURCES[0].url, false], ['p2', SOURCES[1].url, false]]);
    await t.fn('ShowResult', JSON.stringify({ sourceTest: { token: calls[0].token, ok: true, title: 'Jackett', categories: ['Movies', 'TV'] } }));
    await t.fn('ShowResult', JSON.stringify({ sourceTest: { token: calls[1].token, ok: false, error: 'Invalid API Key (code 100)' } }));
    assert.equal(await t.page.textContent('#source-0-status'), 'It works: Jackett. Categories: Movies, TV.');
    assert.equal(await t.page.textContent('#source-1-status'), 'It failed: Invalid API Key (code 100).');

    // In the form, a typed key is tested, never shown again.
    await t.page.click('#source-add');
    await t.page.fill('#source-url', 'http://127.0.0.1:9/api');
    await t.page.fill('#source-key', 'TYPED');
    await t.page.click('#source-test');
    const last = JSON.parse((await t.calls('TestSearchSource')).at(-1).args[0]);
    assert.equal(last.apiKey, 'TYPED');
  });
});
