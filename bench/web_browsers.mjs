// The web shell with 1,000 downloads reported every second to 1 and then 5
// browsers (headless Chromium, each in a context of its own): the program's
// CPU per second, the bytes per second on its WebSocket connections, the
// messages per second, and the pages' frame times.
//
// Run on demand, after a build (needs the page tests' npm packages: bash
// ui/tests/run.sh once, or npm ci in ui/tests):
//   node bench/web_browsers.mjs build/shell/tovinfenn [--downloads 1000] [--seconds 30] [--browsers 1,5]
// Prints the figures; it asserts nothing.
//
// The downloads are magnet links of made-up hashes whose only tracker is a
// loopback port nothing listens on: they wait for metadata for ever and are
// reported every second like any running download. Nothing leaves the
// machine: the program binds to 127.0.0.1 with DHT routers cleared, and the
// browsers may reach 127.0.0.1 only.
import { createRequire } from 'node:module';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(new URL('../ui/tests/package.json', import.meta.url));
const { chromium } = require('playwright-core');

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? process.argv[i + 1] : fallback;
}
const PROGRAM = path.resolve(process.argv[2] && !process.argv[2].startsWith('--') ? process.argv[2] : 'build/shell/tovinfenn');
const DOWNLOADS = Number(option('downloads', 1000));
const SECONDS = Number(option('seconds', 30));
const BROWSERS = option('browsers', '1,5').split(',').map(Number);
const TICK = 100;  // clock ticks per second (USER_HZ) on Linux

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/* CPU seconds (user + system) the process has used so far. */
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICK;
}

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : 0;
}

/* Bytes the program has sent on its web port's connections (TCP payload
 * acknowledged, WebSocket framing included), from ss. */
function bytesSent(port) {
  let out = '';
  try {
    out = execFileSync('ss', ['-tinH', 'state', 'established', `( sport = :${port} )`], { encoding: 'utf8' });
  } catch (e) {
    return NaN;
  }
  let total = 0;
  for (const m of out.matchAll(/bytes_acked:(\d+)/g)) total += Number(m[1]);
  return total;
}

