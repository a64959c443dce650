// The web shell against a hostile network: the real program (`tovinfenn
// --web`) on 127.0.0.1, driven by raw HTTP and WebSocket clients as a
// stranger and as a logged-in browser would. Request bodies, headers,
// connections, WebSocket messages and slow browsers are bounded; paths and
// links a browser names are checked on the server; login attempts count per
// network; the profile's files are the user's alone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import http from 'node:http';
import zlib from 'node:zlib';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { freePort } from './free_port.mjs';

const PROGRAM = process.env.TOVINFENN;
const PASSWORD = 'hardening-pass 7731';
const WRONG = 'not-the-password-4410';
const MiB = 1024 * 1024;
// Generous: these wait for events, they do not measure time.
const WAIT = 60000;
const HERE = path.dirname(fileURLToPath(import.meta.url));

let home;
let env;
let program;
let port;
let base;
let outPath;
let cookie;

function request({ method = 'GET', path: p = '/', headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const h = Object.assign({}, headers);
    if (body !== undefined) h['Content-Length'] = Buffer.byteLength(body);
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers: h, agent: false });
    req.on('response', (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { data += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const postLogin = (password, headers = {}) => request({
  method: 'POST', path: '/login',
  headers: Object.assign({ 'Content-Type': 'application/x-www-form-urlencoded', Origin: base }, headers),
  body: 'password=' + encodeURIComponent(password)
});

async function waitFor(what, check, wait = WAIT) {
  const end = Date.now() + wait;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('gave up waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const logFolder = () => path.join(home, 'data/tovinfenn');
function logText() {
  let text = fs.readFileSync(outPath, 'utf8');
  for (const name of fs.readdirSync(logFolder())) {
    if (name.endsWith('.log')) text += fs.readFileSync(path.join(logFolder(), name), 'utf8');
  }
  return text;
}
const warningsFile = () => fs.readdirSync(logFolder()).find((n) => /^warnings-\d{4}-\d{2}-\d{2}\.log$/.test(n));

async function startProgram() {
  const out = fs.openSync(outPath, 'a');
  program = spawn(PROGRAM, ['--web', `127.0.0.1:${port}`], { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  await waitFor('the web interface', () => request({ path: '/login' }).then((r) => r.status === 200, () => false));
}

/* The program's peak memory since the last reset, in bytes. */
function resetPeak() {
  fs.writeFileSync(`/proc/${program.pid}/clear_refs`, '5');
}
function memory(field) {
  const m = fs.readFileSync(`/proc/${program.pid}/status`, 'utf8').match(new RegExp(field + ':\\s+(\\d+) kB'));
  return Number(m[1]) * 1024;
}

/* Sends only a request's head and answers its status line, which must come
 * before any of the body is sent. */
function statusForHead(head) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(head));
    let data = '';
    const timer = setTimeout(() => {
      s.destroy();
      reject(new Error('no answer before the body: ' + head.split('\r\n')[0]));
    }, 20000);
    s.on('data', (d) => {
      data += d.toString('latin1');
      const m = data.match(/^HTTP\/1\.1 (\d{3}) /);
      if (m) {
        clearTimeout(timer);
        s.destroy();
        resolve(Number(m[1]));
      }
    });
    s.on('error', () => {});
    s.on('close', () => {
      clearTimeout(timer);
      if (!/^HTTP\/1\.1 \d{3} /.test(data)) reject(new Error('closed without an answer'));
    });
  });
}

/* Sends a head and then `total` bytes of body as fast as the program takes
 * them, until it closes the connection. */
async function pour(head, total, chunked) {
  const s = net.connect(port, '127.0.0.1');
  await once(s, 'connect');
  let closed = false;
  s.on('error', () => { closed = true; });
  s.on('close', () => { closed = true; });
  s.write(head);
  const block = Buffer.alloc(MiB, 0x61);
  const piece = chunked ? Buffer.concat([Buffer.from('100000\r\n'), block, Buffer.from('\r\n')]) : block;
  let sent = 0;
  while (sent < total && !closed) {
    sent += block.length;
    if (!s.write(piece)) await Promise.race([once(s, 'drain'), once(s, 'close')]).catch(() => {});
  }
  s.destroy();
  return sent;
}

// --- A raw WebSocket client ----------------------------------------------------------

function frame(opcode, payload, { fin = true, rsv1 = false } = {}) {
  const mask = crypto.randomBytes(4);
  const len = payload.length;
  let head;
  if (len < 126) {
    head = Buffer.alloc(2);
    head[1] = 0x80 | len;
  } else if (len < 65536) {
    head = Buffer.alloc(4);
    head[1] = 0x80 | 126;
    head.writeUInt16BE(len, 2);
  } else {
    head = Buffer.alloc(10);
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  head[0] = (fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | opcode;
  const masked = Buffer.allocUnsafe(len);
  for (let i = 0; i < len; i++) masked[i] = payload[i] ^ mask[i & 3];
  return Buffer.concat([head, mask, masked]);
}

async function openBridge({ deflate = false } = {}) {
  const s = net.connect(port, '127.0.0.1');
  await once(s, 'connect');
  s.on('error', () => {});
  s.write(`GET /bridge HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: ${base}\r\nCookie: ${cookie}\r\n` +
    'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' +
    `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\n` +
    (deflate ? 'Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n' : '') + '\r\n');
  const ws = { socket: s, messages: [], closeCode: null, closed: false, waiters: [], nextId: 1 };
  let buf = Buffer.alloc(0);
  let upgraded = false;
  const wake = () => { for (const w of ws.waiters.splice(0)) w(); };
  s.on('close', () => { ws.closed = true; wake(); });
  s.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    if (!upgraded) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      ws.head = buf.subarray(0, end).toString('latin1');
      buf = buf.subarray(end + 4);
      upgraded = true;
    }
    for (;;) {
      if (buf.length < 2) break;
      let len = buf[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (buf.length < 4) break;
        len = buf.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (buf.length < 10) break;
        len = Number(buf.readBigUInt64BE(2));
        at = 10;
      }
      if (buf.length < at + len) break;
      const opcode = buf[0] & 0x0f;
      const payload = buf.subarray(at, at + len);
      if (opcode === 8) ws.closeCode = len >= 2 ? payload.readUInt16BE(0) : 1005;
      else if (opcode === 1) ws.messages.push(JSON.parse(payload.toString('utf8')));
      buf = buf.subarray(at + len);
    }
    wake();
  });
  await waitFor('the handshake', () => upgraded || ws.closed);
  assert.match(ws.head, /^HTTP\/1\.1 101 /);
  return ws;
}

function until(ws, check, what) {
  return waitFor(what, () => check());
}

function send(ws, message) {
  ws.socket.write(frame(1, Buffer.from(JSON.stringify(message))));
}

async function call(ws, name, args) {
  const id = ws.nextId++;
  send(ws, { id, call: name, args });
  const reply = await until(ws, () => ws.messages.find((m) => m.id === id), 'the answer to ' + name);
  return reply;
}

function closeBridge(ws) {
  ws.socket.destroy();
}

// --------------------------------------------------------------------------------------

before(async () => {
  assert.ok(PROGRAM, 'TOVINFENN must be set');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'tovinfenn-hardening-'));
  for (const d of ['config/tovinfenn', 'data', 'cache', 'dl', 'outside']) {
    fs.mkdirSync(path.join(home, d), { recursive: true, mode: 0o755 });
  }
  // Written as a program of earlier versions left it: readable for everyone.
  const prefs = path.join(home, 'config/tovinfenn/preferences.json');
  fs.writeFileSync(prefs, JSON.stringify({
    DHTRouters: [], bindToInterface: '127.0.0.1', listenPort: await freePort(),
    downloadFolder: path.join(home, 'dl'), shouldSetDefaultApp: false,
    shouldConfirmTorrentAdd: false, webHostNames: ['tovinfenn.test']
  }), { mode: 0o644 });
  fs.chmodSync(prefs, 0o644);
  env = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'HOME' && !k.startsWith('XDG_')));
  Object.assign(env, {
    HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache')
  });
  const set = spawnSync(PROGRAM, ['--set-web-password'], { env, input: PASSWORD + '\n', encoding: 'utf8' });
  assert.equal(set.status, 0, set.stderr);
  fs.chmodSync(prefs, 0o644);
  fs.chmodSync(path.join(home, 'config/tovinfenn'), 0o755);

  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  outPath = path.join(home, 'program-output.txt');
  fs.writeFileSync(outPath, '');
  await startProgram();
  const ok = await postLogin(PASSWORD);
  assert.equal(ok.status, 303);
  cookie = ok.headers['set-cookie'][0].split(';')[0];
});

