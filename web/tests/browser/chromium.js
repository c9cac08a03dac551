// Headless Chromium driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: JSON messages, each ended by a NUL byte, on
// file descriptors 3 and 4), and a static file server on 127.0.0.1 for the
// pages. Only Node's own modules are used; the browser is the system's.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

// The web folder, which the browser tests serve.
export const webRoot = fileURLToPath(new URL('../..', import.meta.url)).replace(/\/$/, '');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.wasm': 'application/wasm',
  '.json': 'application/json',
  '.png': 'image/png',
  '.css': 'text/css',
};

// Serves `root` on 127.0.0.1 at a free port; resolves to { url, close }.
export async function serve(root) {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep) && file !== root) {
      response.writeHead(403).end();
      return;
    }
    if (path.endsWith('/')) file = join(file, 'index.html');
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'Content-Type': types[extname(file)] || 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    // Ends the connections a browser keeps open too, which would otherwise
    // hold close() until they time out.
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

export function chromiumPath() {
  return process.env.SORVANE_CHROMIUM || '/usr/bin/chromium';
}

// false when the browser is there; otherwise why the tests that need it skip.
export function chromiumMissing() {
  return existsSync(chromiumPath()) ? false : `${chromiumPath()} not found (Debian package chromium)`;
}

// Starts the browser; resolves to a page session with send(), on(),
// consoleErrors and close().
export async function launch({ width = 1280, height = 900, extraArgs = [] } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'sorvane-chromium-'));
  // The sandbox cannot start as root (CI runs as root); anyone else keeps it.
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const browser = spawn(chromiumPath(), [
    '--headless', ...(asRoot ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-dev-shm-usage',
    '--no-first-run', '--no-default-browser-check', '--disable-extensions',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required', '--mute-audio',
    `--window-size=${width},${height}`, `--user-data-dir=${profile}`,
    ...extraArgs, '--remote-debugging-pipe', 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  let stderr = '';
  browser.stderr.on('data', (chunk) => { stderr += chunk; });
  const toBrowser = browser.stdio[3];
  const fromBrowser = browser.stdio[4];

  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  let buffered = '';
  fromBrowser.on('data', (chunk) => {
    buffered += chunk.toString('utf8');
    let end;
    while ((end = buffered.indexOf('\0')) >= 0) {
      const message = JSON.parse(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
      if (message.id && pending.has(message.id)) {
        const { resolve, reject } = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) reject(new Error(`${message.error.message} (${message.error.code})`));
        else resolve(message.result);
      } else if (message.method) {
        for (const listener of listeners.get(message.method) || []) listener(message.params, message.sessionId);
      }
    }
  });
  const exited = new Promise((resolve) => browser.on('exit', resolve));
  exited.then(() => {
    for (const { reject } of pending.values()) reject(new Error(`chromium exited: ${stderr.trim().split('\n').pop()}`));
    pending.clear();
  });

  const raw = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
  });

  const { targetId } = await raw('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await raw('Target.attachToTarget', { targetId, flatten: true });
  const send = (method, params) => raw(method, params, sessionId);
  const on = (method, listener) => {
    if (!listeners.has(method)) listeners.set(method, []);
    listeners.get(method).push((params, session) => { if (session === sessionId) listener(params); });
  };

  const consoleErrors = [];
  on('Runtime.consoleAPICalled', (p) => {
    if (p.type === 'error' || p.type === 'assert') {
      consoleErrors.push(p.args.map((a) => a.value ?? a.description ?? '').join(' '));
    }
  });
  on('Runtime.exceptionThrown', (p) => {
    consoleErrors.push(p.exceptionDetails.exception?.description || p.exceptionDetails.text);
  });
  on('Log.entryAdded', (p) => {
    if (p.entry.level === 'error') consoleErrors.push(`${p.entry.text} ${p.entry.url || ''}`.trim());
  });
  await send('Runtime.enable');
  await send('Log.enable');
  await send('Page.enable');

  return {
    send,
    browserSend: raw,
    on,
    consoleErrors,
    // Navigates and waits for the load event (30 s at most).
    async open(url) {
      let timer;
      const loaded = new Promise((resolve, reject) => {
        on('Page.loadEventFired', resolve);
        timer = setTimeout(() => reject(new Error(`${url} did not finish loading in 30 s`)), 30000);
      });
      try {
        const result = await send('Page.navigate', { url });
        if (result.errorText) throw new Error(`could not open ${url}: ${result.errorText}`);
        await loaded;
      } finally {
        clearTimeout(timer);
      }
    },
    // Resolves once `condition` (an expression) is true in the page; rejects
    // after `seconds`.
    waitFor(condition, seconds = 30) {
      return this.evaluate(`new Promise((resolve, reject) => {
        const until = Date.now() + ${1000 * seconds};
        const poll = () => {
          if (${condition}) resolve(true);
          else if (Date.now() > until) reject(new Error(${JSON.stringify(`timed out waiting for ${condition}`)}));
          else setTimeout(poll, 20);
        };
        poll();
      })`);
    },
    // Evaluates an expression in the page, awaiting a promise, and returns
    // its value (thrown errors become exceptions here).
    async evaluate(expression) {
      const result = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
      if (result.exceptionDetails) {
        throw new Error(result.exceptionDetails.exception?.description || result.exceptionDetails.text);
      }
      return result.result.value;
    },
    async close() {
      try {
        await Promise.race([raw('Browser.close'), exited]);
      } catch {
        // The browser may already be gone.
      }
      const timer = setTimeout(() => browser.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
      await rm(profile, { recursive: true, force: true });
    },
  };
}