function percentile(sorted, p) {
  if (!sorted.length) return 0;
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

/* Runs in every page before its scripts: records the time of every animation
 * frame and the long tasks. */
function instrument() {
  window.__frames = [];
  window.__long = 0;
  const tick = (t) => {
    window.__frames.push(t);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long += e.duration;
    }).observe({ entryTypes: ['longtask'] });
  } catch (e) { /* no long task timing */ }
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tovinfenn-web-bench-'));
  for (const d of ['config/tovinfenn', 'data', 'cache', 'dl']) fs.mkdirSync(path.join(home, d), { recursive: true });
  fs.writeFileSync(path.join(home, 'config/tovinfenn/preferences.json'), JSON.stringify({
    DHTRouters: [], bindToInterface: '127.0.0.1', listenPort: 0,
    downloadFolder: path.join(home, 'dl'), shouldSetDefaultApp: false,
    shouldConfirmTorrentAdd: false
  }));
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'HOME' && !k.startsWith('XDG_')));
  Object.assign(env, {
    HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache')
  });
  const deadPort = await freePort();  // nothing listens there
  const links = [];
  for (let i = 0; i < DOWNLOADS; i++) {
    links.push(`magnet:?xt=urn:btih:${crypto.randomBytes(20).toString('hex')}&dn=bench-${i}` +
      `&tr=${encodeURIComponent(`http://127.0.0.1:${deadPort}/announce`)}`);
  }
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const log = fs.openSync(path.join(home, 'program.log'), 'w');
  const program = spawn(PROGRAM, ['--web', `127.0.0.1:${port}`, ...links], { env, stdio: ['ignore', log, log] });
  const up = async () => new Promise((resolve) => {
    http.get(base + '/', (res) => { res.resume(); resolve(res.statusCode === 200); }).on('error', () => resolve(false));
  });
  while (!(await up())) {
    if (program.exitCode !== null) throw new Error('the program ended; see ' + path.join(home, 'program.log'));
    await sleep(200);
  }

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-renderer-backgrounding', '--disable-background-timer-throttling',
      '--disable-backgrounding-occluded-windows']
  });

  async function openBrowser(counter) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    await context.route(/^(?!https?:\/\/127\.0\.0\.1[:/])/, (route) => route.abort());
    await context.addInitScript(instrument);
    const page = await context.newPage();
    page.setDefaultTimeout(600000);
    page.on('websocket', (ws) => ws.on('framereceived', (f) => {
      counter.messages++;
      counter.bytes += Buffer.byteLength(typeof f.payload === 'string' ? f.payload : f.payload.toString());
    }));
    await page.goto(base + '/');
    await page.waitForFunction(() => document.documentElement.classList.contains('ready'));
    await page.click('#tab-downloads');
    // The list draws only the rows in view: count the downloads it holds.
    await page.waitForFunction((n) => window.TF && TF.downloads && TF.downloads.count() >= n, DOWNLOADS);
    return { context, page };
  }

  async function window_(label, pages, counter) {
    // Settle, then measure.
    await sleep(3000);
    for (const p of pages) await p.page.evaluate(() => { window.__frames = []; window.__long = 0; });
    const cpu0 = cpuSeconds(program.pid);
    const sent0 = bytesSent(port);
    const msg0 = counter.messages;
    const bytes0 = counter.bytes;
    const t0 = Date.now();
    await sleep(SECONDS * 1000);
    const elapsed = (Date.now() - t0) / 1000;
    const cpu = (cpuSeconds(program.pid) - cpu0) / elapsed;
    const sent = (bytesSent(port) - sent0) / elapsed;
    const messages = (counter.messages - msg0) / elapsed;
    const payload = (counter.bytes - bytes0) / elapsed;
    const intervals = [];
    let long = 0;
    for (const p of pages) {
      const r = await p.page.evaluate(() => ({ frames: window.__frames, long: window.__long }));
      for (let i = 1; i < r.frames.length; i++) intervals.push(r.frames[i] - r.frames[i - 1]);
      long += r.long;
    }
    intervals.sort((a, b) => a - b);
    const fmt = (v) => v.toFixed(1);
    console.log(`${label}: program CPU ${fmt(cpu * 100)} % of a core, RSS ${fmt(rssMiB(program.pid))} MiB; ` +
      `socket ${fmt(sent / 1024)} KiB/s sent in all (${pages.length ? fmt(sent / 1024 / pages.length) : '0.0'} per browser), ` +
      `${fmt(messages)} messages/s and ${fmt(payload / 1024)} KiB/s payload received by the pages`);
    if (pages.length) {
      console.log(`  frame intervals over ${intervals.length} frames: median ${fmt(percentile(intervals, 0.5))} ms, ` +
        `p95 ${fmt(percentile(intervals, 0.95))} ms, p99 ${fmt(percentile(intervals, 0.99))} ms, ` +
        `worst ${fmt(intervals[intervals.length - 1] || 0)} ms; ` +
        `frames over 50 ms: ${intervals.filter((v) => v > 50).length}; ` +
        `long tasks ${fmt(long / elapsed / pages.length)} ms per second per page`);
    }
  }

  console.log(`${DOWNLOADS} downloads, ${SECONDS} s per measurement, ${os.cpus().length} CPUs, load ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}`);
  // The downloads are in the session once a page holds them all.
  {
    const counter = { messages: 0, bytes: 0 };
    const first = await openBrowser(counter);
    await first.context.close();
  }
  await window_('no browser', [], { messages: 0, bytes: 0 });
  for (const n of BROWSERS) {
    const counter = { messages: 0, bytes: 0 };
    const pages = [];
    for (let i = 0; i < n; i++) pages.push(await openBrowser(counter));
    await window_(`${n} browser${n === 1 ? '' : 's'}`, pages, counter);
    for (const p of pages) await p.context.close();
  }
  await browser.close();
  const exited = new Promise((r) => program.once('exit', r));
  program.kill('SIGTERM');
  await exited;
  fs.rmSync(home, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
