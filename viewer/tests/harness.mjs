// Starts a real zorv_server on free loopback ports and stops it again.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const viewerDir = join(dirname(fileURLToPath(import.meta.url)), '..');

// `host` is the HTTP bind address; any other than 127.0.0.1 needs the token,
// which comes back in `tokenUrl` (the address the server printed).
export function startServer(serverPath, extraArgs = [], host = '127.0.0.1') {
  const proc = spawn(serverPath, ['--listen', '127.0.0.1:0', '--http', `${host}:0`, '--web', join(viewerDir, 'dist'), ...extraArgs], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`zorv_server did not report its ports in time:\n${out}`));
    }, 15000);
    const onData = (d) => {
      out += d;
      const proto = /protocol on 127\.0\.0\.1:(\d+)/.exec(out);
      const http = /http on (http:\/\/[0-9.]+:\d+)\/(\S*)\n/.exec(out);
      if (proto && http) {
        clearTimeout(timer);
        resolve({
          proto: Number(proto[1]),
          url: http[1],
          tokenUrl: `${http[1]}/${http[2]}`,
          stop: () =>
            new Promise((res) => {
              if (proc.exitCode !== null) return res();
              const kill = setTimeout(() => proc.kill('SIGKILL'), 5000);
              proc.once('exit', () => {
                clearTimeout(kill);
                res();
              });
              proc.kill('SIGTERM');
            }),
        });
      }
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', onData);
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`zorv_server exited with ${code}:\n${out}`));
    });
  });
}

// Runs a sender program against the server; resolves with its output.
export function runSender(path, port, timeoutMs = 120000) {
  return new Promise((resolve, reject) => {
    const p = spawn(path, [], { env: { ...process.env, DAXOHOST: '127.0.0.1', DAXOPORT: String(port) }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (out += d));
    const timer = setTimeout(() => p.kill('SIGKILL'), timeoutMs);
    p.once('exit', (code) => {
      clearTimeout(timer);
      if (code === 0) resolve(out);
      else reject(new Error(`${path} exited with ${code}:\n${out}`));
    });
  });
}

export function args(argv) {
  const a = {};
  for (let k = 0; k < argv.length; k++) {
    if (argv[k].startsWith('--')) {
      const key = argv[k].slice(2);
      const v = argv[k + 1] && !argv[k + 1].startsWith('--') ? argv[++k] : 'true';
      a[key] = v;
    }
  }
  return a;
}

export async function waitFor(fn, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
