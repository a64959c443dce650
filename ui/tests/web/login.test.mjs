// The web shell as a browser user first meets it: a login page in the look
// of the program's page (its own style sheet, served before logging in), and
// after logging in the Settings without the desktop's switches and without
// the desktop's question about magnet links.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { freePort } from './free_port.mjs';

const PROGRAM = process.env.TOVINFENN;
const PASSWORD = 'correct horse 7';
const WAIT = 120000;

let home;
let program;
let base;
let browser;

before(async () => {
  assert.ok(PROGRAM, 'TOVINFENN must be set');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'tovinfenn-login-'));
  for (const d of ['config/tovinfenn', 'data', 'cache', 'dl']) fs.mkdirSync(path.join(home, d), { recursive: true });
  // A first start: the desktop question was never answered.
  fs.writeFileSync(path.join(home, 'config/tovinfenn/preferences.json'), JSON.stringify({
    DHTRouters: [], bindToInterface: '127.0.0.1', listenPort: 0, downloadFolder: path.join(home, 'dl'),
    didAskDefaultApp: false
  }));
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'HOME' && !k.startsWith('XDG_')));
  Object.assign(env, {
    HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache')
  });
  const set = spawnSync(PROGRAM, ['--set-web-password'], { env, input: PASSWORD + '\n', encoding: 'utf8' });
  assert.equal(set.status, 0, set.stderr);
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  program = spawn(PROGRAM, ['--web', `127.0.0.1:${port}`], { env, stdio: 'ignore' });
  const deadline = Date.now() + WAIT;
  for (;;) {
    const up = await fetch(base + '/login').then((r) => r.ok, () => false);
    if (up) break;
    assert.ok(Date.now() < deadline, 'the web interface did not start');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking']
  });
});

after(async () => {
  if (browser) await browser.close();
  if (program) {
    const ended = new Promise((resolve) => program.once('exit', resolve));
    program.kill('SIGTERM');
    await ended;
  }
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('the login page wears the page look from its own style sheet', async () => {
  const css = await fetch(base + '/login.css');
  assert.equal(css.status, 200, 'served before logging in');
  assert.match(css.headers.get('content-type'), /^text\/css/);
  // Nothing else of the page is served without a session.
  assert.equal((await fetch(base + '/main.css')).status, 401);

  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  await context.route(/^(?!https?:\/\/127\.0\.0\.1[:/])/, (route) => route.abort());
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  await page.goto(base + '/login');
  const look = await page.evaluate(() => {
    const main = getComputedStyle(document.querySelector('main'));
    const button = getComputedStyle(document.getElementById('login'));
    return { radius: main.borderTopLeftRadius, buttonColor: button.backgroundColor };
  });
  assert.deepEqual(look, { radius: '12px', buttonColor: 'rgb(28, 113, 216)' });
  assert.deepEqual(problems, [], 'the page policy lets the style sheet in');

  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForURL(base + '/'), page.click('#login')]);
  await page.waitForFunction(() => document.documentElement.classList.contains('ready'));
  await page.click('#tab-settings');
  await page.waitForSelector('#set-confirm');
  for (const id of ['#set-default-app', '#set-startup', '#set-tray', '#set-keep-running', '#default-app-banner']) {
    assert.equal(await page.locator(id).isVisible(), false, id);
  }
  await context.close();
});
