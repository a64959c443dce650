// Run by hardening.test.mjs inside a network namespace of its own (unshare
// --net): gives its loopback interface ten IPv6 addresses of one /64 and one of
// another network, starts the program on the first (TOVINFENN, profile in
// TVF_CHILD_HOME) and sends five wrong passwords from each address. Prints
// one JSON line: how many were checked (401), how many limited (429), and
// what a wrong password from the other network got.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';

const PROGRAM = process.env.TOVINFENN;
const home = process.env.TVF_CHILD_HOME;
const NET = '2001:db8:1:2::';
const OTHER = '2001:db8:9:9::1';
const PORT = 18095;

function run(...args) {
  const r = spawnSync(args[0], args.slice(1), { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(args.join(' ') + ': ' + r.stderr);
}

// The namespace's own loopback interface carries them: nothing leaves it.
run('ip', 'link', 'set', 'lo', 'up');
for (let i = 1; i <= 10; i++) run('ip', '-6', 'addr', 'add', `${NET}${i}/64`, 'dev', 'lo', 'nodad');
run('ip', '-6', 'addr', 'add', `${OTHER}/64`, 'dev', 'lo', 'nodad');

for (const d of ['config/tovinfenn', 'data', 'cache', 'dl']) fs.mkdirSync(path.join(home, d), { recursive: true });
fs.writeFileSync(path.join(home, 'config/tovinfenn/preferences.json'), JSON.stringify({
  DHTRouters: [], bindToInterface: '127.0.0.1', listenPort: 18096,
  downloadFolder: path.join(home, 'dl'), shouldSetDefaultApp: false
}));
const env = Object.assign({}, process.env, {
  HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
  XDG_CACHE_HOME: path.join(home, 'cache')
});
const set = spawnSync(PROGRAM, ['--set-web-password'], { env, input: 'the right one 42\n', encoding: 'utf8' });
if (set.status !== 0) throw new Error(set.stderr);
const program = spawn(PROGRAM, ['--web', `[${NET}1]:${PORT}`], { env, stdio: 'ignore' });

function post(from) {
  return new Promise((resolve, reject) => {
    const body = 'password=wrong';
    const req = http.request({
      host: `${NET}1`, port: PORT, method: 'POST', path: '/login', localAddress: from, agent: false,
      headers: {
        'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length,
        Origin: `http://[${NET}1]:${PORT}`
      }
    });
    req.on('response', (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  });
}

try {
  for (let i = 0; ; i++) {
    const up = await new Promise((resolve) => {
      const req = http.get({ host: `${NET}1`, port: PORT, path: '/login', agent: false }, (res) => {
        res.resume();
        resolve(res.statusCode === 200);
      });
      req.on('error', () => resolve(false));
    });
    if (up) break;
    if (i > 600) throw new Error('the program did not start');
    await new Promise((r) => setTimeout(r, 100));
  }
  let checked = 0;
  let limited = 0;
  for (let i = 1; i <= 10; i++) {
    for (let k = 0; k < 5; k++) {
      const status = await post(`${NET}${i}`);
      if (status === 401) checked++;
      else if (status === 429) limited++;
    }
  }
  const otherNetwork = await post(OTHER);
  console.log(JSON.stringify({ checked, limited, otherNetwork }));
} finally {
  program.kill('SIGTERM');
}
