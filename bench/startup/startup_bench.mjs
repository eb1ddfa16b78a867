// Start-up with large chat histories, in the desktop window (WebKitGTK under Xvfb) and in
// headless Chromium against `kivotra serve`, for one build or an older one beside it. Prints
// figures and never fails on them.
//
//   node bench/startup/startup_bench.mjs --build BUILD [--before BUILD_BEFORE]
//     --sizes LIST      history sizes in MB (1,20,200,1000)
//     --where LIST      window,browser (both)
//     --timeout S       give a run up after S seconds and report it as "> S s" (240)
//     --label NAME      what the tables call BUILD ("after" with --before, else "build")
//     --json FILE       also write every figure as JSON
//
// Histories come from bench/chat_stream/history_db.mjs's cache (/var/tmp/kivotra-bench-history,
// or KIVOTRA_BENCH_HISTORY_DIR; generated on first use: the 1,000 MB one takes a few minutes and
// 1.1 GB of disk); every run starts on a fresh copy, as the program upgrades the file it opens.
//
// For each size, build and place, on the same page script:
// - the first usable frame: the sidebar's chat list drawn (its first 20 rows, or all of a
//   shorter list), every card of the current chat (the newest) drawn, and the message field
//   present and enabled; the time is taken in the animation frame after the one whose callbacks
//   saw all that (that one has been painted), as performance.timeOrigin + performance.now().
//   - window: spawn of `kivotra --bench-script` → that frame, split at the page's navigation
//     start (before it: the program's start, the stores' load, the window and the web process);
//     resident memory (VmRSS) of kivotra and of its WebKit web and network processes when the
//     page's report arrives. WebKit offers no JS heap figure to a page (no performance.memory).
//   - browser (driven over DevTools' pipe by chromium_pipe.mjs, which says why not by
//     Playwright): spawn of `kivotra serve` → its URL printed, then page load → that frame; bytes
//     the page received over the WebSocket until then (counted by the page's script in each
//     message, text as UTF-8: DevTools would hand a large history's snapshot to this process
//     whole, beyond what a JavaScript string holds at 1,000 MB), the page's JS heap
//     (CDP Runtime.getHeapUsage), the RSS of kivotra and of the page's renderer.
// - opening the largest stored chat (not the current one) from the sidebar a second after
//   that: click to the first frame with all its cards (bench/chat_stream/open_chat_bench.mjs's
//   way), and the memory again then.
// The window runs on an Xvfb display of this benchmark's own (1440x900x24, as xvfb-run gives
// the tests), started once so that its start is in no figure. A build without --bench-script
// (older than the flag) has no window figures.

import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

import { Cleanup, makeTempDir, removeTempDir } from '../../tests/e2e/harness.mjs';
import { cachedHistory, copyHistory } from '../chat_stream/history_db.mjs';
import { chromiumProcesses, rssMb } from '../chat_stream/proc_cpu.mjs';
import {
  directEnv,
  hasBenchScript,
  pageScript,
  runWindow,
  startXvfb,
  windowMemory,
} from '../window/desktop_window.mjs';
import { launchChromium, openPage } from './chromium_pipe.mjs';

const { values: args } = parseArgs({
  options: {
    build: { type: 'string' },
    before: { type: 'string' },
    sizes: { type: 'string', default: '1,20,200,1000' },
    where: { type: 'string', default: 'window,browser' },
    timeout: { type: 'string', default: '240' },
    json: { type: 'string' },
    label: { type: 'string' },
  },
});

function usage(problem) {
  console.error(problem);
  console.error(
    'usage: node bench/startup/startup_bench.mjs --build BUILD [--before BUILD_BEFORE]\n' +
      '  [--sizes 1,20,200,1000] [--where window,browser] [--timeout 240] [--label NAME]\n' +
      '  [--json FILE]',
  );
  process.exit(2);
}

if (!args.build) usage('--build is required');
const SIZES = args.sizes.split(',').map(Number);
if (!SIZES.every((n) => n > 0)) usage(`--sizes must be positive numbers: ${args.sizes}`);
const WHERE = args.where.split(',');
if (!WHERE.every((w) => w === 'window' || w === 'browser')) usage(`unknown --where ${args.where}`);
const TIMEOUT_MS = Number(args.timeout) * 1000;
if (!(TIMEOUT_MS > 0)) usage('--timeout must be a positive number of seconds');
const BUILDS = [
  ...(args.before ? [{ label: 'before', dir: resolve(args.before) }] : []),
  { label: args.label ?? (args.before ? 'after' : 'build'), dir: resolve(args.build) },
];
// The page settles this long after its first usable frame before the chat is opened.
const SETTLE_MS = 1000;
const SIDEBAR_ROWS = 20;

