// The Play tab: play items added, moved, deleted and cleared; one item per
// file; playing and refreshing send their commands.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, playItem, THUMB } from './helpers.mjs';

async function cards(page) {
  return page.$$eval('#play-grid > .play-item:not([hidden]) .play-card', (list) => list.map((c) => {
    const img = c.querySelector('.thumb img');
    return {
      name: c.querySelector('.play-name').textContent,
      sub: c.querySelector('.play-sub').textContent,
      duration: c.querySelector('.play-duration').hidden ? '' : c.querySelector('.play-duration').textContent,
      file: c.title,
      thumb: img ? img.getAttribute('src') : null,
      thumbShown: img ? img.complete && img.naturalWidth > 0 : false
    };
  }));
}

const DIR = '/home/ada/Downloads/FennTorrents/';

describe('Play tab', () => {
  let context;
  before(async () => { context = await launch(); });
  after(async () => { await context.close(); });

  const ITEMS = [
    { title: 'a video with a thumbnail and a text length', rec: playItem(), expect: { name: 'A Film', sub: 'Video · MKV · 734 MB', duration: '1:30:05', thumb: THUMB } },
    {
      title: 'an audio file with a number length',
      rec: playItem({ file: DIR + 'Album/01 Song.MP3', type: 'audio', extension: 'MP3', size: 4200000, name: 'Song', length: 187 }),
      expect: { name: 'Song', sub: 'Audio · MP3 · 4.2 MB', duration: '3:07', thumb: THUMB }
    },
    {
      title: 'a base record without name, length or thumbnail',
      rec: { file: DIR + 'clip.webm', type: 'video', extension: 'webm', size: 1000, created: 1 },
      expect: { name: 'clip.webm', sub: 'Video · WEBM · 1.0 kB', duration: '', thumb: null }
    },
    {
      title: 'a thumbnail that is not an embedded picture',
      rec: playItem({ thumbnail: 'http://example.org/x.png' }),
      expect: { name: 'A Film', sub: 'Video · MKV · 734 MB', duration: '1:30:05', thumb: null }
    }
  ];
  for (const c of ITEMS) {
    it('shows ' + c.title, async () => {
      const t = await openPage(context);
      await t.fn('ShowPlayTab');
      await t.fn('PlayItemAdded', JSON.stringify(c.rec));
      const [card] = await cards(t.page);
      assert.equal(card.name, c.expect.name);
      assert.equal(card.sub, c.expect.sub);
      assert.equal(card.duration, c.expect.duration);
      assert.equal(card.file, c.rec.file);
      assert.equal(card.thumb, c.expect.thumb);
      if (c.expect.thumb) {
        await t.page.waitForFunction(() => document.querySelector('.thumb img').complete);
        assert.equal((await cards(t.page))[0].thumbShown, true, 'the picture decodes');
      }
    });
  }

  it('keeps one item per file, and follows deletes, moves and clears', async () => {
    const t = await openPage(context);
    await t.fn('ShowPlayTab');
    const a = playItem({ file: DIR + '.incomplete/a.mkv', name: 'Alpha' });
    const b = playItem({ file: DIR + 'b.mp3', type: 'audio', name: 'Bravo', length: 60 });
    await t.fn('PlayItemAdded', JSON.stringify(a));
    await t.fn('PlayItemAdded', JSON.stringify(b));
    await t.fn('PlayItemAdded', JSON.stringify(Object.assign({}, a, { name: 'Alpha (tagged)' })));
    assert.deepEqual((await cards(t.page)).map((c) => c.name), ['Alpha (tagged)', 'Bravo']);

    await t.fn('PlayItemMoved', JSON.stringify([{ file: DIR + '.incomplete/a.mkv', newFile: DIR + 'a.mkv' }, { file: DIR + 'unknown', newFile: DIR + 'x' }]));
    assert.deepEqual((await cards(t.page)).map((c) => c.file), [DIR + 'a.mkv', DIR + 'b.mp3']);
    // A file added again under its new path stays one item.
    await t.fn('PlayItemAdded', JSON.stringify(Object.assign({}, a, { file: DIR + 'a.mkv' })));
    assert.equal((await cards(t.page)).length, 2);

    await t.fn('PlayItemDeleted', JSON.stringify({ file: DIR + 'b.mp3' }));
    await t.fn('PlayItemDeleted', JSON.stringify({ file: DIR + 'never-there.mp3' }));
    assert.deepEqual((await cards(t.page)).map((c) => c.name), ['Alpha']);

    await t.fn('ClearPlayList');
    assert.deepEqual(await cards(t.page), []);
    assert.equal(await t.page.isVisible('#play-empty'), true);
  });

  it('filters by kind and name, and sorts', async () => {
    const t = await openPage(context);
    await t.fn('ShowPlayTab');
    await t.fn('PlayItemAdded', JSON.stringify(playItem({ file: DIR + '1.mkv', name: 'Zulu film', created: 3, length: '100' })));
    await t.fn('PlayItemAdded', JSON.stringify(playItem({ file: DIR + '2.mp3', type: 'audio', name: 'Mike song', created: 1, length: 300 })));
    await t.fn('PlayItemAdded', JSON.stringify(playItem({ file: DIR + '3.mp3', type: 'audio', name: 'Alpha song', created: 2, length: 200 })));
    const names = async () => (await cards(t.page)).map((c) => c.name);
    assert.deepEqual(await names(), ['Alpha song', 'Mike song', 'Zulu film']);
    const CASES = [
      [async () => t.page.selectOption('#play-sort', 'newest'), ['Zulu film', 'Alpha song', 'Mike song']],
      [async () => t.page.selectOption('#play-sort', 'length'), ['Mike song', 'Alpha song', 'Zulu film']],
      [async () => t.page.click('#play-kind [data-kind="audio"]'), ['Mike song', 'Alpha song']],
      [async () => t.page.fill('#play-filter', 'alpha'), ['Alpha song']],
      [async () => t.page.click('#play-kind [data-kind="video"]'), []],
      [async () => t.page.fill('#play-filter', ''), ['Zulu film']]
    ];
    for (const [act, expected] of CASES) {
      await act();
      await t.frame();
      assert.deepEqual(await names(), expected);
    }
    assert.equal(await t.page.isVisible('#play-nomatch'), false);
  });

  it('plays an item with OpenFileDefault and refreshes with RefreshPlayItemsList', async () => {
    const t = await openPage(context);
    await t.fn('ShowPlayTab');
    await t.fn('PlayItemAdded', JSON.stringify(playItem()));
    await t.clearCalls();
    await t.page.click('.play-card');
    await t.page.click('#play-refresh');
    await t.frame();
    assert.deepEqual(await t.calls(), [
      { name: 'OpenFileDefault', args: [playItem().file] },
      { name: 'RefreshPlayItemsList', args: [] }
    ]);
  });

  it('shows markup in names and paths as text', async () => {
    const t = await openPage(context);
    await t.fn('ShowPlayTab');
    const evil = '<img src=x onerror=alert(1)>';
    await t.fn('PlayItemAdded', JSON.stringify(playItem({ file: DIR + evil + '.mkv', name: evil, extension: '<i>x</i>' })));
    const [card] = await cards(t.page);
    assert.equal(card.name, evil);
    assert.equal(card.file, DIR + evil + '.mkv');
    assert.equal(await t.page.$$eval('#play-grid img:not(.thumb img), #play-grid i', (n) => n.length), 0);
  });
});