after(async () => {
  if (program && program.exitCode === null) {
    const exited = new Promise((r) => program.once('exit', r));
    program.kill('SIGTERM');
    await exited;
  }
  if (home && !process.env.TVF_KEEP_TEST_HOME) fs.rmSync(home, { recursive: true, force: true });
});

test('request bodies are refused on their headers, before they are sent', async () => {
  const host = `Host: 127.0.0.1:${port}\r\n`;
  const session = `Cookie: ${cookie}\r\nOrigin: ${base}\r\n`;
  const cases = [
    { what: 'a 600 MiB POST to the page', status: 413,
      head: `POST / HTTP/1.1\r\n${host}Content-Length: ${600 * MiB}\r\n\r\n` },
    { what: 'a 200 MiB login', status: 413,
      head: `POST /login HTTP/1.1\r\n${host}Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ${200 * MiB}\r\n\r\n` },
    { what: 'a chunked POST to the page', status: 413,
      head: `POST / HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\n` },
    { what: 'a PUT with a body', status: 405,
      head: `PUT /main.html HTTP/1.1\r\n${host}Content-Length: 4096\r\n\r\n` },
    { what: 'an upload without a session', status: 403,
      head: `POST /upload HTTP/1.1\r\n${host}Origin: ${base}\r\nContent-Length: ${11 * MiB}\r\n\r\n` },
    { what: 'an 11 MiB upload with a session', status: 413,
      head: `POST /upload HTTP/1.1\r\n${host}${session}Content-Length: ${11 * MiB}\r\n\r\n` },
    { what: 'a chunked upload with a session', status: 411,
      head: `POST /upload HTTP/1.1\r\n${host}${session}Transfer-Encoding: chunked\r\n\r\n` },
    { what: 'an upload with a session from another site', status: 403,
      head: `POST /upload HTTP/1.1\r\n${host}Cookie: ${cookie}\r\nOrigin: http://evil.example\r\nContent-Length: 1000\r\n\r\n` }
  ];
  for (const c of cases) {
    assert.equal(await statusForHead(c.head), c.status, c.what);
  }
  assert.match(logText(), /refused POST \/ from 127\.0\.0\.1: a request body where none is taken/);
});