// --- the page's side --------------------------------------------------------------------------

// Runs in the page (the window's user script at document end; in Chromium a script evaluated
// on each new document, before the page's own). Reports through bench.report in the window,
// through a DevTools binding in Chromium. Must not use anything from outside its body.
function startupProbe(params) {
  if (window.__kivotraStartupProbe) return;
  window.__kivotraStartupProbe = true;
  const epoch = () => performance.timeOrigin + performance.now();
  const socket = { bytes: 0, messages: 0 };
  if (params.countSocket && window.WebSocket) {
    const Native = window.WebSocket;
    const encoder = new TextEncoder();
    window.WebSocket = class extends Native {
      constructor(...rest) {
        super(...rest);
        this.addEventListener('message', (event) => {
          socket.messages += 1;
          const data = event.data;
          socket.bytes +=
            typeof data === 'string' ? encoder.encode(data).length : (data.byteLength ?? data.size);
        });
      }
    };
  }
  const report = (fields) => {
    const message = { ...fields, socketBytes: socket.bytes, socketMessages: socket.messages };
    if (window.__kivotraBenchReport) return window.__kivotraBenchReport(JSON.stringify(message));
    return window.webkit.messageHandlers.kivotra.postMessage(
      JSON.stringify({ call: 'bench.report', args: message }),
    );
  };
  let errors = 0;
  window.addEventListener('error', (event) => {
    if (errors++ < 3) report({ phase: 'page-error', message: String(event.message) });
  });
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const count = (selector) => document.querySelectorAll(selector).length;
  const usable = () => {
    const field = document.querySelector('textarea.input-field');
    return (
      count('.sidebar-item-main') >= params.sidebarRows &&
      count('article.response-card') >= params.currentCards &&
      field !== null &&
      !field.disabled
    );
  };
  (async () => {
    while (!usable()) await frame();
    // That frame's callbacks saw it; this one comes after it was painted.
    await frame();
    const readyAt = epoch();
    await report({
      phase: 'ready',
      readyAt,
      timeOrigin: performance.timeOrigin,
      heapBytes: performance.memory?.usedJSHeapSize ?? null,
      sidebarRows: count('.sidebar-item-main'),
      cards: count('article.response-card'),
    });
    if (!params.open) {
      await report({ phase: 'end', done: true });
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, params.settleMs));
    for (const card of document.querySelectorAll('article.response-card')) {
      card.dataset.before = '';
    }
    // A long list makes its rows when it comes near them, as a user scrolls to the chat.
    const group = document.querySelectorAll('.sidebar-group')[Math.floor(params.open.index / 24)];
    group?.scrollIntoView({ block: 'center' });
    let item = null;
    for (let i = 0; i < 300 && !item; i++) {
      item = group?.querySelectorAll('.sidebar-item-main')[params.open.index % 24] ?? null;
      if (!item) await frame();
    }
    await frame();
    const title = item?.querySelector('.sidebar-item-label')?.textContent ?? null;
    const started = performance.now();
    item.click();
    for (;;) {
      await frame();
      const stale = count('article.response-card[data-before]');
      if (stale === 0 && count('article.response-card') >= params.open.answers) break;
    }
    await frame();
    await report({
      phase: 'open',
      openMs: performance.now() - started,
      titleMatches: title === params.open.title,
      cards: count('article.response-card'),
      done: true,
    });
  })().catch((error) => report({ phase: 'error', message: String(error), done: true }));
}

function probeParams(history, countSocket) {
  const { list, models } = history;
  const others = list.map((chat, index) => ({ ...chat, index })).slice(1);
  const largest = others.sort((a, b) => b.bytes - a.bytes)[0];
  return {
    sidebarRows: Math.min(list.length, SIDEBAR_ROWS),
    currentCards: list[0].rounds * models,
    settleMs: SETTLE_MS,
    countSocket,
    open: largest
      ? {
          index: largest.index,
          title: largest.title,
          answers: largest.rounds * models,
          bytes: largest.bytes,
        }
      : null,
  };
}

// --- the window ---------------------------------------------------------------------------------

