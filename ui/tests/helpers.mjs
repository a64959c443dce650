// Shared set-up for the page tests: a headless Chromium, the page loaded from
// its file, and a stand-in for the native bridge object that records every
// command and answers with scripted values.
import { chromium } from 'playwright-core';
import { fileURLToPath, pathToFileURL } from 'node:url';
import path from 'node:path';
import fs from 'node:fs';
import os from 'node:os';
import zlib from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, '..');
export const pageUrl = pathToFileURL(path.join(uiDir, 'main.html')).href;
export const artifactsDir = path.join(here, 'artifacts');

export const COMMANDS = [
  'log', 'bringMainWindowToFront', 'changeIcon', 'logJsError', 'javaScriptErrorOccurred', 'SetTitle',
  'OpenContainingFolder', 'OpenFileDefault', 'getSettings', 'saveSettings', 'Search', 'AddTorrent',
  'AddTorrents', 'StopTorrent', 'ResumeTorrent', 'RemoveTorrent', 'PauseSession', 'SetDefaultApp',
  'ShouldSetDefaultApp', 'IsDefaultApp', 'SetStartupApp', 'IsStartupApp', 'SetDownloadFolder',
  'GetDefaultDownloadFolder', 'ShowMainWindow', 'GetCurrentVersion', 'DownloadAndInstall',
  'RefreshPlayItemsList', 'AddTorrentsFromLocalFiles', 'ShowTorrentLinksPanel', 'CheckForUpdate',
  'TestSearchSource', 'AddSearchResult'
];

export const PAGE_FUNCTIONS = [
  'GetAndDrawFeaturedContent', 'ShowFindTab', 'ShowDownloadTab', 'ShowPlayTab', 'ShowSettingsTab',
  'ShowResult', 'SetDownloadFolder', 'RemoveDownload', 'UpdateDownloads', 'ShowTotalSpeeds',
  'PlayItemAdded', 'PlayItemDeleted', 'PlayItemMoved', 'ClearPlayList', 'ShowVPNWarning', 'ShowUpdate'
];

export const SETTINGS = {
  downloadFolder: '/home/ada/Downloads/FennTorrents',
  downloadSpeed: 0,
  uploadSpeed: 250,
  enableSystemTray: true,
  enableVPNTraffic: false,
  shouldSetDefaultApp: true,
  lastCheckForUpdate: 0,
  updateInterval: 86400,
  openTorrentsFolder: '/home/ada/Downloads',
  shouldConfirmTorrentAdd: true,
  searchServiceHost: 'search.example.org',
  updateFeedUrl: ''
};

export const DEFAULT_ANSWERS = {
  getSettings: JSON.stringify(SETTINGS),
  IsDefaultApp: true,
  IsStartupApp: false,
  ShouldSetDefaultApp: true,
  GetCurrentVersion: '2.4.1',
  GetDefaultDownloadFolder: '/home/ada/Downloads/FennTorrents',
  AddTorrent: '0123456789abcdef0123456789abcdef01234567'
};

const LAUNCH_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'
];

export async function launch() {
  // A fresh profile folder for every run, removed again on close.
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovinfenn-ui-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: LAUNCH_ARGS,
    viewport: { width: 1100, height: 760 },
    offline: true
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  // Nothing may leave the machine: any request that is not a local file fails.
  await context.route(/^(?!file:|data:)/, (route) => route.abort());
  return context;
}

/* Runs in the page before its own scripts: the stand-in bridge. */
function installStub({ names, answers, plain, refusals }) {
  const calls = [];
  const table = Object.assign({}, answers);
  // Commands the program refuses, with its reason, as the bridges do.
  const refused = Object.assign({}, refusals);
  const ext = {};
  for (const name of names) {
    ext[name] = function (...args) {
      calls.push({ name, args });
      if (typeof refused[name] === 'string') {
        const err = new Error(refused[name]);
        if (plain) throw err;
        return Promise.reject(err);
      }
      const value = table[name];
      return plain ? value : Promise.resolve(value);
    };
  }
  Object.freeze(ext);
  Object.defineProperty(window, 'external', { value: ext, configurable: false, writable: false });
  window.__stub = { calls, answers: table, refusals: refused };
}

/* Opens the page in a new tab. Returns the page plus helpers. */
export async function openPage(context, options = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  if (options.colorScheme) await page.emulateMedia({ colorScheme: options.colorScheme });
  await page.addInitScript(installStub, {
    names: COMMANDS,
    answers: Object.assign({}, DEFAULT_ANSWERS, options.answers || {}),
    plain: !!options.plain,
    refusals: options.refusals || {}
  });
  if (options.beforeLoad) await page.addInitScript(options.beforeLoad.fn, options.beforeLoad.arg);
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(pageUrl);
  await page.waitForFunction(() => document.documentElement.classList.contains('ready'));
  const api = {
    page,
    errors,
    requests,
    /* Calls a page function the way the native side does. */
    async fn(name, arg) {
      await page.evaluate(([n, a, hasArg]) => (hasArg ? window[n](a) : window[n]()), [name, arg, arg !== undefined]);
      await api.frame();
    },
    /* Waits until the page has drawn what it was given. */
    async frame() {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    },
    async calls(name) {
      const all = await page.evaluate(() => window.__stub.calls.slice());
      return name ? all.filter((c) => c.name === name) : all;
    },
    async clearCalls() {
      await page.evaluate(() => { window.__stub.calls.length = 0; });
    },
    async setAnswer(name, value) {
      await page.evaluate(([n, v]) => { window.__stub.answers[n] = v; }, [name, value]);
    },
    /* The command is refused with this reason from now on; null: answered again. */
    async setRefusal(name, reason) {
      await page.evaluate(([n, r]) => {
        if (r === null) delete window.__stub.refusals[n];
        else window.__stub.refusals[n] = r;
      }, [name, reason]);
    }
  };
  return api;
}