test('bodies sent anyway are not kept', async () => {
  const host = `Host: 127.0.0.1:${port}\r\n`;
  const cases = [
    { what: 'chunked POST to the page', head: `POST / HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\n`, chunked: true },
    { what: 'chunked login', head: `POST /login HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\n`, chunked: true },
    { what: 'login with a length', head: `POST /login HTTP/1.1\r\n${host}Content-Length: ${300 * MiB}\r\n\r\n`, chunked: false }
  ];
  for (const c of cases) {
    const before = memory('VmRSS');
    resetPeak();
    await pour(c.head, 300 * MiB, c.chunked);
    const grown = memory('VmHWM') - before;
    assert.ok(grown < 50 * MiB, `${c.what}: the program grew by ${Math.round(grown / MiB)} MiB`);
  }
  assert.equal((await request({ path: '/login' })).status, 200);
});

test('slow headers are closed, and a network holds a bounded number of connections', async () => {
  // One header byte a second.
  const slow = net.connect(port, '127.0.0.1');
  slow.on('error', () => {});
  await once(slow, 'connect');
  slow.write('GET /login HTTP/1.1\r\n');
  let closed = false;
  slow.on('close', () => { closed = true; });
  const drip = setInterval(() => { if (!closed) slow.write('X'); }, 1000);
  try {
    await waitFor('the slow connection closed', () => closed, 30000);
  } finally {
    clearInterval(drip);
    slow.destroy();
  }
  await waitFor('the refusal logged', () => /its request headers took over 10 seconds/.test(logText()), 10000);

  // Forty idle connections from one address: those over the limit go at once.
  const sockets = [];
  let ended = 0;
  for (let i = 0; i < 40; i++) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.on('close', () => { ended++; });
    sockets.push(s);
    await once(s, 'connect');
  }
  await waitFor('the connections over the limit closed', () => ended >= 8, 8000);
  for (const s of sockets) s.destroy();
  assert.match(logText(), /refused a connection from 127\.0\.0\.1: too many connections/);
  await waitFor('the program serving again', () => request({ path: '/login' }).then((r) => r.status === 200, () => false));
});

