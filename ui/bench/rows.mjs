// Measures how the Downloads tab copes with 1,000 downloads reported every
// second, the way the engine reports them: one UpdateDownloads call per
// download, each arriving as its own task, then one ShowTotalSpeeds.
//
// Run on demand (needs the test dependencies: bash ui/tests/run.sh once, or
// npm ci in ui/tests):
//   node ui/bench/rows.mjs [--rows 1000] [--seconds 5]
// Prints the figures; it asserts nothing.
import { launch, openPage } from '../tests/helpers.mjs';

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
const ROWS = option('rows', 1000);
const SECONDS = option('seconds', 5);

/* Runs in the page before its scripts: times every animation-frame callback
 * (that is where rows are redrawn). */
function instrument() {
  const raf = window.requestAnimationFrame.bind(window);
  window.__cb = [];
  window.requestAnimationFrame = (fn) => raf((ts) => {
    const t0 = performance.now();
    try {
      fn(ts);
    } finally {
      window.__cb.push(performance.now() - t0);
    }
  });
}

/* Runs in the page: the whole measurement. */
async function measure({ rows, seconds, sortKey }) {
  const sel = document.getElementById('dl-sort');
  sel.value = sortKey;
  sel.dispatchEvent(new Event('change'));

  const record = (i, tick) => JSON.stringify([{
    id: String(i),
    url: 'magnet:?xt=urn:btih:' + i.toString(16).padStart(40, '0'),
    origUrl: '',
    hash: i.toString(16).padStart(40, '0'),
    category: 'Other',
    folder: '/home/ada/Downloads/FennTorrents/.incomplete',
    name: 'Download number ' + i + ' with a reasonably long name.iso',
    size: 1e9 + i * 1e6,
    file: '/home/ada/Downloads/FennTorrents/.resume/x.torrent',
    paused: i % 10 === 0,
    completed: i % 7 === 0,
    percent: (i + tick) % 101,
    downSpeed: (i * 7919 + tick * 104729) % 5000000,
    upSpeed: (i * 31 + tick * 997) % 200000,
    eta: ((i + tick) % 59) + 's',
    peers: (i + tick) % 40,
    seeders: (i + tick) % 13,
    leechers: 0,
    ratio: ((i % 300) / 100).toFixed(2),
    error: i % 97 === 0 ? 'tracker: timed out' : ''
  }]);

  // Each call as its own task, as the native side's calls arrive.
  const channel = new MessageChannel();
  const queue = [];
  let callTime = 0;
  channel.port1.onmessage = () => {
    const job = queue.shift();
    const t0 = performance.now();
    job();
    callTime += performance.now() - t0;
  };
  const post = (job) => { queue.push(job); channel.port2.postMessage(0); };
  const drain = () => new Promise((resolve) => post(resolve));
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

  // First pass: the rows appear.
  let t0 = performance.now();
  for (let i = 0; i < rows; i++) window.UpdateDownloads(record(i, 0));
  await nextFrame();
  const firstPass = performance.now() - t0;
  const shownRows = document.querySelectorAll('#dl-list > .dl-row').length;

  // Then once a second for the given time, watching every frame.
  const frames = [];
  const slow = [];
  let watching = true;
  let last = performance.now();
  const begin = last;
  const watch = (ts) => {
    frames.push(ts - last);
    if (ts - last > 25) slow.push([Math.round(ts - begin), Math.round(ts - last)]);
    last = ts;
    if (watching) requestAnimationFrame(watch);
  };
  requestAnimationFrame((ts) => { last = ts; requestAnimationFrame(watch); });
  const longTasks = [];
  const observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) longTasks.push(e.duration); });
  try { observer.observe({ entryTypes: ['longtask'] }); } catch (e) { /* not supported */ }
  window.__cb.length = 0;

  const passTimes = [];
  for (let tick = 1; tick <= seconds; tick++) {
    const start = performance.now();
    callTime = 0;
    for (let i = 0; i < rows; i++) {
      const text = record(i, tick);
      post(() => window.UpdateDownloads(text));
    }
    post(() => window.ShowTotalSpeeds('{"totalDownloadSpeed": 123456789, "totalUploadSpeed": 1234567}'));
    await drain();
    passTimes.push(callTime);
    const wait = 1000 - (performance.now() - start);
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  watching = false;
  observer.disconnect();
  const callbacks = window.__cb.slice();
  return { firstPass, shownRows, frames, slow, longTasks, passTimes, callbacks };
}

function stats(values) {
  const v = values.slice().sort((a, b) => a - b);
  const at = (p) => v[Math.min(v.length - 1, Math.floor(p * v.length))] || 0;
  return { n: v.length, p50: at(0.5), p95: at(0.95), max: v[v.length - 1] || 0 };
}
const ms = (x) => x.toFixed(1) + ' ms';

const context = await launch();
try {
  const RUNS = [
    { rows: 0, sortKey: 'added', title: 'baseline: an idle page, no downloads (the machine\'s own noise)' },
    { rows: ROWS, sortKey: 'added', title: `${ROWS} rows sorted by date added` },
    { rows: ROWS, sortKey: 'down', title: `${ROWS} rows sorted by download speed (rows move every second)` }
  ];
  for (const run of RUNS) {
    const t = await openPage(context, { beforeLoad: { fn: instrument } });
    await t.page.setViewportSize({ width: 1280, height: 800 });
    const r = await t.page.evaluate(measure, { rows: run.rows, seconds: SECONDS, sortKey: run.sortKey });
    const frames = stats(r.frames);
    const budget = 1000 / 60;
    const dropped = r.frames.reduce((n, f) => n + Math.max(0, Math.round(f / budget) - 1), 0);
    const expected = Math.round(SECONDS * 60);
    const render = stats(r.callbacks);
    const calls = stats(r.passTimes);
    console.log(`\n== ${run.title}, ${SECONDS} s`);
    console.log(`first pass (${r.shownRows} rows created and drawn): ${ms(r.firstPass)}`);
    console.log(`handling ${run.rows} UpdateDownloads calls per second: median ${ms(calls.p50)}, worst ${ms(calls.max)} (${run.rows ? (calls.p50 / run.rows * 1000).toFixed(1) : 0} µs per call)`);
    console.log(`redraw in the frame callback: median ${ms(render.p50)}, p95 ${ms(render.p95)}, worst ${ms(render.max)} over ${render.n} callbacks`);
    console.log(`frames: ${frames.n} seen of ~${expected} at 60 Hz; interval median ${ms(frames.p50)}, p95 ${ms(frames.p95)}, worst ${ms(frames.max)}`);
    console.log(`dropped frames: ${dropped} (${(dropped / expected * 100).toFixed(1)} %, ${(dropped / SECONDS).toFixed(1)} per second)`);
    console.log(`slow frames (ms since start: interval): ${r.slow.map((x) => x.join(": ")).join(", ") || "none"}`);
    console.log(`long tasks (> 50 ms): ${r.longTasks.length}${r.longTasks.length ? ', worst ' + ms(Math.max(...r.longTasks)) : ''}`);
    await t.page.close();
  }
} finally {
  await context.close();
}