/* A download status record as the engine sends it, with all twenty keys. */
export function status(overrides = {}) {
  const hash = overrides.hash ?? 'a'.repeat(40);
  return Object.assign({
    id: '1',
    url: 'magnet:?xt=urn:btih:' + hash + '&dn=Example',
    origUrl: 'magnet:?xt=urn:btih:' + hash + '&dn=Example',
    hash,
    category: 'Other',
    folder: '/home/ada/Downloads/FennTorrents/.incomplete',
    name: 'Example',
    size: 1500000000,
    file: '/home/ada/Downloads/FennTorrents/.resume/Example.' + hash + '.torrent',
    paused: false,
    completed: false,
    percent: 40,
    downSpeed: 1250000,
    upSpeed: 32000,
    eta: '2m 5s',
    peers: 12,
    seeders: 5,
    leechers: 7,
    ratio: '0.12',
    error: ''
  }, overrides);
}

export const update = (rec) => JSON.stringify([rec]);

export function hashOf(n) {
  return n.toString(16).padStart(40, '0');
}

/* A PNG picture as a data URL, like the thumbnails of play items: a soft
 * diagonal gradient of the given hue. */
export function thumbnail(width = 130, height = 97, hue = 210) {
  const rgb = (h, s, l) => {
    const k = (n) => (n + h / 30) % 12;
    const a = s * Math.min(l, 1 - l);
    const f = (n) => l - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
    return [f(0), f(8), f(4)].map((x) => Math.round(x * 255));
  };
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 3 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const t = (x / width + y / height) / 2;
      const [r, g, b] = rgb((hue + t * 60) % 360, 0.55, 0.35 + t * 0.3);
      const o = y * (width * 3 + 1) + 1 + x * 3;
      raw[o] = r; raw[o + 1] = g; raw[o + 2] = b;
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(zlib.crc32(td) >>> 0);
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))
  ]);
  return 'data:image/png;base64,' + png.toString('base64');
}

export const THUMB = thumbnail();

export function playItem(overrides = {}) {
  return Object.assign({
    file: '/home/ada/Downloads/FennTorrents/Film/film.mkv',
    type: 'video',
    extension: 'mkv',
    size: 734003200,
    created: 1700000000,
    name: 'A Film',
    avm: true,
    length: '5405',
    thumbnail: THUMB,
    thumbnailSha1: '0'.repeat(40),
    thumbnailWidth: 130,
    thumbnailHeight: 97
  }, overrides);
}

