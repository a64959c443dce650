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
  'RefreshPlayItemsList', 'AddTorrentsFromLocalFiles', 'ShowTorrentLinksPanel'
];

export const PAGE_FUNCTIONS = [
  'GetAndDrawFeaturedContent', 'ShowFindTab', 'ShowDownloadTab', 'ShowPlayTab', 'ShowSettingsTab',
  'ShowResult', 'SetDownloadFolder', 'RemoveDownload', 'UpdateDownloads', 'ShowTotalSpeeds',
  'PlayItemAdded', 'PlayItemDeleted', 'PlayItemMoved', 'ClearPlayList', 'ShowVPNWarning'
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
  shouldConfirmTorrentAdd: true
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
  // launchPersistentContext would need a folder of its own; a plain launch
  // already starts from a fresh, temporary profile each time.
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
function installStub({ names, answers, plain }) {
  const calls = [];
  const table = Object.assign({}, answers);
  const ext = {};
  for (const name of names) {
    ext[name] = function (...args) {
      calls.push({ name, args });
      const value = table[name];
      return plain ? value : Promise.resolve(value);
    };
  }
  Object.freeze(ext);
  Object.defineProperty(window, 'external', { value: ext, configurable: false, writable: false });
  window.__stub = { calls, answers: table };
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
    plain: !!options.plain
  });
  await page.goto(pageUrl);
  await page.waitForFunction(() => document.documentElement.classList.contains('ready'));
  const api = {
    page,
    errors,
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
