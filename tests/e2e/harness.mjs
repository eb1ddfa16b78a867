// What the browser tests share: `kivotra serve` started as a user starts it, Debian's Chromium
// driven by playwright-core, a waiting helper, and clean-up that runs however a test ends.
//
// The program comes from KIVOTRA_BINARY; playwright-core is taken from the UI's own
// node_modules, so the tests need nothing installed of their own.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const requireFromUi = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = requireFromUi('playwright-core');

export const CHROMIUM = process.env.KIVOTRA_CHROMIUM || '/usr/bin/chromium';

// Without the background-networking flags Chromium's own connections get in the way of the
// page's (refused many at a time); the user data folder is given by launchPersistentContext.
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Generous bounds: two cores shared by several builds make everything slow at times, but no
// wait may hang a run.
export const WAIT_MS = 20_000;
const START_MS = 30_000;
const STOP_MS = 10_000;

// Loopback servers must be reached directly, whatever proxy the developer's shell sets.
const PROXY_VARIABLES = [
  'http_proxy',
  'HTTP_PROXY',
  'https_proxy',
  'HTTPS_PROXY',
  'ALL_PROXY',
  'all_proxy',
  'NO_PROXY',
  'no_proxy',
];

function directEnv() {
  const env = { ...process.env };
  for (const name of PROXY_VARIABLES) delete env[name];
  return env;
}

// --- clean-up ---------------------------------------------------------------------------------
//
// Everything started or created is registered here at once, so a failing test (or a harness
// that throws halfway) still leaves no process and no folder behind.

const liveChildren = new Set();
const liveDirs = new Set();

export function makeTempDir(prefix = 'kivotra-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  liveDirs.add(dir);
  return dir;
}

export function removeTempDir(dir) {
  rmSync(dir, { recursive: true, force: true });
  liveDirs.delete(dir);
}

// Last resort when the test runner exits without running the hooks (an uncaught error, an
// interrupt). Playwright kills its browsers on exit itself.
process.on('exit', () => {
  for (const child of liveChildren) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
  for (const dir of liveDirs) {
    try {
      rmSync(dir, { recursive: true, force: true });
    } catch {
      // a dying browser may still be writing into its profile
    }
  }
});
// An interrupt closes the browsers first (bounded), so their profiles can be removed after.
const liveContexts = new Set();
for (const [signal, number] of [
  ['SIGINT', 2],
  ['SIGTERM', 15],
]) {
  process.on(signal, () => {
    const closing = [...liveContexts].map((context) => context.close().catch(() => {}));
    const bound = new Promise((resolve) => setTimeout(resolve, STOP_MS));
    Promise.race([Promise.all(closing), bound]).then(() => process.exit(128 + number));
  });
}

// A list of undo steps, run last first; each step runs even when an earlier one throws.
export class Cleanup {
  #steps = [];

  add(step) {
    this.#steps.push(step);
  }

  async run() {
    const errors = [];
    while (this.#steps.length > 0) {
      const step = this.#steps.pop();
      try {
        await step();
      } catch (error) {
        errors.push(error);
      }
    }
    if (errors.length > 0) throw errors[0];
  }
}

// --- waiting ----------------------------------------------------------------------------------