/* Fills every tab with believable content, for screenshots and audits. */
export async function populate(t) {
  const DL = [
    { name: 'debian-12.5.0-amd64-DVD-1.iso', size: 3994091520, percent: 63, downSpeed: 4310000, upSpeed: 212000, eta: '9m 41s', peers: 48, seeders: 31, ratio: '0.08' },
    { name: 'Big Buck Bunny (2008) 1080p', size: 725106140, percent: 100, completed: true, eta: '-', downSpeed: 0, upSpeed: 58000, peers: 6, seeders: 0, ratio: '1.73' },
    { name: 'Sintel.2010.4K.mkv', size: 4620000000, percent: 27, paused: true, downSpeed: 0, upSpeed: 0, eta: '∞', peers: 0, seeders: 0, ratio: '0.00' },
    { name: 'Retrieving metadata ...', url: 'magnet:?xt=urn:btih:' + 'e'.repeat(40) + '&dn=Tears%20of%20Steel%20(2012)', file: '', size: 0, percent: 0, downSpeed: 0, upSpeed: 0, eta: '∞', peers: 3, seeders: 1, ratio: '0.00' },
    { name: 'archlinux-2024.05.01-x86_64.iso', size: 1102053376, percent: 88, downSpeed: 960000, upSpeed: 41000, eta: '17s', peers: 22, seeders: 18, ratio: '0.21' },
    { name: 'Internet Archive: Night of the Living Dead (1968)', size: 1543000000, percent: 12, downSpeed: 0, upSpeed: 0, eta: '∞', peers: 0, seeders: 0, error: 'tracker: connection timed out', ratio: '0.00' },
    { name: 'Creative Commons Music Collection Vol. 3 [FLAC]', size: 863000000, percent: 100, completed: true, paused: true, eta: '-', downSpeed: 0, upSpeed: 0, peers: 0, seeders: 0, ratio: '2.40' }
  ];
  for (let i = 0; i < DL.length; i++) {
    await t.page.evaluate((a) => window.UpdateDownloads(a), update(status(Object.assign({ hash: hashOf(i + 1), id: String(i + 1) }, DL[i]))));
  }
  await t.page.evaluate((a) => window.ShowTotalSpeeds(a), JSON.stringify({ totalDownloadSpeed: 5270000, totalUploadSpeed: 311000 }));

  const PLAY = [
    { name: 'Big Buck Bunny', type: 'video', extension: 'mkv', length: '596', size: 725106140, hue: 95 },
    { name: 'Sintel', type: 'video', extension: 'mp4', length: '888', size: 1240000000, hue: 15 },
    { name: 'Prelude in C major', type: 'audio', extension: 'flac', length: 142, size: 24000000, hue: 260, square: true },
    { name: 'Gymnopédie No. 1', type: 'audio', extension: 'mp3', length: 191, size: 4600000, hue: 200, square: true },
    { name: 'Tears of Steel', type: 'video', extension: 'webm', length: '734', size: 560000000 },
    { name: 'field-recording-03.ogg', type: 'audio', extension: 'ogg', length: 1260, size: 18000000 }
  ];
  for (let i = 0; i < PLAY.length; i++) {
    const p = PLAY[i];
    const rec = playItem({
      file: '/home/ada/Downloads/FennTorrents/' + p.name + '.' + p.extension,
      name: p.name, type: p.type, extension: p.extension, length: p.length, size: p.size, created: 1700000000 + i
    });
    if (p.hue === undefined) {
      for (const k of ['thumbnail', 'thumbnailSha1', 'thumbnailWidth', 'thumbnailHeight']) delete rec[k];
    } else {
      rec.thumbnail = p.square ? thumbnail(130, 130, p.hue) : thumbnail(130, 73, p.hue);
    }
    await t.page.evaluate((a) => window.PlayItemAdded(a), JSON.stringify(rec));
  }

  await t.page.evaluate(() => window.ShowFindTab());
  await t.page.fill('#search-input', 'creative commons');
  await t.page.press('#search-input', 'Enter');
  const ts = await t.page.evaluate(() => JSON.parse(window.__stub.calls.filter((c) => c.name === 'Search').pop().args[0]).timestamp);
  const m = (c) => 'magnet:?xt=urn:btih:' + c.repeat(40);
  await t.page.evaluate((a) => window.ShowResult(a), JSON.stringify({ timestamp: ts, searchResults: { engine: 'Archive', results: [
    { name: 'Creative Commons Music Collection Vol. 3 [FLAC]', size: 863000000, seeders: 214, leechers: 12, magnet: m('1') },
    { name: 'Elephants Dream (2006) 1080p Creative Commons', size: 815000000, seeders: 87, leechers: 5, magnet: m('2') },
    { name: 'Creative Commons photo archive 2019', size: 12400000000, seeders: 9, leechers: 31, magnet: m('3') }
  ] } }));
  await t.page.evaluate((a) => window.ShowResult(a), JSON.stringify({ timestamp: ts, searchResults: [
    { title: 'Cosmos Laundromat (2015) Creative Commons short', size: '1.9 GB', seeds: 143, peers: 7, link: 'https://example.org/cosmos.torrent', source: 'Open Films' }
  ] }));
  await t.frame();
}

/* Checks the contrast of every visible text against what lies behind it.
 * Returns the texts that fall short of WCAG AA. */
export async function contrastFailures(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c);
      if (!m) return null;
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
    };
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a),
      g: top.g * top.a + bottom.g * (1 - top.a),
      b: top.b * top.a + bottom.b * (1 - top.a),
      a: 1
    });
    const lum = (c) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
    };
    const ratio = (a, b) => {
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    const background = (el) => {
      const layers = [];
      for (let n = el; n; n = n.parentElement) {
        const s = getComputedStyle(n);
        if (s.backgroundImage !== 'none') return null;   // pictures and gradients: judged by eye
        const bg = parse(s.backgroundColor);
        if (bg && bg.a > 0) {
          layers.push(bg);
          if (bg.a >= 1) break;
        }
      }
      let c = { r: 255, g: 255, b: 255, a: 1 };
      for (let i = layers.length - 1; i >= 0; i--) c = over(layers[i], c);
      return c;
    };
    const failures = [];
    const all = document.body.querySelectorAll('*');
    for (const el of all) {
      const own = Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!own || el.closest('.visually-hidden, svg, option, select, [hidden]')) continue;
      const rects = el.getClientRects();
      if (rects.length === 0 || rects[0].width === 0) continue;
      const s = getComputedStyle(el);
      if (s.visibility === 'hidden') continue;
      const bg = background(el);
      if (!bg) continue;
      const fg = over(parse(s.color), bg);
      const size = parseFloat(s.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
      const need = large ? 3 : 4.5;
      const r = ratio(fg, bg);
      if (r < need) failures.push({ text: el.textContent.trim().slice(0, 40), ratio: Math.round(r * 100) / 100, need, color: s.color });
    }
    return failures;
  });
}