test('WebSocket messages are bounded as messages, also after inflation', async () => {
  // A 256 MiB message of zeros compresses to a few hundred KiB.
  const deflater = zlib.createDeflateRaw();
  const parts = [];
  deflater.on('data', (d) => parts.push(d));
  const zeros = Buffer.alloc(MiB);
  for (let i = 0; i < 256; i++) deflater.write(zeros);
  await new Promise((r) => deflater.flush(zlib.constants.Z_SYNC_FLUSH, r));
  let bomb = Buffer.concat(parts);
  bomb = bomb.subarray(0, bomb.length - 4);  // permessage-deflate drops the flush's tail
  assert.ok(bomb.length < 2 * MiB);

  const cases = [
    { what: '50 MB as 5 MB fragments', deflate: false,
      frames: () => Array.from({ length: 10 }, (_, i) =>
        frame(i === 0 ? 1 : 0, Buffer.alloc(5 * 1000 * 1000, 0x20), { fin: i === 9 })) },
    { what: 'one deflated frame of 256 MiB', deflate: true,
      frames: () => [frame(1, bomb, { rsv1: true })] }
  ];
  for (const c of cases) {
    const ws = await openBridge({ deflate: c.deflate });
    if (c.deflate) assert.match(ws.head, /Sec-WebSocket-Extensions: permessage-deflate/i);
    const before = memory('VmRSS');
    resetPeak();
    for (const f of c.frames()) {
      if (ws.closed) break;
      if (!ws.socket.write(f)) {
        await Promise.race([once(ws.socket, 'drain'), once(ws.socket, 'close')]).catch(() => {});
      }
    }
    await until(ws, () => ws.closed || ws.closeCode !== null, 'the connection closed');
    assert.equal(ws.closeCode, 1009, c.what);
    const grown = memory('VmHWM') - before;
    assert.ok(grown < 64 * MiB, `${c.what}: the program grew by ${Math.round(grown / MiB)} MiB`);
    closeBridge(ws);
    assert.equal((await request({ path: '/login' })).status, 200);
  }
  assert.match(logText(), /closed the WebSocket of 127\.0\.0\.1: a message over 16777216 bytes/);
});

test('a browser that stops reading is disconnected, not buffered', async () => {
  const slow = await openBridge();
  send(slow, { shell: 'ready' });
  await until(slow, () => slow.messages.some((m) => m.shell === 'hello'), 'the greeting');
  slow.socket.pause();
  const busy = await openBridge();
  // Titles go to every browser that is ready.
  const filler = 'x'.repeat(1000);
  for (let batch = 0; batch < 60 && !/disconnected the browser at 127\.0\.0\.1/.test(logText()); batch++) {
    let last;
    for (let i = 0; i < 1000; i++) {
      last = busy.nextId++;
      send(busy, { id: last, call: 'SetTitle', args: [`${batch}-${i} ${filler}`] });
    }
    await until(busy, () => busy.messages.some((m) => m.id === last), 'the batch answered');
    busy.messages.length = 0;
  }
  assert.match(logText(), /disconnected the browser at 127\.0\.0\.1: \d+ bytes wait for it/);
  slow.socket.resume();
  await until(slow, () => slow.closed, 'the slow browser let go');
  closeBridge(busy);
  // A browser that connects now is greeted with a title of bounded size.
  const fresh = await openBridge();
  send(fresh, { shell: 'ready' });
  const hello = await until(fresh, () => fresh.messages.find((m) => m.shell === 'hello'), 'the greeting');
  assert.ok(Buffer.byteLength(hello.title) <= 1024);
  closeBridge(fresh);
});