// Asks `probe` again until `accept` takes its answer, at most `timeout` ms; then fails with
// the last answer, so a failure says what was seen instead of only that time ran out.
export async function eventually(
  description,
  probe,
  accept = Boolean,
  { timeout = WAIT_MS, interval = 100 } = {},
) {
  const deadline = Date.now() + timeout;
  let last;
  let lastError;
  for (;;) {
    try {
      last = await probe();
      lastError = undefined;
      if (accept(last)) return last;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) {
      const seen = lastError ? `error: ${lastError.message ?? lastError}` : JSON.stringify(last);
      throw new Error(`timed out waiting for ${description}; last seen: ${seen}`);
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// --- the program ------------------------------------------------------------------------------

export function kivotraBinary() {
  const binary = process.env.KIVOTRA_BINARY;
  if (!binary) throw new Error('KIVOTRA_BINARY is not set (the path of the kivotra program)');
  return binary;
}

// `kivotra serve` on a free loopback port over `dataDir`. Resolves once it has printed its URL.
export async function startServer(dataDir) {
  const child = spawn(kivotraBinary(), ['serve', '--port', '0', '--data-dir', dataDir], {
    env: directEnv(),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  liveChildren.add(child);
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    stderr += text;
  });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      liveChildren.delete(child);
      resolve({ code, signal });
    });
    // A program that cannot be started (missing, not executable) never exits: say so instead.
    child.on('error', (error) => {
      liveChildren.delete(child);
      stderr += `${error.message}\n`;
      resolve({ code: null, signal: null, error: error.message });
    });
  });

  const server = {
    child,
    dataDir,
    exited,
    stderr: () => stderr,
    // SIGTERM, as a service manager stops it; resolves with the exit status.
    async stop() {
      if (!liveChildren.has(child)) return exited;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_MS);
      const status = await exited;
      clearTimeout(timer);
      return status;
    },
  };

  let url;
  try {
    url = await firstLine(child, exited);
  } catch (error) {
    await server.stop();
    throw new Error(`kivotra serve did not start: ${error.message}\n${stderr}`);
  }
  const parsed = new URL(url);
  if (!parsed.searchParams.get('token')) {
    await server.stop();
    throw new Error(`kivotra serve printed no URL with a token: ${url}`);
  }
  server.url = url;
  server.origin = parsed.origin;
  return server;
}

function firstLine(child, exited) {
  return new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => reject(new Error('no URL within the start time')), START_MS);
    const done = (settle, value) => {
      clearTimeout(timer);
      child.stdout.off('data', onData);
      // Keep draining stdout so the program never blocks on a full pipe.
      child.stdout.resume();
      settle(value);
    };
    const onData = (text) => {
      buffered += text;
      const end = buffered.indexOf('\n');
      if (end >= 0) done(resolve, buffered.slice(0, end).trim());
    };
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', onData);
    exited.then(({ code, signal }) =>
      done(reject, new Error(`exited (code ${code}, signal ${signal}) before printing a URL`)),
    );
  });
}

// --- the browser ------------------------------------------------------------------------------

// A fresh Chromium profile; the context is closed and the profile removed by `cleanup`.
export async function launchBrowser(cleanup) {
  const profile = makeTempDir('kivotra-e2e-profile-');
  cleanup.add(() => removeTempDir(profile));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    env: directEnv(),
    viewport: { width: 1280, height: 800 },
    timeout: START_MS,
  });
  liveContexts.add(context);
  cleanup.add(async () => {
    liveContexts.delete(context);
    await context.close();
  });
  context.setDefaultTimeout(WAIT_MS);
  return context;
}

// A data folder, a server over it and a browser; everything goes away through `cleanup`.
// `restart()` stops the server and starts it again over the same folder (new port, new token).
export async function startSession(cleanup) {
  const root = makeTempDir();
  cleanup.add(() => removeTempDir(root));
  const dataDir = join(root, 'data');
  const session = { dataDir };
  session.server = await startServer(dataDir);
  cleanup.add(() => session.server.stop());
  session.context = await launchBrowser(cleanup);
  session.restart = async () => {
    const status = await session.server.stop();
    if (status.code !== 0) {
      throw new Error(`kivotra serve exited with ${JSON.stringify(status)} after SIGTERM`);
    }
    session.server = await startServer(dataDir);
    return session.server;
  };
  return session;
}

// A plain page served by Node from another loopback port: an origin that is not the server's.
export async function startForeignSite(cleanup, html) {
  const site = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(html);
  });
  await new Promise((resolve, reject) => {
    site.once('error', reject);
    site.listen(0, '127.0.0.1', resolve);
  });
  cleanup.add(
    () =>
      new Promise((resolve) => {
        site.closeAllConnections();
        site.close(() => resolve());
      }),
  );
  return `http://127.0.0.1:${site.address().port}/`;
}
