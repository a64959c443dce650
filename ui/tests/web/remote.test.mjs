// The web shell end to end: the real program (`tovinfenn --web`) serving the
// page to headless Chromium on 127.0.0.1, logging in, refusals, and a magnet
// link from a loopback seeder downloaded through the page's dialogs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import readline from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import crypto from 'node:crypto';
import { chromium } from 'playwright-core';
import { COMMANDS } from '../helpers.mjs';
import { freePort } from './free_port.mjs';

const PROGRAM = process.env.TOVINFENN;
const SEEDER = process.env.TVF_SEEDER;
const PASSWORD = 'Tr0ub4dor&3 web';
const WRONG = 'wrong-guess-5821';
// Generous: these wait for events, they do not measure time.
const WAIT = 120000;

let home;
let env;
let program;
let logPath;
let base;
let port;
let seeder;
let seed;
let browser;
let evilServer;
let evilBase;

/* One HTTP request to the program; an upgrade answer counts as status 101. */
function request({ method = 'GET', path: p = '/', headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers });
    req.on('response', (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { data += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, headers: res.headers, body: '' });
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function upgrade(headers) {
  return request({
    path: '/bridge',
    headers: Object.assign({
      Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64')
    }, headers)
  });
}

function postLogin(password) {
  return request({
    method: 'POST', path: '/login',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: base },
    body: 'password=' + encodeURIComponent(password)
  });
}

