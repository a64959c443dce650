// The Find tab: searches with timestamps, answers of several shapes merged as
// they arrive, late answers of older searches ignored, adding a result.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, SETTINGS } from './helpers.mjs';

const magnet = (c, name) => 'magnet:?xt=urn:btih:' + c.repeat(40) + (name ? '&dn=' + encodeURIComponent(name) : '');

/* Types a keyword, searches, and returns the timestamp the page sent. */
async function search(t, keyword) {
  await t.fn('ShowFindTab');
  await t.page.fill('#search-input', keyword);
  await t.page.press('#search-input', 'Enter');
  const calls = await t.calls('Search');
  const last = JSON.parse(calls[calls.length - 1].args[0]);
  assert.equal(last.keyword, keyword.trim());
  assert.equal(typeof last.timestamp, 'string');
  return last.timestamp;
}

const answer = (timestamp, searchResults) => JSON.stringify({ timestamp, searchResults });

async function results(page) {
  return page.$$eval('#result-list > .res-row', (rows) => rows.map((r) => ({
    name: r.querySelector('.res-name').textContent,
    meta: Array.from(r.querySelector('.res-meta').children).map((s) => s.textContent)
  })));
}

describe('Find tab', () => {
  let context;
  before(async () => { context = await launch(); });
  after(async () => { await context.close(); });

  it('sends the keyword and a new timestamp for each search', async () => {
    const t = await openPage(context);
    const first = await search(t, '  debian netinst ');
    const second = await search(t, 'debian netinst');
    assert.notEqual(first, second);
    assert.match(first, /^\d+$/);
    assert.equal(await t.page.textContent('#search-status'), 'Searching for “debian netinst”…');
  });

  it('does not search for blanks', async () => {
    const t = await openPage(context);
    await t.fn('ShowFindTab');
    await t.page.fill('#search-input', '   ');
    await t.page.press('#search-input', 'Enter');
    assert.deepEqual(await t.calls('Search'), []);
  });

  const SHAPES = [
    {
      title: 'a plain array',
      answer: [
        { name: 'Debian 12 netinst', size: 658505728, seeders: 120, leechers: 4, magnet: magnet('1') },
        { title: 'Debian 12 DVD', size: '3.7 GB', seeds: '30', peers: '2', link: 'https://example.org/dvd.torrent' }
      ],
      expect: [
        { name: 'Debian 12 netinst', meta: ['659 MB', '120 seeders', '4 leechers'] },
        { name: 'Debian 12 DVD', meta: ['3.7 GB', '30 seeders', '2 leechers'] }
      ]
    },
    {
      title: 'an object with "results"',
      answer: { engine: 'Engine A', results: [{ name: 'Result A', size: 1000, seeders: 1, leechers: 0, magnetLink: magnet('2') }] },
      expect: [{ name: 'Result A', meta: ['1.0 kB', '1 seeder', '0 leechers', 'Engine A'] }]
    },
    {
      title: 'an object with "torrents"',
      answer: { torrents: [{ title: 'Result T', size_bytes: 2000000, seeds: 7, leech: 1, url: magnet('3') }] },
      expect: [{ name: 'Result T', meta: ['2.0 MB', '7 seeders', '1 leecher'] }]
    },
    {
      title: 'an object with "items" and unreadable entries',
      answer: {
        items: [
          null, 42, 'text', {},
          { name: 'No link at all', seeders: 5 },
          { name: 'Script link', magnet: 'javascript:alert(1)' },
          { name: 'Data link', link: 'data:text/html,hi' },
          { magnet: magnet('4', 'Named by its link'), seeders: 'many' },
          { name: 'Good one', torrent: 'http://example.org/good.torrent', seeders: 3 }
        ]
      },
      expect: [
        { name: 'Good one', meta: ['3 seeders'] },
        { name: 'Named by its link', meta: [] }
      ]
    }
  ];
  for (const c of SHAPES) {
    it('reads an answer that is ' + c.title, async () => {
      const t = await openPage(context);
      const ts = await search(t, 'q');
      await t.fn('ShowResult', answer(ts, c.answer));
      assert.deepEqual(await results(t.page), c.expect);
      assert.deepEqual(t.errors, []);
    });
  }

  it('merges answers from several engines as they arrive, sorted by seeders', async () => {
    const t = await openPage(context);
    const ts = await search(t, 'ubuntu');
    await t.fn('ShowResult', answer(ts, [{ name: 'Ubuntu A', seeders: 10, magnet: magnet('a') }]));
    assert.deepEqual((await results(t.page)).map((r) => r.name), ['Ubuntu A']);
    assert.equal(await t.page.textContent('#search-status'), '1 result for “ubuntu”, still searching…');
    await t.fn('ShowResult', answer(ts, { results: [
      { name: 'Ubuntu B', seeders: 50, magnet: magnet('b') },
      { name: 'Ubuntu A again', seeders: 70, magnet: magnet('a', 'dup') }
    ] }));
    const rows = await results(t.page);
    assert.deepEqual(rows.map((r) => r.name), ['Ubuntu A', 'Ubuntu B'], 'the same torrent is listed once');
    assert.equal(rows[0].meta[0], '70 seeders', 'with the better seeder count');

    await t.page.selectOption('#result-sort', 'name');
    await t.frame();
    assert.deepEqual((await results(t.page)).map((r) => r.name), ['Ubuntu A', 'Ubuntu B']);
  });

  it('ignores late answers of an older search', async () => {
    const t = await openPage(context);
    const old = await search(t, 'old');
    const now = await search(t, 'new');
    await t.fn('ShowResult', answer(old, [{ name: 'Old result', seeders: 1, magnet: magnet('e') }]));
    assert.deepEqual(await results(t.page), []);
    await t.fn('ShowResult', answer(now, [{ name: 'New result', seeders: 1, magnet: magnet('f') }]));
    await t.fn('ShowResult', answer(old, [{ name: 'Older still', seeders: 9, magnet: magnet('9') }]));
    assert.deepEqual((await results(t.page)).map((r) => r.name), ['New result']);
  });

  const ENDINGS = [
    { title: 'an empty search says so', answers: [''], title2: 'No Results', status: 'No results for “nothing”.' },
    { title: 'an empty list says so', answers: [{ results: [] }], title2: 'No Results', status: 'No results for “nothing”.' },
    { title: 'a failed engine says so', answers: [{}], title2: 'Search Failed', status: 'Search for “nothing” failed.' }
  ];
  for (const c of ENDINGS) {
    it(c.title, async () => {
      const t = await openPage(context);
      await t.page.clock.install();
      const ts = await search(t, 'nothing');
      for (const a of c.answers) await t.fn('ShowResult', answer(ts, a));
      await t.page.clock.runFor(10000);
      await t.frame();
      assert.equal(await t.page.textContent('#find-empty-title'), c.title2);
      assert.equal(await t.page.textContent('#search-status'), c.status);
      assert.equal(await t.page.isVisible('#find-empty'), true);
    });
  }

  it('says so when no answer comes at all', async () => {
    const t = await openPage(context);
    await t.page.clock.install();
    await search(t, 'silence');
    await t.page.clock.runFor(60000);
    await t.frame();
    assert.equal(await t.page.textContent('#find-empty-title'), 'Search Failed');
  });

  it('adds a result with its link', async () => {
    const t = await openPage(context);
    const ts = await search(t, 'film');
    await t.fn('ShowResult', answer(ts, [{ name: 'Film', seeders: 3, magnet: magnet('7', 'Film') }]));
    await t.clearCalls();
    await t.page.click('.res-row .add-result');
    await t.frame();
    const calls = await t.calls();
    assert.deepEqual(calls.map((c) => c.name), ['AddTorrent']);
    assert.deepEqual(JSON.parse(calls[0].args[0]), { url: magnet('7', 'Film'), category: 'search' });
    assert.equal(await t.page.textContent('.res-row .add-result .label'), 'Added');
    assert.equal(await t.page.getAttribute('.res-row .add-result', 'aria-disabled'), 'true');
    await t.page.click('.res-row .add-result', { force: true });
    await t.frame();
    assert.equal((await t.calls('AddTorrent')).length, 1, 'added only once');
  });

  it('says so when the result is already in the list', async () => {
    const t = await openPage(context, { answers: { AddTorrent: 'listed:' + '7'.repeat(40) } });
    const ts = await search(t, 'film');
    await t.fn('ShowResult', answer(ts, [{ name: 'Film', seeders: 3, magnet: magnet('7', 'Film') }]));
    await t.page.click('.res-row .add-result');
    await t.frame();
    assert.equal(await t.page.textContent('#toast'), '“\u2068Film\u2069” is already in the list.');
    assert.equal(await t.page.textContent('.res-row .add-result .label'), 'In List');
  });

  it('shows markup in results as text', async () => {
    const t = await openPage(context);
    let dialogs = 0;
    t.page.on('dialog', (d) => { dialogs++; d.dismiss(); });
    const ts = await search(t, 'x');
    const evil = '<img src=x onerror=alert(1)>';
    await t.fn('ShowResult', answer(ts, [{ name: evil, size: '<b>1</b>', engine: '<script>alert(2)</script>', magnet: magnet('8') }]));
    const [row] = await results(t.page);
    assert.equal(row.name, evil);
    assert.deepEqual(row.meta, ['<b>1</b>', '<script>alert(2)</script>']);
    assert.equal(await t.page.$$eval('#result-list img, #result-list b, #result-list script', (n) => n.length), 0);
    assert.equal(dialogs, 0);
  });

  it('without a search service, says so and leads to the setting instead of searching', async () => {
    const t = await openPage(context, { answers: { getSettings: JSON.stringify(Object.assign({}, SETTINGS, { searchServiceHost: '' })) } });
    await t.fn('GetAndDrawFeaturedContent');
    await t.fn('ShowFindTab');
    await t.page.waitForSelector('#find-setup:not([hidden])');
    assert.equal(await t.page.textContent('#find-empty-title'), 'No Search Service');
    assert.match(await t.page.textContent('#find-empty-text'), /No search service is set up/);
    await t.page.fill('#search-input', 'debian');
    await t.page.press('#search-input', 'Enter');
    await t.frame();
    assert.deepEqual(await t.calls('Search'), []);
    assert.equal(await t.page.textContent('#search-status'), 'No search service is set up.');
    assert.equal(await t.page.isVisible('#find-setup'), true);

    await t.page.click('#find-setup');
    assert.equal(await t.page.getAttribute('#tab-settings', 'aria-selected'), 'true');
    assert.equal(await t.page.evaluate(() => document.activeElement.id), 'set-search-host');

    // Once one is set, searching works.
    await t.page.fill('#set-search-host', 'search.example.org:8080');
    await t.page.press('#set-search-host', 'Enter');
    await t.setAnswer('getSettings', JSON.stringify(Object.assign({}, SETTINGS, { searchServiceHost: 'search.example.org:8080' })));
    await t.page.waitForFunction(() => window.__stub.calls.some((c) => c.name === 'saveSettings'));
    await t.fn('ShowFindTab');
    await t.frame();
    assert.equal(await t.page.textContent('#find-empty-title'), 'Find Torrents');
    assert.equal(await t.page.isVisible('#find-setup'), false);
    await search(t, 'debian');
  });

  it('tells the user when the search service does not answer', async () => {
    const t = await openPage(context);
    await t.fn('GetAndDrawFeaturedContent');
    const ts = await search(t, 'debian');
    await t.fn('ShowResult', JSON.stringify({ timestamp: ts, searchResults: '', searchError: 'unreachable' }));
    await t.frame();
    assert.equal(await t.page.textContent('#find-empty-title'), 'Search Failed');
    assert.equal(await t.page.textContent('#find-empty-text'),
      'The search service at \u2068search.example.org\u2069 did not answer. Check its address in Settings and your connection, then try again.');
    assert.equal(await t.page.textContent('#search-status'), 'Search for “debian” failed: the search service did not answer.');
    assert.equal(await t.page.isVisible('#find-setup'), true);

    // A search whose service answers with nothing found says just that.
    const ts2 = await search(t, 'nothing');
    await t.fn('ShowResult', answer(ts2, ''));
    await t.page.waitForFunction(() => document.getElementById('find-empty-title').textContent === 'No Results', null, { timeout: 15000 });
    assert.equal(await t.page.isVisible('#find-setup'), false);
  });
});
