// What the browser tests share: `kivotra serve` started as a user starts it, Debian's Chromium
// driven by playwright-core, a waiting helper, and clean-up that runs however a test ends.
//
// The program comes from KIVOTRA_BINARY; playwright-core is taken from the UI's own
// node_modules, so the tests need nothing installed of their own.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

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

// A program that prints its URL on the first line of stdout once it listens, started without
// the developer's proxy settings. Resolves with the URL; `stop()` sends SIGTERM (SIGKILL when
// that is not enough) and resolves with the exit status.
async function startListeningProgram(binary, args) {
  const child = spawn(binary, args, {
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

  const program = {
    child,
    exited,
    stderr: () => stderr,
    async stop() {
      if (!liveChildren.has(child)) return exited;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_MS);
      const status = await exited;
      clearTimeout(timer);
      return status;
    },
  };
  try {
    program.url = await firstLine(child, exited);
  } catch (error) {
    await program.stop();
    throw new Error(`${binary} did not start: ${error.message}\n${stderr}`);
  }
  return program;
}

// `kivotra serve` on a free loopback port over `dataDir`. Resolves once it has printed its URL.
export async function startServer(dataDir) {
  const server = await startListeningProgram(kivotraBinary(), [
    'serve',
    '--port',
    '0',
    '--data-dir',
    dataDir,
  ]);
  server.dataDir = dataDir;
  const parsed = new URL(server.url);
  if (!parsed.searchParams.get('token')) {
    await server.stop();
    throw new Error(`kivotra serve printed no URL with a token: ${server.url}`);
  }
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

// --- the mock LLM server ----------------------------------------------------------------------

// KIVOTRA_MOCK_LLM, else `kivotra_mock_llm` beside the kivotra program (both are built into the
// build folder's top).
export function mockLlmBinary() {
  return process.env.KIVOTRA_MOCK_LLM || join(dirname(kivotraBinary()), 'kivotra_mock_llm');
}

// The mock LLM program over `scenario` (a list of entries); stopped through `cleanup`. Its
// control requests change the scenario, read what models were sent and open gates.
export async function startMockLlm(cleanup, scenario) {
  const dir = makeTempDir('kivotra-e2e-mock-');
  cleanup.add(() => removeTempDir(dir));
  const file = join(dir, 'scenario.json');
  writeFileSync(file, JSON.stringify(scenario));
  const program = await startListeningProgram(mockLlmBinary(), ['--scenario', file]);
  cleanup.add(() => program.stop());

  const control = async (method, path, body) => {
    const response = await fetch(`${program.url}/__mock/${path}`, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} /__mock/${path}: ${response.status} ${text}`);
    return text;
  };
  return {
    url: program.url,
    stderr: program.stderr,
    setScenario: (entries) => control('PUT', 'scenario', entries),
    // Every model request so far: {method, path, headers, body, json}.
    requests: async () => JSON.parse(await control('GET', 'requests')),
    openGate: (name) => control('POST', `gates/${encodeURIComponent(name)}`),
  };
}

// A loopback HTTP server that answers every request with 200 and the text `answer`, and keeps
// what it got: {method, url, headers, body}.
export async function startRecordingServer(cleanup, answer = 'ok') {
  const received = [];
  const site = createServer((request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (text) => {
      body += text;
    });
    request.on('end', () => {
      received.push({ method: request.method, url: request.url, headers: request.headers, body });
      response.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      response.end(answer);
    });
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
  return { url: `http://127.0.0.1:${site.address().port}`, received };
}

// --- calls from the page ----------------------------------------------------------------------

// Makes one bridge call over a WebSocket of the served page (its cookie lets it in), as the UI
// does; resolves with the answer's value, or fails with the call's failure text.
export async function bridgeCall(page, call, args = {}) {
  const answer = await page.evaluate(
    ({ call, args, timeout }) =>
      new Promise((resolve) => {
        const socket = new WebSocket(new URL('/ws', location.href).href.replace(/^http/, 'ws'));
        const finish = (result) => {
          clearTimeout(timer);
          socket.close();
          resolve(result);
        };
        const timer = setTimeout(() => finish({ ok: false, error: 'no answer in time' }), timeout);
        socket.onopen = () => socket.send(JSON.stringify({ id: 1, call, args }));
        // Store and chat events come on the same socket; only the answer carries the id.
        socket.onmessage = (event) => {
          const frame = JSON.parse(event.data);
          if (frame.id === 1) finish(frame);
        };
        socket.onclose = () => finish({ ok: false, error: 'the socket closed' });
      }),
    { call, args, timeout: WAIT_MS },
  );
  if (!answer.ok) throw new Error(`${call}: ${answer.error}`);
  return answer.value;
}