async function windowRun(build, history, display) {
  const root = makeTempDir('kivotra-startup-window-');
  try {
    const dataDir = join(root, 'data');
    copyHistory(history.db, dataDir);
    const memory = {};
    const run = await runWindow({
      binary: join(build.dir, 'kivotra'),
      dataDir,
      scriptDir: root,
      script: pageScript(startupProbe, probeParams(history, false)),
      display,
      timeoutMs: TIMEOUT_MS,
      onReport: (report, window) => {
        if (report.phase === 'ready' || report.phase === 'open') {
          memory[report.phase] = windowMemory(window.pid);
        }
      },
    });
    const ready = run.reports.find((r) => r.phase === 'ready');
    const open = run.reports.find((r) => r.phase === 'open');
    const problems = run.reports
      .filter((r) => r.phase === 'error' || r.phase === 'page-error')
      .map((r) => r.message);
    if (!run.timedOut && !open && run.exit.code !== 0) {
      problems.push(`exit ${JSON.stringify(run.exit)}: ${run.stderr.trim().slice(-300)}`);
    }
    return {
      where: 'window',
      timedOut: run.timedOut,
      ready: ready
        ? {
            totalMs: ready.readyAt - run.spawnedAt,
            beforeNavigationMs: ready.timeOrigin - run.spawnedAt,
            pageMs: ready.readyAt - ready.timeOrigin,
            sidebarRows: ready.sidebarRows,
            cards: ready.cards,
            memory: memory.ready,
            heapMb: ready.heapBytes === null ? null : ready.heapBytes / 1048576,
          }
        : null,
      open: open ? { ms: open.openMs, titleMatches: open.titleMatches, memory: memory.open } : null,
      problems,
    };
  } finally {
    removeTempDir(root);
  }
}

// --- the browser --------------------------------------------------------------------------------

// `kivotra serve` over `dataDir`; resolves once it has printed its URL (or fails after
// `timeoutMs`, having killed it).
function startServe(binary, dataDir, timeoutMs) {
  const child = spawn(binary, ['serve', '--port', '0', '--data-dir', dataDir], {
    env: directEnv(),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    stderr += text;
  });
  const exited = new Promise((done) => {
    child.on('exit', (code, signal) => done({ code, signal }));
    child.on('error', (error) => done({ code: null, signal: null, error: error.message }));
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
    await exited;
    clearTimeout(timer);
  };
  const url = new Promise((done, fail) => {
    let text = '';
    const timer = setTimeout(() => fail(new Error('timeout')), timeoutMs);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (piece) => {
      text += piece;
      if (text.includes('\n')) {
        clearTimeout(timer);
        child.stdout.resume();
        done(text.slice(0, text.indexOf('\n')).trim());
      }
    });
    exited.then((status) => {
      clearTimeout(timer);
      fail(new Error(`exited before printing a URL: ${JSON.stringify(status)} ${stderr}`));
    });
  });
  return { child, url, stop, stderr: () => stderr };
}