async function waitFor(what, check) {
  const end = Date.now() + WAIT;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('gave up waiting for ' + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const log = () => fs.readFileSync(logPath, 'utf8');
// The program writes warnings on its log queue, a moment after the refusal:
// the line is waited for, up to ten seconds.
async function assertLogged(pattern) {
  const deadline = Date.now() + 10000;
  while (!pattern.test(log()) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.match(log(), pattern);
}

/* The path of a file of that name and content below `dir`, or null. */
function findFile(dir, name, content) {
  const stack = [dir];
  while (stack.length) {
    const folder = stack.pop();
    for (const e of fs.readdirSync(folder, { withFileTypes: true })) {
      const p = path.join(folder, e.name);
      if (e.isDirectory()) stack.push(p);
      else if (e.name === name && fs.statSync(p).size === content.length &&
               fs.readFileSync(p).equals(content)) return p;
    }
  }
  return null;
}

/* Starts the program (again), its output appended to the log. */
async function startProgram() {
  const out = fs.openSync(logPath, 'a');
  program = spawn(PROGRAM, ['--web', `127.0.0.1:${port}`], { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  await waitFor('the web interface', () => request({ path: '/login' }).then((r) => r.status === 200, () => false));
}

/* The temporary file the program saved the last upload of that name as. */
function lastUploadPath(name) {
  const all = [...log().matchAll(/\.torrent file uploaded by 127\.0\.0\.1 saved as (\/\S+)/g)]
    .map((m) => m[1]).filter((p) => p.endsWith('-' + name));
  return all.length ? all[all.length - 1] : null;
}

async function login(context, setUp) {
  const page = await context.newPage();
  if (setUp) setUp(page);
  page.setDefaultTimeout(WAIT);
  await page.goto(base + '/');
  assert.equal(new URL(page.url()).pathname, '/login');
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForURL(base + '/'), page.click('#login')]);
  await page.waitForFunction(() => document.documentElement.classList.contains('ready'));
  return page;
}

async function newContext() {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  // Nothing may leave the machine.
  await context.route(/^(?!https?:\/\/127\.0\.0\.1[:/])/, (route) => route.abort());
  return context;
}

before(async () => {
  assert.ok(PROGRAM && SEEDER, 'TOVINFENN and TVF_SEEDER must be set');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'tovinfenn-web-'));
  for (const d of ['config/tovinfenn', 'data', 'cache', 'dl', 'seed']) {
    fs.mkdirSync(path.join(home, d), { recursive: true });
  }
  // The seeder dials the program's torrent port: the uploaded torrent names
  // no tracker.
  const torrentPort = await freePort();
  fs.writeFileSync(path.join(home, 'config/tovinfenn/preferences.json'), JSON.stringify({
    DHTRouters: [], bindToInterface: '127.0.0.1', listenPort: torrentPort,
    downloadFolder: path.join(home, 'dl'), shouldSetDefaultApp: false,
    shouldConfirmTorrentAdd: true
  }));
  env = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'HOME' && !k.startsWith('XDG_')));
  Object.assign(env, {
    HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache')
  });

  // The password comes on standard input, never on the command line.
  const set = spawnSync(PROGRAM, ['--set-web-password'], { env, input: PASSWORD + '\n', encoding: 'utf8' });
  assert.equal(set.status, 0, set.stderr);

  seeder = spawn(SEEDER, [path.join(home, 'seed'), String(torrentPort)], { stdio: ['pipe', 'pipe', 'inherit'] });
  seed = JSON.parse(await new Promise((resolve, reject) => {
    readline.createInterface({ input: seeder.stdout }).once('line', resolve);
    seeder.once('exit', () => reject(new Error('the seeder ended')));
  }));

  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  logPath = path.join(home, 'program-stderr.txt');
  fs.writeFileSync(logPath, '');
  await startProgram();

  // A page of another origin on this machine, for the browser's own attempt.
  const evilPort = await freePort();
  evilBase = `http://127.0.0.1:${evilPort}`;
  evilServer = http.createServer((req, res) => {
    if (req.url === '/try.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(`window.outcome = new Promise((resolve) => {
        const ws = new WebSocket('ws://127.0.0.1:${port}/bridge');
        ws.onopen = () => resolve('open');
        ws.onclose = () => resolve('refused');
      });`);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!DOCTYPE html><title>elsewhere</title><script src="/try.js"></script>');
  });
  await new Promise((r) => evilServer.listen(evilPort, '127.0.0.1', r));

  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync']
  });
});

after(async () => {
  if (browser) await browser.close();
  if (evilServer) evilServer.close();
  if (program && program.exitCode === null) {
    const exited = new Promise((r) => program.once('exit', r));
    program.kill('SIGTERM');
    await exited;
  }
  if (seeder && seeder.exitCode === null) {
    const exited = new Promise((r) => seeder.once('exit', r));
    seeder.stdin.end();
    await exited;
  }
  if (home && !process.env.TVF_KEEP_TEST_HOME) fs.rmSync(home, { recursive: true, force: true });
});

test('the password is stored only as a salted slow hash', () => {
  const text = fs.readFileSync(path.join(home, 'config/tovinfenn/preferences.json'), 'utf8');
  const prefs = JSON.parse(text);
  assert.match(prefs.webPasswordHash, /^pbkdf2-sha256\$600000\$[0-9a-f]{32}\$[0-9a-f]{64}$/);
  assert.ok(!text.includes(PASSWORD));
  assert.ok(!text.includes(encodeURIComponent(PASSWORD)));
});

test('without a session only the login page is served', async () => {
  const root = await request({ path: '/' });
  assert.equal(root.status, 303);
  assert.equal(new URL(root.headers.location, base).pathname, '/login');
  assert.equal((await request({ path: '/js/app.js' })).status, 401);
  assert.equal((await request({ path: '/main.html' })).status, 303);
  const loginPage = await request({ path: '/login' });
  assert.equal(loginPage.status, 200);
  assert.match(loginPage.body, /<input type="password"/);
  assert.match(loginPage.headers['content-security-policy'], /default-src 'none'/);
  assert.equal((await upgrade({ Origin: base })).status, 403);
  const upload = await request({ method: 'POST', path: '/upload', headers: { Origin: base }, body: 'd4:infoe' });
  assert.equal(upload.status, 403);
  await assertLogged(/WebSocket without a session/);
});

test('a wrong password is refused, and logged without the password', async () => {
  const context = await newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  await page.goto(base + '/login');
  await page.fill('#password', WRONG);
  await Promise.all([page.waitForLoadState('load'), page.click('#login')]);
  await page.waitForSelector('#notice');
  assert.equal(await page.textContent('#notice'), 'Wrong password.');
  assert.deepEqual(await context.cookies(), []);
  await page.goto(base + '/');
  assert.equal(new URL(page.url()).pathname, '/login');
  await context.close();
  await assertLogged(/login refused for 127\.0\.0\.1: wrong password/);
  assert.ok(!log().includes(WRONG));
});

test('a login gives a strict session cookie; the WebSocket refuses other origins', async () => {
  const ok = await postLogin(PASSWORD);
  assert.equal(ok.status, 303);
  const setCookie = ok.headers['set-cookie'][0];
  assert.match(setCookie, /^tvf_session=[0-9a-f]{64}; Path=\/; HttpOnly; SameSite=Strict$/);
  const cookie = setCookie.split(';')[0];
  assert.equal((await upgrade({ Origin: base, Cookie: cookie })).status, 101);
  assert.equal((await upgrade({ Origin: 'http://evil.example', Cookie: cookie })).status, 403);
  assert.equal((await upgrade({ Origin: evilBase, Cookie: cookie })).status, 403);
  assert.equal((await upgrade({ Cookie: cookie })).status, 403);
  assert.equal((await upgrade({ Origin: base, Cookie: 'tvf_session=' + '0'.repeat(64) })).status, 403);

  // The same in the browser: logged in, then a page of another port tries.
  const context = await newContext();
  const page = await login(context);
  const other = await context.newPage();
  await other.goto(evilBase + '/');
  assert.equal(await other.evaluate(() => window.outcome), 'refused');
  await assertLogged(new RegExp('WebSocket from another origin \\(' + evilBase.replace(/\./g, '\\.') + '\\)'));
  await page.close();
  await context.close();
});

test('the page adds a magnet link from a loopback seeder through its dialogs', async () => {
  const context = await newContext();
  const page = await login(context);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('tf-remote')));
  // The page's own policy, allowed to reach the program's WebSocket only.
  const policy = (await page.request.get(base + '/')).headers()['content-security-policy'];
  assert.match(policy, /connect-src 'self'/);
  assert.match(policy, /script-src 'self'/);
  assert.equal(await page.evaluate(() => typeof window.external.GetCurrentVersion().then), 'function');
  assert.match(await page.evaluate(() => window.external.GetCurrentVersion()), /^\d/);
  // The same commands as the desktop's bridge, from the program's table.
  assert.deepEqual((await page.evaluate(() => Object.keys(window.external))).sort(), COMMANDS.slice().sort());

  await page.click('#tab-downloads');
  await page.click('#btn-links-panel');
  await page.fill('#tf-links-text', seed.magnet);
  await page.click('#tf-links-ok');
  await page.waitForSelector('#tf-links', { state: 'detached' });

  // The file selection window, as a page dialog with the folder tree.
  await page.waitForSelector('#tf-confirm');
  assert.equal(await page.locator('#tf-confirm input[data-index]').count(), 2);
  assert.ok((await page.textContent('#tf-confirm')).includes('extra/'));
  await page.click('#tf-confirm-ok');
  await page.waitForSelector('#tf-confirm', { state: 'detached' });

  const want = fs.readFileSync(path.join(seed.data, 'WebSample/part-one.bin'));
  const found = await waitFor('the downloaded file', () => {
    try {
      return findFile(path.join(home, 'dl'), 'part-one.bin', want);
    } catch (e) {
      return null;  // moved while looking
    }
  });
  assert.ok(found);
  await page.waitForFunction(() => document.getElementById('dl-list').textContent.includes('WebSample'));
  // Opening folders on the server is not offered in the browser.
  const folderButtons = page.locator('#dl-list button[data-action="folder"]');
  for (let i = 0; i < await folderButtons.count(); i++) {
    assert.equal(await folderButtons.nth(i).isVisible(), false);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

/* The page functions a page received over its WebSocket, in order. */
function recordPageCalls(page) {
  const calls = [];
  page.on('websocket', (ws) => ws.on('framereceived', (frame) => {
    try {
      const m = JSON.parse(frame.payload);
      if (typeof m.page === 'string') calls.push(m.page);
    } catch (e) { /* not ours */ }
  }));
  return calls;
}

test('two browsers see the same downloads and the same alerts', async () => {
  const contexts = [await newContext(), await newContext()];
  const pages = [];
  const calls = [];
  for (const c of contexts) {
    const page = await login(c, (p) => calls.push(recordPageCalls(p)));
    await page.click('#tab-downloads');
    await page.waitForFunction(() => document.getElementById('dl-list').textContent.includes('WebSample'));
    pages.push(page);
  }
  // The state a page gets when it connects went to the second page only:
  // the first saw the second's arrival only as the reports every page gets.
  assert.ok(calls[1].includes('GetAndDrawFeaturedContent'));
  assert.ok(calls[1].includes('ClearPlayList'));
  const seenBefore = calls[0].length;
  await waitFor('a report after the second page connected',
    () => calls[0].slice(seenBefore).includes('ShowTotalSpeeds'));
  assert.equal(calls[0].filter((f) => f === 'GetAndDrawFeaturedContent').length, 1);
  assert.equal(calls[0].filter((f) => f === 'ClearPlayList').length, 1);
  // A line that is no link: the links panel stays open with it, and the
  // program's alert shows in both browsers.
  await pages[0].click('#btn-links-panel');
  await pages[0].fill('#tf-links-text', 'not a link at all');
  await pages[0].click('#tf-links-ok');
  for (const page of pages) {
    await page.waitForSelector('dialog.tf-web-dialog h2:text("Invalid URL(s), please correct !")');
  }
  assert.equal(await pages[0].inputValue('#tf-links-text'), 'not a link at all');
  await pages[1].click('#tf-alert-ok');
  await pages[1].waitForSelector('#tf-alert-ok', { state: 'detached' });
  for (const c of contexts) await c.close();
});

test('a .torrent file is uploaded from the browser and asks which files to get', async () => {
  const context = await newContext();
  const page = await login(context);
  await page.click('#tab-downloads');
  await page.click('#btn-add-files');
  await page.waitForSelector('#tf-open-panel');
  await page.setInputFiles('#tf-upload-files', seed.upload);
  await page.click('#tf-upload-ok');
  await page.waitForSelector('#tf-confirm');
  assert.ok((await page.textContent('#tf-confirm')).includes('WebUpload'));
  // Saved under a name of the program's own in its temporary folder.
  await assertLogged(/\.torrent file uploaded by 127\.0\.0\.1 saved as \/.+\/\.TovinFennTmpTorrents\/\d+-\d+-WebUpload\.torrent/);
  const saved = lastUploadPath('WebUpload.torrent');
  assert.ok(saved && fs.existsSync(saved), 'kept while the user chooses');
  await page.click('#tf-confirm button:text-is("Cancel")');
  await page.waitForSelector('#tf-confirm', { state: 'detached' });
  // Declined: the uploaded file goes.
  await waitFor('the declined upload deleted', () => !fs.existsSync(saved));
  await context.close();
});

test('an uploaded .torrent file is downloaded to completion from a loopback seeder', async () => {
  const context = await newContext();
  const page = await login(context);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.click('#tab-downloads');
  await page.click('#btn-add-files');
  await page.setInputFiles('#tf-upload-files', seed.upload);
  const before = lastUploadPath('WebUpload.torrent');
  await page.click('#tf-upload-ok');
  await page.waitForSelector('#tf-confirm');
  const saved = await waitFor('the upload saved', () => {
    const p = lastUploadPath('WebUpload.torrent');
    return p !== before ? p : null;
  });
  assert.equal(await page.locator('#tf-confirm input[data-index]').count(), 1);
  await page.click('#tf-confirm-ok');
  await page.waitForSelector('#tf-confirm', { state: 'detached' });

  const want = fs.readFileSync(path.join(seed.uploadData, 'WebUpload/WebUpload.bin'));
  const found = await waitFor('the uploaded torrent\'s file', () => {
    try {
      return findFile(path.join(home, 'dl'), 'WebUpload.bin', want);
    } catch (e) {
      return null;  // moved while looking
    }
  });
  assert.ok(found);
  await page.waitForFunction(() => document.getElementById('dl-list').textContent.includes('WebUpload'));
  // The download has its own copy: the uploaded file is gone.
  await waitFor('the added upload deleted', () => !fs.existsSync(saved));
  assert.deepEqual(errors, []);
  await context.close();
});

test('an upload over the size limit is refused, in the page and by the program', async () => {
  const context = await newContext();
  const page = await login(context);
  const big = path.join(home, 'too-big.torrent');
  fs.writeFileSync(big, Buffer.alloc(10 * 1024 * 1024 + 1, 0x61));
  await page.click('#tab-downloads');
  await page.click('#btn-add-files');
  await page.setInputFiles('#tf-upload-files', big);
  await page.click('#tf-upload-ok');
  // The dialog stays open and says why.
  await page.waitForSelector('#tf-open-panel .tf-error:text("too-big.torrent is larger than 10.5 MB.")');
  assert.ok(await page.isVisible('#tf-open-panel'));
  await page.click('#tf-open-panel button:text-is("Cancel")');
  await context.close();

  // A client that sends it anyway is refused by the program, which keeps
  // nothing of it.
  const cookie = (await postLogin(PASSWORD)).headers['set-cookie'][0].split(';')[0];
  const refused = await request({
    method: 'POST', path: '/upload',
    headers: { Origin: base, Cookie: cookie, 'Content-Type': 'application/x-bittorrent',
      'X-File-Name': 'too-big.torrent', 'Content-Length': String(fs.statSync(big).size) },
    body: fs.readFileSync(big)
  });
  assert.equal(refused.status, 413);
  await assertLogged(/refused POST \/upload from 127\.0\.0\.1: upload too large/);
  assert.equal(lastUploadPath('too-big.torrent'), null);
});

test('a password check does not hold up the program', async () => {
  // Two logins and a page asked for at once: the page comes first, while
  // the slow hashes run beside the main loop.
  const order = [];
  const logins = [postLogin(PASSWORD), postLogin(PASSWORD)].map((p) => p.then((r) => {
    order.push('login');
    return r;
  }));
  await new Promise((r) => setTimeout(r, 100));  // the logins arrive first
  const page = request({ path: '/login' }).then((r) => {
    order.push('page');
    return r;
  });
  const [a, b, p] = await Promise.all([...logins, page]);
  assert.equal(a.status, 303);
  assert.equal(b.status, 303);
  assert.equal(p.status, 200);
  assert.equal(order[0], 'page');
});

test('installing an update from a browser is refused with a message', async () => {
  const context = await newContext();
  const page = await login(context);
  const error = await page.evaluate(() => window.external.DownloadAndInstall('https://127.0.0.1:9/TovinFenn-9.9.run')
    .then(() => 'accepted', (e) => e.message));
  assert.equal(error, "Updates can't be installed from a browser");
  await page.waitForSelector('dialog.tf-web-dialog h2:text("Updates can\'t be installed from a browser")');
  await page.click('#tf-alert-ok');
  await assertLogged(/refused an update install asked from a browser/);
  assert.doesNotMatch(log(), /TovinFenn-9\.9\.run/);
  await context.close();
});

test('the download-folder chooser is a path field checked by the program', async () => {
  const context = await newContext();
  const page = await login(context);
  await page.click('#tab-settings');
  const folder = path.join(home, 'dl2');
  fs.mkdirSync(folder);
  await page.click('#set-folder-change');
  await page.waitForSelector('#tf-choose-folder');
  await page.fill('#tf-folder-path', 'relative/folder');
  await page.click('#tf-folder-ok');
  await page.waitForSelector('#tf-folder-error:has-text("can\'t be used as download folder")');
  await page.fill('#tf-folder-path', folder);
  await page.click('#tf-folder-ok');
  await page.waitForSelector('#tf-choose-folder', { state: 'detached' });
  await page.waitForFunction((f) => document.getElementById('set-folder').textContent.includes(f), folder);
  assert.ok(fs.existsSync(path.join(folder, '.resume')));
  await context.close();
});

test('"Quit?" in the browser: No keeps the program, Yes ends it in order', async () => {
  const contexts = [await newContext(), await newContext()];
  const pages = [];
  for (const c of contexts) pages.push(await login(c));
  // Asked in every browser; the first answer counts.
  await pages[0].click('#tf-quit-program');
  for (const page of pages) await page.waitForSelector('#tf-quit h2:text-is("Quit?")');
  await pages[1].click('#tf-quit button:text-is("No")');
  for (const page of pages) await page.waitForSelector('#tf-quit', { state: 'detached' });
  assert.equal(program.exitCode, null);
  assert.match(await pages[0].evaluate(() => window.external.GetCurrentVersion()), /^\d/);

  const exited = new Promise((r) => program.once('exit', (code, signal) => r({ code, signal })));
  await pages[0].click('#tf-quit-program');
  await pages[0].waitForSelector('#tf-quit');
  await pages[0].click('#tf-quit-yes');
  assert.deepEqual(await exited, { code: 0, signal: null });
  await pages[1].waitForSelector('#tf-web-status:has-text("TovinFenn has quit.")');
  for (const c of contexts) await c.close();
  await startProgram();
});

test('an open page reconnects after the program restarts', async () => {
  const context = await newContext();
  const page = await login(context);
  const exited = new Promise((r) => program.once('exit', r));
  program.kill('SIGTERM');
  assert.equal(await exited, 0);
  await page.waitForSelector('#tf-web-status:has-text("Reconnecting")');
  const out = fs.openSync(logPath, 'a');
  program = spawn(PROGRAM, ['--web', `127.0.0.1:${port}`], { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  // Sessions end with the program: the page goes to the login page, and
  // after logging in the page has the downloads again.
  await page.waitForURL(base + '/login');
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForURL(base + '/'), page.click('#login')]);
  await page.waitForFunction(() => document.documentElement.classList.contains('ready'));
  await page.click('#tab-downloads');
  await page.waitForFunction(() => document.getElementById('dl-list').textContent.includes('WebSample'));
  await context.close();
});

// Last: it holds up further logins from this address for a minute.
test('login attempts are limited per address', async () => {
  let limited = null;
  for (let i = 0; i < 8 && !limited; i++) {
    const r = await postLogin(WRONG);
    if (r.status === 429) limited = r;
    else assert.equal(r.status, 401);
  }
  assert.ok(limited, 'never limited');
  assert.match(limited.body, /Too many attempts/);
  // While limited even the right password is not tried.
  assert.equal((await postLogin(PASSWORD)).status, 429);
  await assertLogged(/login refused for 127\.0\.0\.1: too many attempts/);
  assert.ok(!log().includes(WRONG));
});
