// The sixteen functions the native side calls: all defined, none ever throws
// on odd input, early calls are kept, and page errors reach logJsError.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, PAGE_FUNCTIONS, status, update, hashOf, playItem } from './helpers.mjs';

// Arguments that a careless or hostile caller might pass.
const ODD_ARGUMENTS = [
  { title: 'no argument', none: true },
  { title: 'empty text', value: '' },
  { title: 'not JSON', value: '{"unclosed": ' },
  { title: 'JSON null', value: 'null' },
  { title: 'a JSON number', value: '42' },
  { title: 'a JSON string', value: '"text"' },
  { title: 'an empty array', value: '[]' },
  { title: 'an array of junk', value: '[null, 1, "a", [], {"hash": {}}]' },
  { title: 'an object of wrong types', value: JSON.stringify({ hash: 5, id: [], name: {}, percent: 'lots', timestamp: {}, searchResults: { results: 5 }, file: 7, ret: 'success', value: 9, totalDownloadSpeed: 'x', newFile: null }) },
  { title: 'a record with a prototype key', value: '{"__proto__": {"polluted": true}, "file": "/a", "hash": "constructor"}' },
  { title: 'a script object', object: { hash: 'x' } },
  { title: 'a number', object: 12345 },
  { title: 'huge text', value: 'x'.repeat(200000) }
];

describe('Page functions', () => {
  let context;
  before(async () => { context = await launch(); });
  after(async () => { await context.close(); });

  it('are all defined as global functions', async () => {
    const t = await openPage(context);
    const types = await t.page.evaluate((names) => names.map((n) => typeof window[n]), PAGE_FUNCTIONS);
    assert.deepEqual(types, PAGE_FUNCTIONS.map(() => 'function'));
  });

  it('never throw on odd input, and the page still works afterwards', async () => {
    const t = await openPage(context);
    const thrown = await t.page.evaluate(([names, cases]) => {
      const out = [];
      for (const name of names) {
        for (const c of cases) {
          try {
            if (c.none) window[name]();
            else window[name]('object' in c ? c.object : c.value);
          } catch (err) {
            out.push(name + ' with ' + c.title + ': ' + err);
          }
        }
      }
      return out;
    }, [PAGE_FUNCTIONS, ODD_ARGUMENTS]);
    assert.deepEqual(thrown, []);
    await t.frame();
    await t.frame();
    assert.deepEqual(t.errors, []);
    assert.deepEqual(await t.calls('logJsError'), [], 'no page error was reported');
    assert.equal(await t.page.evaluate(() => ({}).polluted), undefined);

    await t.fn('ShowDownloadTab');
    await t.fn('UpdateDownloads', update(status({ hash: hashOf(3), name: 'Still fine' })));
    assert.ok((await t.page.$$eval('.dl-name', (n) => n.map((x) => x.textContent))).includes('Still fine'));
  });

  it('keep calls made while the page is still loading', async () => {
    const t = await openPage(context, {
      beforeLoad: {
        // Runs as soon as the document is parsed, before the deferred page
        // scripts: only the first script has run by then.
        fn: ([rec, item]) => {
          document.addEventListener('readystatechange', () => {
            if (document.readyState !== 'interactive') return;
            window.__earlyReady = !!(window.TF && window.TF.downloads);
            window.UpdateDownloads(rec);
            window.PlayItemAdded(item);
            window.ShowPlayTab();
          });
        },
        arg: [update(status({ hash: hashOf(8), name: 'Early bird' })), JSON.stringify(playItem({ name: 'Early song' }))]
      }
    });
    await t.frame();
    assert.equal(await t.page.evaluate(() => window.__earlyReady), false, 'the calls came before the page was ready');
    assert.equal(await t.page.getAttribute('#tab-play', 'aria-selected'), 'true');
    assert.deepEqual(await t.page.$$eval('.play-name', (n) => n.map((x) => x.textContent)), ['Early song']);
    await t.fn('ShowDownloadTab');
    await t.frame();
    assert.deepEqual(await t.page.$$eval('.dl-row:not([hidden]) .dl-name', (n) => n.map((x) => x.textContent)), ['Early bird']);
  });

  const FAULTS = [
    {
      title: 'a fault inside a page function',
      run: () => {
        const original = document.getElementById;
        document.getElementById = () => { throw new Error('broken lookup'); };
        try {
          window.ShowTotalSpeeds('{"totalDownloadSpeed": 1, "totalUploadSpeed": 1}');
        } finally {
          document.getElementById = original;
        }
      },
      expect: /ShowTotalSpeeds.*broken lookup/s
    },
    { title: 'an uncaught error', run: () => { setTimeout(() => { throw new Error('stray failure'); }); }, expect: /stray failure/ },
    { title: 'an unhandled rejection', run: () => { Promise.reject(new Error('lost promise')); }, expect: /lost promise/ }
  ];
  for (const c of FAULTS) {
    it('report ' + c.title + ' with logJsError', async () => {
      const t = await openPage(context);
      await t.clearCalls();
      await t.page.evaluate(c.run);
      await t.page.waitForFunction(() => window.__stub.calls.some((x) => x.name === 'logJsError'));
      const [report] = await t.calls('logJsError');
      assert.equal(typeof report.args[0], 'string');
      assert.match(report.args[0], c.expect);
    });
  }

  it('do not flood the log when a fault repeats', async () => {
    const t = await openPage(context);
    await t.clearCalls();
    await t.page.evaluate(() => {
      const original = document.getElementById;
      document.getElementById = () => { throw new Error('again'); };
      try {
        for (let i = 0; i < 500; i++) window.ShowTotalSpeeds('{"totalDownloadSpeed": 1, "totalUploadSpeed": 1}');
      } finally {
        document.getElementById = original;
      }
    });
    const reports = await t.calls('logJsError');
    assert.ok(reports.length > 0 && reports.length <= 30, 'reports: ' + reports.length);
  });
});
