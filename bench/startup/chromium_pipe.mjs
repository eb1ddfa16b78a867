// Headless Chromium driven over its DevTools pipe with nothing but the calls the start-up
// benchmark makes. Playwright turns on DevTools' network events for every page, and those carry
// each WebSocket message whole: the snapshot of a 1,000 MB history arrives as one message longer
// than a JavaScript string may be, and ends the benchmark's process. Here no domain is enabled
// that carries the page's traffic.

import { spawn } from 'node:child_process';

import { CHROMIUM, makeTempDir, removeTempDir } from '../../tests/e2e/harness.mjs';
import { directEnv } from '../window/desktop_window.mjs';

// As tests/e2e/harness.mjs launches it (its background connections get in the way otherwise),
// headless as Playwright starts it.
const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--headless',
  '--hide-scrollbars',
  '--mute-audio',
  '--remote-debugging-pipe',
];

// A browser with a fresh profile; closed (and its profile removed) through `cleanup`.
// Resolves with {pid, send(method, params, sessionId), on(method, handler), close()}.
export async function launchChromium(cleanup) {
  const profile = makeTempDir('kivotra-startup-profile-');
  cleanup.add(() => removeTempDir(profile));
  const child = spawn(CHROMIUM, [...ARGS, `--user-data-dir=${profile}`, 'about:blank'], {
    env: directEnv(),
    // fd 3: commands to the browser; fd 4: its answers and events, each ending with a NUL.
    stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let nextId = 1;
  const waiting = new Map();
  const handlers = new Map();
  let pending = [];
  fromBrowser.on('data', (chunk) => {
    let start = 0;
    for (let end = chunk.indexOf(0); end >= 0; end = chunk.indexOf(0, start)) {
      pending.push(chunk.subarray(start, end));
      const message = JSON.parse(Buffer.concat(pending).toString('utf8'));
      pending = [];
      start = end + 1;
      if (message.id !== undefined) {
        const call = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) call?.reject(new Error(`${call.method}: ${message.error.message}`));
        else call?.resolve(message.result);
      } else {
        for (const handler of handlers.get(message.method) ?? []) {
          handler(message.params, message.sessionId);
        }
      }
    }
    if (start < chunk.length) pending.push(chunk.subarray(start));
  });
  exited.then(() => {
    for (const call of waiting.values()) call.reject(new Error(`${call.method}: browser gone`));
    waiting.clear();
  });
  const browser = {
    pid: child.pid,
    send(method, params = {}, sessionId = undefined) {
      const id = nextId++;
      toBrowser.write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
      return new Promise((resolve, reject) => waiting.set(id, { method, resolve, reject }));
    },
    on(method, handler) {
      if (!handlers.has(method)) handlers.set(method, []);
      handlers.get(method).push(handler);
    },
    async close() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      browser.send('Browser.close').catch(() => {});
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(timer);
    },
  };
  cleanup.add(() => browser.close());
  return browser;
}

// A new page of 1280x800 (the browser tests' viewport) attached to `browser`; resolves with
// {sessionId, send(method, params)}.
export async function openPage(browser) {
  const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
  const send = (method, params) => browser.send(method, params, sessionId);
  await send('Page.enable');
  await send('Runtime.enable');
  await send('Emulation.setDeviceMetricsOverride', {
    width: 1280,
    height: 800,
    deviceScaleFactor: 1,
    mobile: false,
  });
  return { sessionId, targetId, send };
}
