// The web shell over TLS: the real program (`tovinfenn --web`) with a
// certificate and key from its preferences, made by openssl for the test, and
// the page in headless Chromium on 127.0.0.1; and the refusals to start when
// the files can't be used.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import https from 'node:https';
import crypto from 'node:crypto';
import { chromium } from 'playwright-core';
import { freePort } from './free_port.mjs';

const PROGRAM = process.env.TOVINFENN;
const PASSWORD = 'correct horse battery staple';
// Generous: these wait for events, they do not measure time.
const WAIT = 120000;

let home;
let env;
let prefsPath;
let program;
let logPath;
let port;
let base;
let ca;
let certFile;
let keyFile;

/* One HTTPS request to the program, trusting only the test's certificate; an
 * upgrade answer counts as status 101. */
function request({ method = 'GET', path: p = '/', headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, method, path: p, headers, ca, agent: false });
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

async function waitFor(what, check) {
  const end = Date.now() + WAIT;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('gave up waiting for ' + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

function writePrefs(extra) {
  fs.writeFileSync(prefsPath, JSON.stringify(Object.assign(JSON.parse(fs.readFileSync(prefsPath, 'utf8')), extra)));
}

function runToEnd(args) {
  return new Promise((resolve) => {
    const child = spawn(PROGRAM, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const timer = setTimeout(() => child.kill('SIGTERM'), WAIT);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, output });
    });
  });
}

before(async () => {
  assert.ok(PROGRAM, 'TOVINFENN must be set');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'tovinfenn-web-tls-'));
  for (const d of ['config/tovinfenn', 'data', 'cache', 'dl']) {
    fs.mkdirSync(path.join(home, d), { recursive: true });
  }
  prefsPath = path.join(home, 'config/tovinfenn/preferences.json');
  fs.writeFileSync(prefsPath, JSON.stringify({
    DHTRouters: [], bindToInterface: '127.0.0.1', listenPort: 0,
    downloadFolder: path.join(home, 'dl'), shouldSetDefaultApp: false
  }));
  env = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'HOME' && !k.startsWith('XDG_')));
  Object.assign(env, {
    HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache')
  });
  const set = spawnSync(PROGRAM, ['--set-web-password'], { env, input: PASSWORD + '\n', encoding: 'utf8' });
  assert.equal(set.status, 0, set.stderr);

  // A certificate for 127.0.0.1, made as the update feed's tests make theirs.
  certFile = path.join(home, 'cert.pem');
  keyFile = path.join(home, 'key.pem');
  const made = spawnSync('/usr/bin/openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes',
    '-keyout', keyFile, '-out', certFile, '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  ca = fs.readFileSync(certFile);
  port = await freePort();
  base = `https://127.0.0.1:${port}`;
  logPath = path.join(home, 'program-stderr.txt');
});

after(async () => {
  if (program && program.exitCode === null) {
    const exited = new Promise((r) => program.once('exit', r));
    program.kill('SIGTERM');
    await exited;
  }
  if (home && !process.env.TVF_KEEP_TEST_HOME) fs.rmSync(home, { recursive: true, force: true });
});

test('certificate files that cannot be used keep the program from starting', async () => {
  const missing = path.join(home, 'no-such-cert.pem');
  const notPem = path.join(home, 'not-a-cert.pem');
  fs.writeFileSync(notPem, 'just text\n');
  const cases = [
    { prefs: { webTlsCertificate: certFile, webTlsKey: '' }, says: /TLS needs both preferences: webTlsCertificate and webTlsKey/ },
    { prefs: { webTlsCertificate: '', webTlsKey: keyFile }, says: /TLS needs both preferences/ },
    { prefs: { webTlsCertificate: missing, webTlsKey: keyFile }, says: new RegExp("can't use the certificate " + missing) },
    { prefs: { webTlsCertificate: notPem, webTlsKey: keyFile }, says: /can't use the certificate .*not-a-cert\.pem/ },
    { prefs: { webTlsCertificate: certFile, webTlsKey: certFile }, says: /can't use the certificate .* with the key .*cert\.pem/ }
  ];
  for (const c of cases) {
    writePrefs(c.prefs);
    const run = await runToEnd(['--web', `127.0.0.1:${port}`]);
    assert.equal(run.code, 2, run.output);
    assert.match(run.output, /tovinfenn: not started: /);
    assert.match(run.output, c.says);
    // Nothing listened meanwhile.
    await assert.rejects(request({ path: '/login' }));
  }
});

test('with a certificate the program speaks HTTPS only, with secure cookies', async () => {
  writePrefs({ webTlsCertificate: certFile, webTlsKey: keyFile });
  const out = fs.openSync(logPath, 'w');
  program = spawn(PROGRAM, ['--web', `127.0.0.1:${port}`], { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  await waitFor('the web interface', () => request({ path: '/login' }).then((r) => r.status === 200, () => false));
  assert.match(fs.readFileSync(logPath, 'utf8'), new RegExp(`the web interface is at https://127\\.0\\.0\\.1:${port}/`));

  // Plain HTTP gets no page.
  const plain = await new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => s.write('GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
    let data = '';
    s.on('data', (d) => { data += d; });
    s.on('close', () => resolve(data));
    s.on('error', () => resolve(data));
  });
  assert.doesNotMatch(plain, /^HTTP\/1\.1 200/);

  const ok = await request({
    method: 'POST', path: '/login',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: base },
    body: 'password=' + encodeURIComponent(PASSWORD)
  });
  assert.equal(ok.status, 303);
  const setCookie = ok.headers['set-cookie'][0];
  assert.match(setCookie, /^tvf_session=[0-9a-f]{64}; Path=\/; HttpOnly; SameSite=Strict; Secure$/);
  const cookie = setCookie.split(';')[0];
  const upgrade = (origin) => request({
    path: '/bridge',
    headers: {
      Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64'), Origin: origin, Cookie: cookie
    }
  });
  assert.equal((await upgrade(base)).status, 101);
  // The page's origin is https now: the http one is another site.
  assert.equal((await upgrade(`http://127.0.0.1:${port}`)).status, 403);

  // The page in the browser, over wss.
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync']
  });
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    await context.route(/^(?!https?:\/\/127\.0\.0\.1[:/])/, (route) => route.abort());
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT);
    await page.goto(base + '/');
    assert.equal(new URL(page.url()).pathname, '/login');
    await page.fill('#password', PASSWORD);
    await Promise.all([page.waitForURL(base + '/'), page.click('#login')]);
    await page.waitForFunction(() => document.documentElement.classList.contains('ready'));
    assert.match(await page.evaluate(() => window.external.GetCurrentVersion()), /^\d/);
    const cookies = await context.cookies();
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].secure, true);
    assert.equal(cookies[0].httpOnly, true);
    await context.close();
  } finally {
    await browser.close();
  }
});
