// The Downloads tab: status records in, rows out; the actions and the commands
// they send.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, status, update, hashOf } from './helpers.mjs';

/* What the page shows for each row, top to bottom. */
async function rowsShown(page) {
  return page.$$eval('#dl-list > .dl-row:not([hidden])', (rows) => rows.map((r) => {
    const text = (sel) => {
      const n = r.querySelector(sel);
      return n && !n.hidden ? n.textContent : '';
    };
    return {
      name: text('.dl-name'),
      state: r.dataset.state,
      stateText: text('.dl-state'),
      percent: r.querySelector('[role="progressbar"]').getAttribute('aria-valuenow'),
      pct: text('.dl-pct'),
      size: text('.dl-size'),
      down: text('.dl-down'),
      up: text('.dl-up'),
      eta: text('.dl-eta'),
      peers: text('.dl-peers'),
      ratio: text('.dl-ratio'),
      error: text('.dl-error-text'),
      pauseLabel: r.querySelector('[data-action="toggle"]').getAttribute('aria-label')
    };
  }));
}

describe('Downloads tab', () => {
  let context;
  before(async () => { context = await launch(); });
  after(async () => { await context.close(); });

  it('shows every field of a status record', async () => {
    const t = await openPage(context);
    await t.fn('UpdateDownloads', update(status()));
    const [row] = await rowsShown(t.page);
    assert.deepEqual(row, {
      name: 'Example',
      state: 'active',
      stateText: 'Downloading',
      percent: '40',
      pct: '40%',
      size: '600 MB of 1.5 GB',
      down: '↓ 1.3 MB/s',
      up: '↑ 32.0 kB/s',
      eta: '2m 5s left',
      peers: '12 peers (5 seeders)',
      ratio: 'Ratio 0.12',
      error: '',
      pauseLabel: 'Pause'
    });
    assert.equal(await t.page.locator('#dl-empty').isHidden(), true);
    assert.deepEqual(t.errors, []);
  });

  const STATES = [
    { title: 'paused', rec: { paused: true }, state: 'paused', stateText: 'Paused', pauseLabel: 'Resume', eta: '' },
    { title: 'completed and seeding', rec: { completed: true, percent: 100, eta: '-', downSpeed: 0 }, state: 'seeding', stateText: 'Seeding', size: '1.5 GB', eta: '' },
    { title: 'completed and paused', rec: { completed: true, paused: true, percent: 100, eta: '-' }, state: 'paused', stateText: 'Completed, paused', pauseLabel: 'Resume' },
    { title: 'with an error', rec: { error: 'tracker: connection refused', downSpeed: 0, upSpeed: 0 }, state: 'error', stateText: 'Error', error: 'tracker: connection refused' },
    { title: 'stopped for the VPN', rec: { paused: true, error: 'Stopped due to VPN setting' }, state: 'error', stateText: 'Stopped', error: 'Stopped due to VPN setting' },
    {
      title: 'waiting for metadata',
      rec: { name: 'Retrieving metadata ...', file: '', percent: 0, size: 0, eta: '∞', downSpeed: 0, peers: 0, seeders: 0, leechers: 0, url: 'magnet:?xt=urn:btih:' + 'b'.repeat(40) + '&dn=Big%20Buck%20Bunny' },
      state: 'metadata', stateText: 'Retrieving metadata…', name: 'Big Buck Bunny', size: '', eta: ''
    },
    { title: 'with no peers yet', rec: { peers: 0, seeders: 0, leechers: 0, downSpeed: 0, eta: '∞' }, state: 'active', stateText: 'Waiting for peers', peers: '0 peers', eta: '' }
  ];
  for (const c of STATES) {
    it('shows a download ' + c.title, async () => {
      const t = await openPage(context);
      await t.fn('UpdateDownloads', update(status(c.rec)));
      const [row] = await rowsShown(t.page);
      assert.equal(row.state, c.state);
      assert.equal(row.stateText, c.stateText);
      for (const key of ['name', 'size', 'eta', 'error', 'pauseLabel', 'peers']) {
        if (key in c) assert.equal(row[key], c[key], key);
      }
    });
  }

  it('updates rows in place and keys them by hash, else by id', async () => {
    const t = await openPage(context);
    await t.fn('UpdateDownloads', update(status({ hash: hashOf(1), id: '1', percent: 10 })));
    const first = await t.page.$('#dl-list > .dl-row');
    await t.fn('UpdateDownloads', update(status({ hash: hashOf(1), id: '1', percent: 75, name: 'Renamed' })));
    assert.equal(await t.page.$$eval('#dl-list > .dl-row', (r) => r.length), 1);
    assert.equal(await first.evaluate((n) => n.isConnected), true, 'the same element is kept');
    assert.equal(await first.evaluate((n) => n.querySelector('[role="progressbar"]').getAttribute('aria-valuenow')), '75');
    assert.equal(await first.evaluate((n) => n.querySelector('.dl-name').textContent), 'Renamed');

    // A record without a hash is known by its id, and keeps its row when the hash arrives.
    await t.fn('UpdateDownloads', update(status({ hash: '', id: '9', name: 'No hash yet' })));
    assert.equal(await t.page.$$eval('#dl-list > .dl-row', (r) => r.length), 2);
    await t.fn('UpdateDownloads', update(status({ hash: hashOf(9), id: '9', name: 'Has a hash' })));
    const names = (await rowsShown(t.page)).map((r) => r.name).sort();
    assert.deepEqual(names, ['Has a hash', 'Renamed']);
  });

  const REMOVALS = [
    { title: 'by hash', key: hashOf(2) },
    { title: 'by session id', key: '2' }
  ];
  for (const c of REMOVALS) {
    it('removes a row on RemoveDownload ' + c.title, async () => {
      const t = await openPage(context);
      await t.fn('UpdateDownloads', update(status({ hash: hashOf(1), id: '1', name: 'Stays' })));
      await t.fn('UpdateDownloads', update(status({ hash: hashOf(2), id: '2', name: 'Goes' })));
      await t.fn('RemoveDownload', JSON.stringify([c.key]));
      assert.deepEqual((await rowsShown(t.page)).map((r) => r.name), ['Stays']);
      await t.fn('RemoveDownload', JSON.stringify([hashOf(1)]));
      assert.equal(await t.page.locator('#dl-empty').isVisible(), true, 'empty state is back');
    });
  }

  it('shows the total speeds', async () => {
    const t = await openPage(context);
    await t.fn('ShowTotalSpeeds', JSON.stringify({ totalDownloadSpeed: 2500000, totalUploadSpeed: 640 }));
    assert.equal(await t.page.textContent('#total-down'), '2.5 MB/s');
    assert.equal(await t.page.textContent('#total-up'), '640 B/s');
    await t.fn('ShowTotalSpeeds', JSON.stringify({ totalDownloadSpeed: 0, totalUploadSpeed: 0 }));
    assert.equal(await t.page.textContent('#total-down'), '0 B/s');
  });

  const ACTIONS = [
    { title: 'pause sends StopTorrent', rec: {}, action: 'toggle', expect: { name: 'StopTorrent', args: [hashOf(5)] } },
    { title: 'resume sends ResumeTorrent', rec: { paused: true }, action: 'toggle', expect: { name: 'ResumeTorrent', args: [hashOf(5)] } },
    { title: 'open folder sends OpenContainingFolder', rec: {}, action: 'folder', expect: { name: 'OpenContainingFolder', args: [hashOf(5)] } },
    { title: 'remove keeping files', rec: {}, action: 'remove', dialog: { deleteFiles: false, button: '#remove-confirm' }, expect: { name: 'RemoveTorrent', args: [hashOf(5), false] } },
    { title: 'remove deleting files', rec: {}, action: 'remove', dialog: { deleteFiles: true, button: '#remove-confirm' }, expect: { name: 'RemoveTorrent', args: [hashOf(5), true] } },
    { title: 'remove cancelled', rec: {}, action: 'remove', dialog: { deleteFiles: true, button: '#remove-cancel' }, expect: null }
  ];
  for (const c of ACTIONS) {
    it('row action: ' + c.title, async () => {
      const t = await openPage(context);
      await t.fn('UpdateDownloads', update(status(Object.assign({ hash: hashOf(5), id: '5', name: 'Target' }, c.rec))));
      await t.clearCalls();
      await t.page.click('.dl-row [data-action="' + c.action + '"]');
      if (c.dialog) {
        await t.page.waitForSelector('#remove-dialog[open]');
        assert.equal(await t.page.textContent('#remove-name'), 'Target');
        if (c.dialog.deleteFiles) await t.page.check('#remove-files');
        await t.page.click(c.dialog.button);
        await t.page.waitForSelector('#remove-dialog:not([open])', { state: 'attached' });
      }
      await t.frame();
      const sent = (await t.calls()).filter((x) => x.name !== 'logJsError');
      assert.deepEqual(sent, c.expect ? [c.expect] : []);
      if (c.expect && c.expect.name === 'RemoveTorrent') {
        const [row] = await rowsShown(t.page);
        assert.equal(row.stateText, 'Removing…', 'row waits for RemoveDownload');
      }
    });
  }

  const ADDS = [
    { title: 'a magnet link', text: '  magnet:?xt=urn:btih:' + 'c'.repeat(40) + '&dn=x  ', expect: [{ name: 'AddTorrent', json: { url: 'magnet:?xt=urn:btih:' + 'c'.repeat(40) + '&dn=x', category: 'link' } }] },
    { title: 'a web link', text: 'https://example.org/file.torrent', expect: [{ name: 'AddTorrent', json: { url: 'https://example.org/file.torrent', category: 'link' } }] },
    {
      title: 'two links at once', text: 'magnet:?xt=urn:btih:' + 'd'.repeat(40) + '\nhttp://example.org/a.torrent',
      expect: [{ name: 'AddTorrents', json: [{ url: 'magnet:?xt=urn:btih:' + 'd'.repeat(40), category: 'link' }, { url: 'http://example.org/a.torrent', category: 'link' }] }]
    },
    { title: 'a script link (refused)', text: 'javascript:alert(1)', expect: [], error: true },
    { title: 'a file link (refused)', text: 'file:///etc/passwd', expect: [], error: true },
    { title: 'nothing (refused)', text: '   ', expect: [], error: true }
  ];
  for (const c of ADDS) {
    it('add field: ' + c.title, async () => {
      const t = await openPage(context);
      await t.clearCalls();
      await t.page.fill('#add-link-input', c.text);
      await t.page.click('#add-link-button');
      await t.frame();
      const sent = (await t.calls()).map((x) => ({ name: x.name, json: JSON.parse(x.args[0]) }));
      assert.deepEqual(sent, c.expect);
      const message = await t.page.getAttribute('#add-link-message', 'class');
      assert.equal(message.includes('error'), !!c.error);
      assert.equal(await t.page.inputValue('#add-link-input') === '', !c.error, 'field cleared only on success');
    });
  }

  it('add field: a link already in the list shows that download', async () => {
    const t = await openPage(context, { answers: { AddTorrent: 'listed:' + hashOf(3) } });
    for (let n = 1; n <= 40; n++) {
      await t.fn('UpdateDownloads', update(status({ hash: hashOf(n), id: String(n), name: 'row ' + n, paused: n === 3 })));
    }
    // The download is filtered out and far below the rows in view.
    await t.page.click('#dl-filter [data-filter="active"]');
    await t.frame();
    await t.page.fill('#add-link-input', 'magnet:?xt=urn:btih:' + hashOf(3));
    await t.page.click('#add-link-button');
    await t.frame();
    assert.equal(await t.page.textContent('#add-link-message'), 'Already in the list.');
    assert.equal(await t.page.getAttribute('#add-link-message', 'class'), 'form-message');
    assert.equal(await t.page.inputValue('#add-link-input'), '');
    assert.equal(await t.page.getAttribute('#dl-filter [data-filter="all"]', 'aria-checked'), 'true');
    const marked = t.page.locator('#dl-list > .dl-row.highlight');
    assert.equal(await marked.count(), 1);
    assert.equal(await marked.locator('.dl-name').textContent(), 'row 3');
    assert.equal(await marked.isVisible(), true);
    const inView = await marked.evaluate((row) => {
      const r = row.getBoundingClientRect();
      const p = document.getElementById('panel-downloads').getBoundingClientRect();
      const middle = (r.top + r.bottom) / 2;
      return middle > p.top && middle < p.bottom;
    });
    assert.equal(inView, true, 'scrolled to the row');
    // Nothing marks the row as failed.
    assert.equal(await marked.getAttribute('data-state'), 'paused');
    assert.deepEqual(t.errors, []);
  });

  it('sorts by the time each download was added, not by arrival', async () => {
    const t = await openPage(context);
    const added = [['second', 2000], ['first', 1000], ['third', 3000]];
    for (const [name, time] of added) {
      await t.fn('UpdateDownloads', update(status({ hash: name.padEnd(40, '0'), id: name, name, added: 1700000000000 + time })));
    }
    const names = async () => (await rowsShown(t.page)).map((r) => r.name);
    assert.deepEqual(await names(), ['third', 'second', 'first'], 'newest first');
    await t.page.click('#dl-sort-dir');
    await t.frame();
    assert.deepEqual(await names(), ['first', 'second', 'third']);
  });

  const BUTTONS = [
    { selector: '#btn-links-panel', command: 'ShowTorrentLinksPanel' },
    { selector: '#btn-add-files', command: 'AddTorrentsFromLocalFiles' },
    { selector: '#empty-add-files', command: 'AddTorrentsFromLocalFiles' }
  ];
  for (const c of BUTTONS) {
    it('button ' + c.selector + ' sends ' + c.command, async () => {
      const t = await openPage(context);
      // The empty list's own button shows once the list is known.
      await t.fn('GetAndDrawFeaturedContent');
      await t.fn('ShowTotalSpeeds', '{}');
      await t.fn('ShowTotalSpeeds', '{}');
      await t.clearCalls();
      await t.page.click(c.selector);
      await t.frame();
      assert.deepEqual((await t.calls()).map((x) => x.name), [c.command]);
    });
  }

  it('sorts and filters by state', async () => {
    const t = await openPage(context);
    const recs = [
      status({ hash: hashOf(1), id: '1', name: 'bravo', percent: 50, downSpeed: 100 }),
      status({ hash: hashOf(2), id: '2', name: 'Alpha', percent: 100, completed: true, eta: '-' }),
      status({ hash: hashOf(3), id: '3', name: 'charlie', percent: 5, paused: true, downSpeed: 0 }),
      status({ hash: hashOf(4), id: '4', name: 'delta', percent: 20, error: 'disk full' })
    ];
    for (const r of recs) await t.fn('UpdateDownloads', update(r));
    const names = async () => (await rowsShown(t.page)).map((r) => r.name);
    assert.deepEqual(await names(), ['delta', 'charlie', 'Alpha', 'bravo'], 'newest first by default');

    await t.page.selectOption('#dl-sort', 'name');
    await t.frame();
    assert.deepEqual(await names(), ['delta', 'charlie', 'bravo', 'Alpha']);
    await t.page.click('#dl-sort-dir');
    await t.frame();
    assert.deepEqual(await names(), ['Alpha', 'bravo', 'charlie', 'delta']);
    await t.page.selectOption('#dl-sort', 'progress');
    await t.frame();
    assert.deepEqual(await names(), ['charlie', 'delta', 'bravo', 'Alpha']);

    const FILTERS = [['active', ['bravo']], ['completed', ['Alpha']], ['paused', ['charlie']], ['error', ['delta']], ['all', ['charlie', 'delta', 'bravo', 'Alpha']]];
    for (const [filter, expected] of FILTERS) {
      await t.page.click('#dl-filter [data-filter="' + filter + '"]');
      await t.frame();
      assert.deepEqual(await names(), expected, filter);
    }
    const counts = await t.page.$$eval('[data-count]', (n) => Object.fromEntries(n.map((x) => [x.dataset.count, x.textContent])));
    assert.deepEqual(counts, { all: '4', active: '1', completed: '1', paused: '1', error: '1' });
    assert.equal(await t.page.textContent('#tab-downloads-badge'), '1');

    // A row that changes state moves in or out of the current filter.
    await t.page.click('#dl-filter [data-filter="paused"]');
    await t.fn('UpdateDownloads', update(status({ hash: hashOf(1), id: '1', name: 'bravo', paused: true })));
    assert.deepEqual((await names()).sort(), ['bravo', 'charlie']);
  });

  it('shows markup in names as text', async () => {
    const t = await openPage(context);
    let dialogs = 0;
    t.page.on('dialog', (d) => { dialogs++; d.dismiss(); });
    const evil = '<img src=x onerror=alert(1)>';
    await t.fn('UpdateDownloads', update(status({ name: evil, error: '<b>bold</b>' })));
    const [row] = await rowsShown(t.page);
    assert.equal(row.name, evil);
    assert.equal(row.error, '<b>bold</b>');
    assert.equal(await t.page.$$eval('#dl-list img, #dl-list b', (n) => n.length), 0);
    await t.page.click('.dl-row [data-action="remove"]');
    assert.equal(await t.page.textContent('#remove-name'), evil);
    assert.equal(await t.page.$$eval('#remove-dialog img', (n) => n.length), 0);
    await t.page.click('#remove-cancel');
    await t.frame();
    assert.equal(dialogs, 0);
  });

  it('handles a thousand downloads, drawing only the rows in view', async () => {
    const t = await openPage(context);
    const send = (tick) => t.page.evaluate((k) => {
      for (let i = 0; i < 1000; i++) {
        const hash = i.toString(16).padStart(40, '0');
        window.UpdateDownloads(JSON.stringify([{ id: String(i), hash, name: 'Download ' + i, size: 1e9, percent: (i + k) % 100, paused: false, completed: false, downSpeed: 1000 + k, upSpeed: 10, eta: '1m 0s', peers: 3, seeders: 1, leechers: 2, ratio: '0.00', error: '' }]));
      }
    }, tick);
    await send(0);
    await t.frame();
    const drawn = await t.page.$$eval('#dl-list > .dl-row:not([hidden])', (r) => r.map((x) => [x.getAttribute('aria-posinset'), x.getAttribute('aria-setsize')]));
    assert.ok(drawn.length > 5 && drawn.length < 40, 'rows drawn: ' + drawn.length);
    assert.deepEqual(drawn[0], ['1', '1000']);
    assert.equal(await t.page.textContent('[data-count="active"]'), '1000');
    const height = await t.page.$eval('#dl-list', (l) => l.getBoundingClientRect().height);
    assert.ok(height > 1000 * 70, 'the list is as tall as all its rows');

    await send(1);
    await t.page.$eval('#panel-downloads', (p) => { p.scrollTop = p.scrollHeight; });
    await t.frame();
    await t.frame();
    const last = await t.page.$eval('#dl-list > .dl-row[aria-posinset="1000"]', (r) => ({
      name: r.querySelector('.dl-name').textContent,
      percent: r.querySelector('[role="progressbar"]').getAttribute('aria-valuenow')
    }));
    assert.deepEqual(last, { name: 'Download 0', percent: '1' });
    assert.deepEqual(t.errors, []);
  });

  it('moves the keyboard through rows that are not drawn yet', async () => {
    const t = await openPage(context);
    await t.page.evaluate(() => {
      for (let i = 0; i < 300; i++) {
        window.UpdateDownloads(JSON.stringify([{ id: String(i), hash: i.toString(16).padStart(40, '0'), name: 'Download ' + i, size: 1e9, percent: 5, paused: false, completed: false, downSpeed: 1, upSpeed: 1, eta: '1s', peers: 1, seeders: 1, leechers: 0, ratio: '0.00', error: '' }]));
      }
    });
    await t.frame();
    await t.page.focus('#dl-list > .dl-row[aria-posinset="1"]');
    const current = () => t.page.evaluate(() => [document.activeElement.getAttribute('aria-posinset'), document.activeElement.querySelector('.dl-name').textContent]);
    await t.page.keyboard.press('End');
    assert.deepEqual(await current(), ['300', 'Download 0']);
    await t.page.keyboard.press('PageUp');
    const [pos] = await current();
    assert.ok(Number(pos) < 300 && Number(pos) > 280, 'a page up: ' + pos);
    await t.page.keyboard.press('Home');
    assert.deepEqual(await current(), ['1', 'Download 299']);
    await t.clearCalls();
    await t.page.keyboard.press('ArrowDown');
    await t.page.keyboard.press(' ');
    assert.deepEqual(await t.calls(), [{ name: 'StopTorrent', args: [(298).toString(16).padStart(40, '0')] }]);
  });
});