async function browserRun(build, history) {
  const cleanup = new Cleanup();
  const root = makeTempDir('kivotra-startup-browser-');
  cleanup.add(() => removeTempDir(root));
  const result = { where: 'browser', timedOut: false, ready: null, open: null, problems: [] };
  try {
    const dataDir = join(root, 'data');
    copyHistory(history.db, dataDir);
    const browser = await launchChromium(cleanup);
    const page = await openPage(browser);
    let server = null;
    const memory = async () => {
      const renderer = chromiumProcesses(process.pid).filter((p) => p.kind === 'renderer');
      let heapMb = null;
      try {
        heapMb = (await page.send('Runtime.getHeapUsage')).usedSize / 1048576;
      } catch {
        // the page is gone
      }
      return {
        kivotraMb: rssMb(server.child.pid),
        rendererMb: Math.max(0, ...renderer.map((p) => rssMb(p.pid) ?? 0)),
        heapMb,
      };
    };
    const reports = [];
    let finished;
    const done = new Promise((resolveDone) => (finished = resolveDone));
    browser.on('Runtime.bindingCalled', async (params, sessionId) => {
      if (sessionId !== page.sessionId || params.name !== '__kivotraBenchReport') return;
      const report = JSON.parse(params.payload);
      report.receivedAt = Date.now();
      if (report.phase === 'ready' || report.phase === 'open') report.memory = await memory();
      reports.push(report);
      if (report.done) finished();
    });
    browser.on('Inspector.targetCrashed', (_, sessionId) => {
      if (sessionId !== page.sessionId) return;
      result.problems.push('the page crashed');
      finished();
    });
    await page.send('Runtime.addBinding', { name: '__kivotraBenchReport' });
    await page.send('Page.addScriptToEvaluateOnNewDocument', {
      source: pageScript(startupProbe, probeParams(history, true)),
    });

    const spawnedAt = Date.now();
    const deadline = spawnedAt + TIMEOUT_MS;
    server = startServe(join(build.dir, 'kivotra'), dataDir, TIMEOUT_MS);
    cleanup.add(() => server.stop());
    let url;
    try {
      url = await server.url;
    } catch (error) {
      if (error.message === 'timeout') result.timedOut = true;
      else result.problems.push(error.message.slice(0, 300));
      return result;
    }
    const urlAt = Date.now();
    result.serverMs = urlAt - spawnedAt;
    let bound;
    const timedOut = new Promise((resolveLate) => {
      bound = setTimeout(() => resolveLate('late'), Math.max(0, deadline - Date.now()));
    });
    try {
      await page.send('Page.navigate', { url });
      result.timedOut = (await Promise.race([done, timedOut])) === 'late';
    } catch (error) {
      result.problems.push(String(error.message ?? error).slice(0, 300));
    } finally {
      clearTimeout(bound);
    }
    const ready = reports.find((r) => r.phase === 'ready');
    const open = reports.find((r) => r.phase === 'open');
    for (const r of reports) if (/error/.test(r.phase)) result.problems.push(r.message);
    if (ready) {
      result.ready = {
        totalMs: ready.readyAt - spawnedAt,
        serverMs: urlAt - spawnedAt,
        pageMs: ready.readyAt - urlAt,
        socketMb: ready.socketBytes / 1048576,
        socketMessages: ready.socketMessages,
        sidebarRows: ready.sidebarRows,
        cards: ready.cards,
        memory: ready.memory,
      };
    }
    if (open) {
      result.open = {
        ms: open.openMs,
        titleMatches: open.titleMatches,
        socketMb: (open.socketBytes - (ready?.socketBytes ?? 0)) / 1048576,
        memory: open.memory,
      };
    }
    return result;
  } catch (error) {
    result.problems.push(String(error.message ?? error).slice(0, 300));
    return result;
  } finally {
    await cleanup.run().catch(() => {});
  }
}

// --- printing -------------------------------------------------------------------------------------

const LATE = `> ${TIMEOUT_MS / 1000} s`;
const sec = (ms) => (ms === null || ms === undefined ? '—' : `${(ms / 1000).toFixed(2)} s`);
const msText = (ms) => (ms === null || ms === undefined ? '—' : `${Math.round(ms)} ms`);
const mb = (x) => (x === null || x === undefined ? '—' : `${Math.round(x)}`);
const cell = (text, width) => String(text).padStart(width);

function windowRow(r) {
  const late = r.timedOut ? LATE : '—';
  const m = r.ready?.memory;
  const o = r.open;
  return [
    cell(r.size, 6),
    cell(r.build, 8),
    cell(r.ready ? sec(r.ready.beforeNavigationMs) : '', 12),
    cell(r.ready ? sec(r.ready.pageMs) : '', 10),
    cell(r.ready ? sec(r.ready.totalMs) : late, 11),
    cell(mb(m?.kivotraMb), 9),
    cell(mb(m?.webProcessMb), 7),
    cell(mb(m?.networkProcessMb), 6),
    cell(o ? msText(o.ms) : r.ready ? late : '—', 12),
    cell(mb(o?.memory?.kivotraMb), 9),
    cell(mb(o?.memory?.webProcessMb), 7),
  ].join(' ');
}

function browserRow(r) {
  const late = r.timedOut ? LATE : '—';
  const m = r.ready?.memory;
  const o = r.open;
  const serverMs = r.serverMs ?? null;
  return [
    cell(r.size, 6),
    cell(r.build, 8),
    cell(r.ready || !r.timedOut ? sec(serverMs) : serverMs >= TIMEOUT_MS ? LATE : sec(serverMs), 9),
    cell(r.ready ? sec(r.ready.pageMs) : late, 10),
    cell(r.ready ? sec(r.ready.totalMs) : late, 11),
    cell(r.ready ? r.ready.socketMb.toFixed(1) : '—', 7),
    cell(r.ready ? (m?.heapMb?.toFixed(0) ?? '—') : '—', 7),
    cell(mb(m?.kivotraMb), 9),
    cell(mb(m?.rendererMb), 9),
    cell(o ? msText(o.ms) : r.ready ? late : '—', 12),
    cell(o ? o.socketMb.toFixed(1) : '—', 7),
  ].join(' ');
}