test('paths and links a browser names are checked on the server', async () => {
  const ws = await openBridge();
  const folderBefore = JSON.parse((await call(ws, 'getSettings', [])).result).downloadFolder;
  const missing = path.join(home, 'no-such-folder');
  for (const folder of ['/etc', '/proc/self', '/usr/share', missing, 'relative/folder']) {
    const r = await call(ws, 'saveSettings', [JSON.stringify({ downloadFolder: folder })]);
    assert.match(String(r.error), /can't be used as download folder/, folder);
  }
  assert.equal(JSON.parse((await call(ws, 'getSettings', [])).result).downloadFolder, folderBefore);
  assert.ok(!fs.existsSync(missing));

  const magnet = (n) => `magnet:?xt=urn:btih:${crypto.createHash('sha1').update(String(n)).digest('hex')}&dn=hardening${n}`;
  const cases = [
    { what: 'a folder outside the download folder', record: { url: magnet(1), folder: path.join(home, 'outside') },
      error: /must lie inside the download folder/ },
    { what: 'a folder that leaves it by ..', record: { url: magnet(2), folder: path.join(home, 'dl/../outside') },
      error: /must lie inside the download folder/ },
    { what: 'a file URL to a readable file', record: { url: 'file:///etc/hostname' }, error: /^Files on the server/ },
    { what: 'a file URL to nothing', record: { url: 'file:///no/such/file.torrent' }, error: /^Files on the server/ },
    { what: 'a plain path', record: { file: '/etc/passwd' }, error: /^Files on the server/ },
    { what: 'a link to the web port', record: { url: `http://127.0.0.1:${port}/login.torrent` }, error: /own web interface/ },
    { what: 'a link to the web port by name', record: { url: `http://localhost:${port}/x.torrent` }, error: /own web interface/ }
  ];
  const answers = new Set();
  for (const c of cases) {
    const r = await call(ws, 'AddTorrent', [JSON.stringify(c.record)]);
    assert.match(String(r.error), c.error, c.what);
    if (/^file|^\//.test(c.record.url || c.record.file)) answers.add(r.error);
  }
  // The same words whether the file is there or not.
  assert.equal(answers.size, 1);
  const many = await call(ws, 'AddTorrents', [JSON.stringify([{ url: magnet(3), folder: '/tmp' }])]);
  assert.match(String(many.error), /must lie inside the download folder/);
  // The links panel's lines likewise.
  send(ws, { shell: 'linksPanel', text: 'file:///etc/hostname.torrent' });
  const panel = await until(ws, () => ws.messages.find((m) => m.shell === 'linksPanelAnswer'), 'the links panel');
  assert.equal(panel.close, false);
  assert.ok(ws.messages.some((m) => m.shell === 'alert' && answers.has(m.message)));
  const search = await call(ws, 'saveSettings', [JSON.stringify({ searchServiceHost: `127.0.0.1:${port}` })]);
  assert.match(String(search.error), /own web interface/);

  // A folder inside the download folder is taken.
  const inside = path.join(home, 'dl/sub');
  fs.mkdirSync(inside);
  const ok = await call(ws, 'AddTorrent', [JSON.stringify({ url: magnet(4), folder: inside })]);
  assert.equal(ok.error, undefined);
  assert.equal(ok.result.length, 40);
  closeBridge(ws);
  assert.match(logText(), /refused AddTorrent from 127\.0\.0\.1: A download's folder must lie inside/);
});

test('names this machine does not have are refused before any password check', async () => {
  for (let i = 0; i < 8; i++) {
    const r = await postLogin(WRONG, { Host: `rebind.example:${port}`, Origin: `http://rebind.example:${port}` });
    assert.equal(r.status, 403);
  }
  assert.equal((await request({ path: '/login', headers: { Host: `rebind.example:${port}` } })).status, 403);
  // The owner's attempts were not spent: the right password still works.
  assert.equal((await postLogin(PASSWORD)).status, 303);
  assert.doesNotMatch(logText(), /wrong password/);
  assert.match(logText(), /Host header names no address or name of this machine \(rebind\.example/);
  // A name the owner configured is served.
  assert.equal((await request({ path: '/login', headers: { Host: `TovinFenn.test:${port}` } })).status, 200);
});

test('the profile\'s files are the user\'s alone', async () => {
  const mode = (p) => fs.statSync(p).mode & 0o777;
  // Left readable for everyone before the start: tightened.
  assert.equal(mode(path.join(home, 'config/tovinfenn/preferences.json')).toString(8), '600');
  assert.equal(mode(path.join(home, 'config/tovinfenn')).toString(8), '700');
  // The journal is written on a download's first change.
  await waitFor('the download list on disk', () => fs.existsSync(path.join(home, 'dl/.resume')) &&
    fs.readdirSync(path.join(home, 'dl/.resume')).some((n) => n.endsWith('journal') || n.includes('journal')));
  const files = [path.join(home, 'config/tovinfenn/preferences.json')];
  const folders = [path.join(home, 'config/tovinfenn'), logFolder(), path.join(home, 'dl/.resume')];
  for (const name of fs.readdirSync(logFolder())) if (name.endsWith('.log')) files.push(path.join(logFolder(), name));
  for (const name of fs.readdirSync(path.join(home, 'dl/.resume'))) {
    const p = path.join(home, 'dl/.resume', name);
    if (fs.statSync(p).isFile() && !name.endsWith('.resume') && !name.endsWith('.torrent')) files.push(p);
  }
  assert.ok(files.length >= 4, files.join(' '));
  for (const f of files) assert.equal(mode(f).toString(8), '600', f);
  for (const f of folders) assert.equal(mode(f).toString(8), '700', f);
  assert.ok(warningsFile(), 'a warnings log');
  assert.match(fs.readFileSync(path.join(logFolder(), warningsFile()), 'utf8'),
    /refused POST \/ from 127\.0\.0\.1/);
  assert.doesNotMatch(logText(), new RegExp(WRONG));
});

test('links inside the page folder are not followed', async () => {
  const link = path.join(HERE, '../../js', `zz-hardening-link-${process.pid}.js`);
  fs.symlinkSync('/etc/hostname', link);
  try {
    const r = await request({ path: '/js/' + path.basename(link), headers: { Cookie: cookie } });
    assert.equal(r.status, 404);
    assert.equal((await request({ path: '/js/app.js', headers: { Cookie: cookie } })).status, 200);
  } finally {
    fs.unlinkSync(link);
  }
  assert.match(logText(), /a link in the page folder/);
});

function bencode(v) {
  if (Buffer.isBuffer(v)) return Buffer.concat([Buffer.from(v.length + ':'), v]);
  if (typeof v === 'string') return bencode(Buffer.from(v));
  if (typeof v === 'number') return Buffer.from('i' + v + 'e');
  const keys = Object.keys(v).sort();
  return Buffer.concat([Buffer.from('d'), ...keys.flatMap((k) => [bencode(k), bencode(v[k])]), Buffer.from('e')]);
}

/* A .torrent file of one small file, different for each n. */
function smallTorrent(n) {
  const data = Buffer.alloc(16384, n);
  return bencode({ info: { length: data.length, name: `waiting-${n}.bin`, 'piece length': 16384,
    pieces: crypto.createHash('sha1').update(data).digest() } });
}

test('uploads waiting for their file selection are limited per session', async () => {
  const ws = await openBridge();
  send(ws, { shell: 'ready' });
  assert.equal((await call(ws, 'saveSettings', [JSON.stringify({ shouldConfirmTorrentAdd: true })])).error, undefined);
  const saved = [];
  for (let n = 1; n <= 6; n++) {
    const r = await request({
      method: 'POST', path: '/upload', body: smallTorrent(n),
      headers: { Cookie: cookie, Origin: base, 'Content-Type': 'application/x-bittorrent', 'X-File-Name': `waiting-${n}.torrent` }
    });
    assert.equal(r.status, 204);
    const line = await waitFor('the upload saved', () =>
      [...logText().matchAll(/saved as (\/\S+-waiting-(\d)\.torrent)/g)].find((m) => m[2] === String(n)));
    saved.push(line[1]);
    // Its file selection opens (and waits) before the next upload comes.
    await until(ws, () => ws.messages.some((m) => m.shell === 'confirmTorrentAdd' &&
      JSON.stringify(m).includes(`waiting-${n}`)), 'the file selection of upload ' + n);
  }
  await waitFor('the oldest upload declined', () => !fs.existsSync(saved[0]));
  for (const p of saved.slice(1)) assert.ok(fs.existsSync(p), p + ' still waits');
  assert.ok(ws.messages.some((m) => m.shell === 'alert' && m.message === 'An earlier upload was declined'));
  assert.match(logText(), /declined the upload \S+waiting-1\.torrent of 127\.0\.0\.1/);
  closeBridge(ws);
});

// Last: it spends this network's login attempts for a minute.
test('login attempts count per network: ten IPv6 addresses of one /64 share a limit', async (t) => {
  const probe = spawnSync('unshare', ['--net', 'true']);
  if (probe.status !== 0) {
    t.skip('no network namespace can be made here (unshare --net failed): ' + String(probe.stderr).trim());
    return;
  }
  const child = spawnSync('unshare', ['--net', process.execPath, path.join(HERE, 'network_login_child.mjs')], {
    env: Object.assign({}, env, { TOVINFENN: PROGRAM, TVF_CHILD_HOME: path.join(home, 'netns') }),
    encoding: 'utf8', timeout: 240000
  });
  assert.equal(child.status, 0, child.stderr + child.stdout);
  const result = JSON.parse(child.stdout.trim().split('\n').pop());
  // Five wrong passwords for the whole /64, whichever address sends them.
  assert.equal(result.checked, 5, JSON.stringify(result));
  assert.equal(result.limited, 45, JSON.stringify(result));
  // Another network is not held up by it.
  assert.equal(result.otherNetwork, 401, JSON.stringify(result));
});