function printTables(results, histories) {
  console.log('\nhistories:');
  for (const [size, h] of histories) {
    const open = probeParams(h, false).open;
    console.log(
      `  ${String(size).padStart(5)} MB: ${(h.bytes / 1048576).toFixed(1)} MB of sessions, ` +
        `${h.sessions} chats, ${h.rounds} rounds of ${h.models} answers; current chat ` +
        `${h.list[0].rounds} rounds; opened: #${open ? open.index + 1 : '—'} ` +
        `(${open ? `${open.answers} answers, ${(open.bytes / 1024).toFixed(0)} KB` : 'none'})`,
    );
  }
  const windows = results.filter((r) => r.where === 'window');
  if (windows.length > 0) {
    console.log(
      "\nwindow (WebKitGTK, Xvfb): spawn → first usable frame, split at the page's navigation " +
        'start; RSS (MB) at that frame; opening the largest chat',
    );
    console.log(
      '  size    build  before page  page load  to frame   kivotra  webproc  netw  ' +
        '  open chat   kivotra  webproc',
    );
    for (const r of windows) console.log(windowRow(r));
  }
  const browsers = results.filter((r) => r.where === 'browser');
  if (browsers.length > 0) {
    console.log(
      '\nbrowser (headless Chromium, kivotra serve): spawn → URL printed, page load → first ' +
        'usable frame; WebSocket MB received and JS heap MB until then; RSS (MB) at that frame (renderer: the largest)',
    );
    console.log(
      '  size    build  spawn→URL  page load  to frame    WS MB JS heap   kivotra  renderer' +
        '    open chat  WS MB',
    );
    for (const r of browsers) console.log(browserRow(r));
  }
  for (const r of results) {
    const notes = [...r.problems];
    if (r.open && !r.open.titleMatches) notes.push('the opened row was not the expected chat');
    if (notes.length > 0) {
      console.log(`  note: ${r.size} MB ${r.build} ${r.where}: ${notes.join(' | ')}`);
    }
  }
}

// --- main -----------------------------------------------------------------------------------------

const cleanup = new Cleanup();
try {
  console.log(
    `start-up benchmark: sizes ${SIZES.join(', ')} MB; builds ${BUILDS.map(
      (b) => `${b.label} ` + `${b.dir}`,
    ).join(', ')}; timeout ${TIMEOUT_MS / 1000} s`,
  );
  console.log(`machine: ${cpus().length} cores; ${execFileSync('uptime').toString().trim()}`);
  for (const build of BUILDS) build.window = await hasBenchScript(join(build.dir, 'kivotra'));
  const xvfb = WHERE.includes('window') ? await startXvfb(cleanup) : null;
  const histories = new Map();
  const results = [];
  for (const size of SIZES) {
    const history = await cachedHistory(size);
    histories.set(size, history);
    for (const build of BUILDS) {
      for (const where of WHERE) {
        if (where === 'window' && !build.window) {
          console.log(
            `  ${size} MB ${build.label}: no --bench-script in this build, no window run`,
          );
          continue;
        }
        const result =
          where === 'window'
            ? await windowRun(build, history, xvfb.display)
            : await browserRun(build, history);
        Object.assign(result, { size, build: build.label });
        results.push(result);
        const r = result.ready;
        console.log(
          `  ${size} MB ${build.label} ${where}: ` +
            (r ? `first usable frame after ${sec(r.totalMs)}` : result.timedOut ? LATE : 'failed') +
            (result.open ? `, chat opened in ${msText(result.open.ms)}` : ''),
        );
      }
    }
  }
  printTables(results, histories);
  if (args.json) {
    const info = [...histories].map(([size, h]) => ({
      size,
      bytes: h.bytes,
      sessions: h.sessions,
      rounds: h.rounds,
    }));
    writeFileSync(args.json, JSON.stringify({ builds: BUILDS, histories: info, results }, null, 2));
    console.log(`\nfigures written to ${args.json}`);
  }
} finally {
  await cleanup.run();
}
setTimeout(() => process.exit(process.exitCode ?? 0), 2000).unref();
