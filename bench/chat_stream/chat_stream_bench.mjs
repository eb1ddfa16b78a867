// The chat streaming benchmark of the whole application: eight models answering one message at
// 100 tokens per second each for a minute, on top of a 20 MB stored chat history, in headless
// Chromium against `kivotra serve`. It prints figures and never fails on them.
//
//   node bench/chat_stream/chat_stream_bench.mjs --build build/test [options]
//     --seconds N        how long each answer streams (60); an answer is N × tps × 4 characters
//     --history-mb N     size of the stored sessions record the data folder starts with (20)
//     --cached           take the history from history_db.mjs's cache of parted databases
//                        (KIVOTRA_BENCH_HISTORY_DIR; made on first use) instead of writing it
//                        whole: a data folder as a long-time user has it
//     --mode M           incremental | whole | both (both): how the page draws the answers;
//                        "whole" loads the page with ?render=whole, which draws every answer
//                        from its whole text on each update (ui/src/chat/markdown/MessageContent)
//     --models N         models answering at once (8)
//     --tps N            tokens per second of each model (100; the app counts 4 characters a token)
//     --piece-ms N       one piece of each answer every N ms (10: pieces of 4 characters)
//     --windows LIST     answer lengths (characters) around which an update's cost is measured
//                        (1000,5000,10000,20000)
//     --window-chars N   width of each of those stretches, in characters of answer (1000)
//     --no-trace         no Chrome traces (they cost the page a little; the figures that need
//                        them are then missing)
//     --profile          also take a CPU profile of the page's JavaScript (costs more) and name
//                        the hottest functions of each stretch
//     --trace-dir DIR    keep the traces (they open in the DevTools performance panel) and the
//                        profile
//     --json FILE        also write every figure as JSON
//     --css TEXT         a style sheet added to the page before the send, to see what a part of
//                        the page costs (e.g. '.speed-grid-dots{display:none}')
//
// Needs the program and the mock LLM server built (BUILD/kivotra, BUILD/kivotra_mock_llm),
// Debian's Chromium, the sqlite3 program and the UI's node_modules (playwright-core), as the
// browser tests do; the server, the browser and the temporary folders come from
// tests/e2e/harness.mjs.
//
// The run, for each mode:
// - A data folder is seeded before the server starts: a sqlite file in layout 1 holding
//   "kivotra-config" (the models, pointing at the mock server) and "kivotra-sessions" (sessions of
//   one to eight rounds answered by those models, about --history-mb MB of JSON; the newest is
//   current, so the page opens on it). The program migrates the file as it would any older one.
// - The page opens, "新对话" starts a new session, and the message is typed and sent with Enter.
//   Each model's answer is a different mixed Chinese/English Markdown text (headings, lists,
//   quotes, code blocks, inline and display math, tables), sent by the mock server in pieces of
//   tps × 4 × piece-ms / 1000 characters every piece-ms (the mock's pauses come on top of its
//   own work, so the real rate is a little lower: it is printed).
// - Measured from the send until every card shows its answer done (the program may end its
//   stream long before the page has read and drawn it all; both times are printed):
//   1. frame times: the deltas between the timestamps of a requestAnimationFrame loop in the page;
//   2. the cost of one UI update at given answer lengths. An update is one store event the page
//      handles (the program makes one per answer per display frame carrying that frame's new
//      text, and sends the events of one turn of its loop as one WebSocket message). The
//      answers' mean length is followed through the store events as the page handles them
//      (DevTools network events, stamped on the browser's monotonic clock); the stretch of
//      --window-chars around each length is where the figures come from:
//      - CPU ms/update: the CPU time (utime+stime in /proc) of the renderer's main thread over
//        the stretch divided by the store events handled in it: scripting, style, layout, paint,
//        everything the page's thread does, and only time it really ran (the machine is shared);
//        CPU ms/frame: the same divided by the frames drawn (the page applies the updates that
//        arrived during a frame together, so when it falls under 60 frames a second each frame
//        carries more updates: compare both);
//      - where that time goes: a Chrome trace (Tracing domain) taken over the stretch splits the
//        main thread's CPU time (the events' thread durations) by event name into scripting, gc,
//        style, layout, paint/composite and other; it also gives long tasks and the wall time the
//        thread spent inside tasks.
//      - the task that drew each frame (the trace's tasks that painted and handed on layers):
//        its wall and CPU time, median and p95, and the share of frames drawn in under 16 ms;
//        a display at 60 Hz never shows frame deltas under 16.7 ms, so this is the figure that
//        says whether a frame's work fits its time;
//      The ratio of the last stretch to the first (20,000 vs 1,000 characters) is the growth of
//      an update's (and a frame's) cost with the answers' length.
//   3. CPU: utime+stime from /proc of kivotra (whole process, main thread, other threads by name)
//      over the program's stream (send to the last answer's "[Chat]" log entry), of each Chromium
//      process (the page's renderer by thread) from the send until the page is done, and of the
//      machine.
//   The page also records long tasks and long animation frames (with the scripts that ran in
//   them and the layout they forced).

import { execFileSync } from 'node:child_process';
import {
  closeSync,
  copyFileSync,
  createWriteStream,
  mkdirSync,
  openSync,
  readSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { cpus } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import {
  Cleanup,
  launchBrowser,
  makeTempDir,
  removeTempDir,
  startMockLlm,
  startServer,
} from '../../tests/e2e/harness.mjs';
import {
  cachedHistory,
  copyHistory,
  seedDatabase,
  writeConfigRecord,
} from './history_db.mjs';
import { streamModelConfigs, streamScenario } from './stream_models.mjs';
import {
  TICKS_PER_SECOND,
  chromiumProcesses,
  loadAverage,
  machineBusy,
  processShares,
  rssMb,
  sampleMachine,
  sampleProcess,
  threadTicks,
} from './proc_cpu.mjs';
import { RendererMainFilter, profileHotspots, summariseStretch } from './trace_summary.mjs';

// --- options ------------------------------------------------------------------------------------

const { values: args } = parseArgs({
  options: {
    build: { type: 'string' },
    seconds: { type: 'string', default: '60' },
    'history-mb': { type: 'string', default: '20' },
    cached: { type: 'boolean', default: false },
    mode: { type: 'string', default: 'both' },
    models: { type: 'string', default: '8' },
    tps: { type: 'string', default: '100' },
    'piece-ms': { type: 'string', default: '10' },
    windows: { type: 'string', default: '1000,5000,10000,20000' },
    'window-chars': { type: 'string', default: '1000' },
    'no-trace': { type: 'boolean', default: false },
    profile: { type: 'boolean', default: false },
    'trace-dir': { type: 'string' },
    json: { type: 'string' },
    css: { type: 'string' },
  },
});

function usage(problem) {
  console.error(problem);
  console.error('usage: node bench/chat_stream/chat_stream_bench.mjs --build BUILD_DIR');
  console.error('  [--seconds 60] [--history-mb 20] [--mode incremental|whole|both] [--json FILE]');
  console.error('  (the file header lists every option)');
  process.exit(2);
}

if (!args.build) usage('--build is required');
const MODES = args.mode === 'both' ? ['incremental', 'whole'] : [args.mode];
if (!MODES.every((m) => m === 'incremental' || m === 'whole')) usage(`unknown mode ${args.mode}`);
const SECONDS = Number(args.seconds);
const HISTORY_MB = Number(args['history-mb']);
const MODELS = Number(args.models);
const TPS = Number(args.tps);
const PIECE_MS = Number(args['piece-ms']);
const WINDOW_CHARS = Number(args['window-chars']);
for (const [name, value] of Object.entries({ SECONDS, HISTORY_MB, MODELS, TPS, PIECE_MS })) {
  if (!(value > 0)) usage(`${name.toLowerCase()} must be a positive number`);
}
const PIECE_CHARS = Math.max(1, Math.round((TPS * 4 * PIECE_MS) / 1000));
const ANSWER_CHARS = Math.round(SECONDS * TPS * 4);
const WINDOW_AT = args.windows
  .split(',')
  .map(Number)
  .filter((n) => n - WINDOW_CHARS / 2 >= 0);
const TRACE = !args['no-trace'];

process.env.KIVOTRA_BINARY = join(args.build, 'kivotra');

const MESSAGE = '请详细回答：流式渲染的性能该如何测量？ Please answer at length.';
// Generous bounds: two shared cores, a 20 MB snapshot, and a page that may fall far behind.
const READY_MS = 240_000;
const CATCH_UP_MS = Math.max(1_800_000, SECONDS * 120_000);

// --- set-up -------------------------------------------------------------------------------------

function modelConfigs(mockUrl) {
  return streamModelConfigs(MODELS, mockUrl);
}

function scenario(configs) {
  return streamScenario(configs, {
    answerChars: ANSWER_CHARS,
    pieceChars: PIECE_CHARS,
    pieceMs: PIECE_MS,
  });
}

// --- the program's side -------------------------------------------------------------------------

// The end of the stream as the program saw it: the "[Chat]" entry it writes to logs/app.log when
// an answer ends, with the time it ended. The page may still be busy with what it has not read.
async function chatLogEnd(dataDir, count, bound) {
  const file = join(dataDir, 'logs', 'app.log');
  const entry = /^\[([^\]]+)\] \[Chat\] Model: .* \| .*\((\d+)ms\)$/gm;
  const deadline = Date.now() + bound;
  let text = '';
  let offset = 0;
  for (;;) {
    try {
      const size = statSync(file).size;
      if (size > offset) {
        const fd = openSync(file, 'r');
        const buffer = Buffer.alloc(size - offset);
        readSync(fd, buffer, 0, buffer.length, offset);
        closeSync(fd);
        offset = size;
        text += buffer.toString('utf8');
      }
    } catch {
      // not written yet
    }
    const ends = [...text.matchAll(entry)].map((m) => ({ at: Date.parse(m[1]), ms: Number(m[2]) }));
    if (ends.length >= count) return { at: Math.max(...ends.map((e) => e.at)), answers: ends };
    if (Date.now() > deadline) return null;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// --- the page's side ----------------------------------------------------------------------------

// The renderer processes' main threads (CrRendererMain is each renderer's first thread), for
// CPU samples at the edges of the stretches.
function rendererMainTicks(renderers) {
  return new Map(renderers.map((pid) => [pid, threadTicks(pid, pid)]));
}

// Follows the store events of the streaming round as the page handles them (DevTools'
// Network.webSocketFrameReceived, stamped on the monotonic clock): each answer's length, the
// chat events that start and end the round, and the stretches around the given lengths, with
// CPU samples of the renderers' main threads taken as their edges pass.
class StreamMonitor {
  constructor(models, renderers, tracer) {
    this.lengths = new Array(models).fill(0);
    this.renderers = renderers;
    this.tracer = tracer;
    this.events = []; // {mono (s), wall (ms), mean} per store event of the answers
    this.ended = null;
    this.ended$ = new Promise((resolve) => (this.resolveEnded = resolve));
    this.started = false;
    this.stretches = WINDOW_AT.map((at) => ({
      at,
      from: at - WINDOW_CHARS / 2,
      to: at + WINDOW_CHARS / 2,
      first: null,
      last: null,
    }));
  }

  // One WebSocket message: an event, or the events of one turn of the program's loop as an array.
  frame({ timestamp, response }) {
    const payload = response?.payloadData;
    if (typeof payload !== 'string' || payload.length > 1_000_000) return;
    if (!payload.includes('"type":"store"') && !payload.includes('"chat"')) return;
    let message;
    try {
      message = JSON.parse(payload);
    } catch {
      return;
    }
    for (const event of Array.isArray(message) ? message : [message]) this.event(event, timestamp);
  }

  event(event, timestamp) {
    // The chat's engine event (older builds sent {"type": "chat", "streamingRoundId": …}).
    const chat =
      event?.type === 'engine' && event.engine === 'chat'
        ? event.data
        : event?.type === 'chat'
          ? event
          : null;
    if (chat) {
      if (chat.streamingRoundId) this.started = true;
      else if (this.started && this.ended === null) {
        this.ended = { mono: timestamp, wall: Date.now() };
        this.resolveEnded();
      }
      return;
    }
    if (event?.store !== 'sessions' || !Array.isArray(event.ops)) return;
    let grew = false;
    for (const op of event.ops) {
      const path = op.path ?? [];
      if (op.op !== 'append' || path[path.length - 1] !== 'content') continue;
      const index = path[path.indexOf('responses') + 1];
      if (typeof index !== 'number' || index >= this.lengths.length) continue;
      this.lengths[index] += op.value.length;
      grew = true;
    }
    if (!grew) return;
    const mean = this.lengths.reduce((a, b) => a + b, 0) / this.lengths.length;
    const index = this.events.length;
    this.events.push({ mono: timestamp, wall: Date.now(), mean });
    for (const s of this.stretches) {
      // The trace starts a little before the stretch and ends a little after it: the browser
      // takes a moment to start and stop it.
      if (this.tracer && !s.traceStarted && mean >= s.from - WINDOW_CHARS / 2) {
        s.traceStarted = true;
        this.tracer.start(s);
      }
      const edge = { index, mono: timestamp, wall: Date.now(), mean };
      if (s.first === null && mean >= s.from) {
        s.first = { ...edge, cpu: rendererMainTicks(this.renderers) };
      }
      if (s.first !== null && s.last === null && mean >= s.to) {
        s.last = { ...edge, cpu: rendererMainTicks(this.renderers) };
      }
      if (s.traceStarted && !s.traceEnded && mean >= s.to + WINDOW_CHARS / 10) this.endTrace(s);
    }
  }

  endTrace(s) {
    s.traceEnded = true;
    this.tracer.end(s);
  }

  // At the end of the stream: traces still running end where the answers stopped.
  async endTraces() {
    if (!this.tracer) return;
    for (const s of this.stretches) if (s.traceStarted && !s.traceEnded) this.endTrace(s);
    await this.tracer.queue;
  }

  // Wall-clock ms minus monotonic ms: each event arrives here a little after its stamp, so the
  // smallest difference is the closest.
  wallOffset() {
    let offset = Infinity;
    for (const e of this.events) offset = Math.min(offset, e.wall - e.mono * 1000);
    return offset;
  }
}

// Installed just before the send: a frame loop and observers of long tasks and frames.
function instrumentPage() {
  const bench = { frames: [], longTasks: [], loaf: [], timeOrigin: performance.timeOrigin };
  window.__chatBench = bench;
  const loop = (time) => {
    bench.frames.push(time);
    if (!bench.stop) requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
  const observe = (type, take) => {
    try {
      new PerformanceObserver((list) => list.getEntries().forEach(take)).observe({ type });
    } catch {
      // not offered by this browser
    }
  };
  observe('longtask', (e) => bench.longTasks.push([e.startTime, e.duration]));
  observe('long-animation-frame', (e) =>
    bench.loaf.push({
      start: e.startTime,
      duration: e.duration,
      renderStart: e.renderStart,
      scripts: e.scripts.map((s) => ({
        invoker: s.invoker,
        source:
          `${s.sourceFunctionName || '?'} ` +
          `${s.sourceURL.replace(/^.*\//, '')}:${s.sourceCharPosition}`,
        duration: s.duration,
        forced: s.forcedStyleAndLayoutDuration,
      })),
    }),
  );
}

function collectPage() {
  const bench = window.__chatBench;
  bench.stop = true;
  const cards = [...document.querySelectorAll('article.response-card')];
  return {
    timeOrigin: bench.timeOrigin,
    frames: bench.frames,
    longTasks: bench.longTasks,
    loaf: bench.loaf,
    domElements: document.getElementsByTagName('*').length,
    // Dots as elements (before a grid's width is known, and the live dots) and on canvases.
    speedDotElements: document.querySelectorAll('.speed-dot').length,
    speedDots:
      document.querySelectorAll('.speed-dot:not(.speed-dot-live)').length +
      [...document.querySelectorAll('canvas[data-dots]')].reduce(
        (n, c) => n + Number(c.dataset.dots),
        0,
      ),
    markdownElements: document.querySelectorAll('.md-content *').length,
    answerLengths: cards.map((c) => c.querySelector('.response-content')?.textContent.length ?? 0),
  };
}

// --- figures ------------------------------------------------------------------------------------

function quantile(sorted, q) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

const r1 = (x) => (x === null || x === undefined ? null : Math.round(x * 10) / 10);
const r2 = (x) => (x === null || x === undefined ? null : Math.round(x * 100) / 100);
const r3 = (x) => (x === null || x === undefined ? null : Math.round(x * 1000) / 1000);

// Frame deltas of the rAF timestamps that fall within [from, to] (wall-clock ms).
function frameStats(page, from, to) {
  const stamps = page.frames.map((t) => page.timeOrigin + t).filter((t) => t >= from && t <= to);
  const deltas = [];
  for (let i = 1; i < stamps.length; i++) deltas.push(stamps[i] - stamps[i - 1]);
  const sorted = [...deltas].sort((a, b) => a - b);
  return {
    frames: stamps.length,
    fps: r1(stamps.length / ((to - from) / 1000)),
    medianMs: r1(quantile(sorted, 0.5)),
    p95Ms: r1(quantile(sorted, 0.95)),
    maxMs: r1(sorted.at(-1) ?? null),
    over50ms: deltas.filter((d) => d > 50).length,
  };
}

// Long animation frames: how much of them was rendering, which scripts ran in them, and the
// style and layout those scripts forced.
function loafSummary(page, from, to) {
  const within = page.loaf.filter((f) => {
    const at = page.timeOrigin + f.start;
    return at >= from && at <= to;
  });
  const byScript = new Map();
  let total = 0;
  let render = 0;
  let forced = 0;
  for (const f of within) {
    total += f.duration;
    if (f.renderStart > 0) render += f.start + f.duration - f.renderStart;
    for (const s of f.scripts) {
      const key = `${s.invoker} (${s.source})`;
      const entry = byScript.get(key) ?? { script: key, count: 0, ms: 0, forcedLayoutMs: 0 };
      entry.count += 1;
      entry.ms += s.duration;
      entry.forcedLayoutMs += s.forced;
      forced += s.forced;
      byScript.set(key, entry);
    }
  }
  return {
    count: within.length,
    totalMs: r1(total),
    renderMs: r1(render),
    forcedLayoutMs: r1(forced),
    scripts: [...byScript.values()]
      .sort((a, b) => b.ms - a.ms)
      .slice(0, 8)
      .map((e) => ({ ...e, ms: r1(e.ms), forcedLayoutMs: r1(e.forcedLayoutMs) })),
  };
}

function sampleChromium() {
  return chromiumProcesses(process.pid).map(({ pid, kind }) => ({
    pid,
    kind,
    sample: sampleProcess(pid),
    rssMb: rssMb(pid),
  }));
}

function chromiumShares(before, after) {
  return after
    .map((sample) => {
      const start = before.find((b) => b.pid === sample.pid);
      if (!start) return null;
      const shares = processShares(start.sample, sample.sample);
      return { pid: sample.pid, kind: sample.kind, rssMb: r1(sample.rssMb), ...shares };
    })
    .filter(Boolean)
    .sort((a, b) => b.whole - a.whole);
}

// --- tracing and profiling ----------------------------------------------------------------------

const TRACE_CATEGORIES = [
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'v8.execute',
  '__metadata',
];

// One trace per stretch (a trace of the whole run would outgrow the browser's trace buffer when
// the page falls minutes behind). The CDP commands run one after another; the traces stay in the
// browser until the run is over and are read then.
class StretchTracer {
  constructor(cdp) {
    this.cdp = cdp;
    this.queue = Promise.resolve();
    this.errors = [];
  }

  #run(step) {
    this.queue = this.queue.then(step).catch((error) => this.errors.push(String(error)));
  }

  start(stretch) {
    this.#run(async () => {
      await this.cdp.send('Tracing.start', {
        transferMode: 'ReturnAsStream',
        traceConfig: { recordMode: 'recordAsMuchAsPossible', includedCategories: TRACE_CATEGORIES },
      });
      stretch.tracing = true;
    });
  }

  end(stretch) {
    this.#run(async () => {
      if (!stretch.tracing) return;
      const complete = new Promise((resolve) => this.cdp.once('Tracing.tracingComplete', resolve));
      await this.cdp.send('Tracing.end');
      stretch.traceStream = (await complete).stream;
    });
  }
}

// Reads a finished trace piece by piece into `filter`, and into `file` when given.
async function readTrace(cdp, stream, filter, file) {
  const out = file ? createWriteStream(file) : null;
  let bytes = 0;
  for (;;) {
    const piece = await cdp.send('IO.read', { handle: stream, size: 4 << 20 });
    const { data, eof, base64Encoded } = piece;
    const text = base64Encoded ? Buffer.from(data, 'base64').toString('utf8') : data;
    bytes += text.length;
    filter.feed(text);
    out?.write(text);
    if (eof) break;
  }
  await cdp.send('IO.close', { handle: stream });
  if (out) await new Promise((resolve) => out.end(resolve));
  return bytes;
}

// --- one run ------------------------------------------------------------------------------------

async function runMode(mode, template) {
  const cleanup = new Cleanup();
  try {
    const root = makeTempDir('kivotra-chatbench-');
    cleanup.add(() => removeTempDir(root));
    const dataDir = join(root, 'data');
    mkdirSync(dataDir, { mode: 0o700 });
    copyFileSync(template.db, join(dataDir, 'kivotra.db'));

    const loadStarted = Date.now();
    const server = await startServer(dataDir);
    cleanup.add(() => server.stop());
    const serverStartMs = Date.now() - loadStarted;

    const context = await launchBrowser(cleanup);
    const page = await context.newPage();
    // The profile's first blank page would be a second renderer to tell apart.
    for (const other of context.pages()) if (other !== page) await other.close();
    const consoleErrors = [];
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push(message.text().slice(0, 200));
    });
    page.on('pageerror', (error) => consoleErrors.push(String(error).slice(0, 200)));

    const pageStarted = Date.now();
    const url = mode === 'whole' ? `${server.url}&render=whole` : server.url;
    await page.goto(url, { timeout: READY_MS });
    const field = page.getByPlaceholder('输入消息… (Enter 发送，Shift+Enter 换行)');
    await field.waitFor({ timeout: READY_MS });
    await page.waitForFunction(
      () => {
        const box = document.querySelector('textarea');
        return box !== null && !box.disabled;
      },
      null,
      { timeout: READY_MS, polling: 200 },
    );
    const pageReadyMs = Date.now() - pageStarted;

    // A new session, as a user starts one; the page shows its empty state when it is current.
    await page.locator('.sidebar-new').click();
    await page.getByRole('heading', { name: '开始对话' }).waitFor({ timeout: READY_MS });

    const renderers = chromiumProcesses(process.pid)
      .filter((p) => p.kind === 'renderer')
      .map((p) => p.pid);
    const cdp = await context.newCDPSession(page);
    const tracer = TRACE ? new StretchTracer(cdp) : null;
    const monitor = new StreamMonitor(MODELS, renderers, tracer);
    cdp.on('Network.webSocketFrameReceived', (frame) => monitor.frame(frame));
    await cdp.send('Network.enable');
    if (args.profile) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 1000 });
      await cdp.send('Profiler.start');
    }

    if (args.css) await page.addStyleTag({ content: args.css });
    await page.evaluate(instrumentPage);
    await field.fill(MESSAGE);
    const kivotraPid = server.child.pid;
    const chromiumBefore = sampleChromium();
    const kivotraBefore = sampleProcess(kivotraPid);
    const benchBefore = process.cpuUsage();
    const machineBefore = sampleMachine();
    const loadBefore = loadAverage();
    const sentAt = Date.now();
    await field.press('Enter');

    // The program's side: every answer has ended (its log entry is written).
    const programEnd = await chatLogEnd(dataDir, MODELS, SECONDS * 3_000 + READY_MS);
    const kivotraAfter = sampleProcess(kivotraPid);
    const kivotraRss = rssMb(kivotraPid);
    const pageMeanAtProgramEnd = monitor.events.at(-1)?.mean ?? 0;

    // The page's side: it may still be reading and drawing what the program sent; done once the
    // chat event that ends the round has reached it and every card says so.
    let caughtUp = true;
    let bound;
    try {
      await Promise.race([
        monitor.ended$,
        new Promise((_, reject) => {
          bound = setTimeout(() => reject(new Error('late')), CATCH_UP_MS);
        }),
      ]);
      await page.waitForFunction(
        (count) =>
          document.querySelectorAll('article.response-card[data-status="done"]').length >= count,
        MODELS,
        { timeout: CATCH_UP_MS, polling: 250 },
      );
    } catch {
      caughtUp = false;
    } finally {
      // A pending bound would keep Node running for its whole length.
      clearTimeout(bound);
    }
    const doneAt = Date.now();
    const chromiumAfter = sampleChromium();
    const benchUsed = process.cpuUsage(benchBefore);
    const machineAfter = sampleMachine();
    const loadAfter = loadAverage();
    const pageData = await page.evaluate(collectPage);
    await monitor.endTraces();

    const profile = args.profile ? (await cdp.send('Profiler.stop')).profile : null;
    for (const s of monitor.stretches) {
      if (!s.traceStream) continue;
      const file = args['trace-dir'] ? join(args['trace-dir'], `${mode}-${s.at}.trace.json`) : null;
      const filter = new RendererMainFilter();
      s.traceBytes = await readTrace(cdp, s.traceStream, filter, file);
      s.mainThreads = filter.mainThreads();
    }
    if (profile && args['trace-dir']) {
      writeFileSync(join(args['trace-dir'], `${mode}.cpuprofile`), JSON.stringify(profile));
    }

    // --- figures of the run
    const chromium = chromiumShares(chromiumBefore, chromiumAfter);
    const pageRenderer = chromium.find((p) => p.kind === 'renderer');
    const offset = monitor.wallOffset();
    const stretches = monitor.stretches.map((s) => {
      if (!s.first || !s.last) return { at: s.at, reached: false };
      const events = s.last.index - s.first.index;
      const seconds = s.last.mono - s.first.mono;
      const out = {
        at: s.at,
        reached: true,
        meanFrom: Math.round(s.first.mean),
        meanTo: Math.round(s.last.mean),
        // On the browser's monotonic clock (µs), as in the traces and the profile.
        traceFrom: Math.round(s.first.mono * 1e6),
        traceTo: Math.round(s.last.mono * 1e6),
        seconds: r2(seconds),
        updates: events,
        updatesPerSecond: r1(events / seconds),
        frames: frameStats(pageData, s.first.mono * 1000 + offset, s.last.mono * 1000 + offset),
      };
      if (pageRenderer) {
        const ticks = s.last.cpu.get(pageRenderer.pid) - s.first.cpu.get(pageRenderer.pid);
        const cpuMs = (ticks / TICKS_PER_SECOND) * 1000;
        out.cpuMs = Math.round(cpuMs);
        out.cpuShare = r2(cpuMs / (seconds * 1000));
        out.cpuMsPerUpdate = r2(cpuMs / events);
        out.cpuMsPerFrame = out.frames.frames > 0 ? r2(cpuMs / out.frames.frames) : null;
      }
      const thread = pageRenderer ? s.mainThreads?.get(pageRenderer.pid) : undefined;
      if (s.traceStream) out.traceMegabytes = r1(s.traceBytes / 1024 / 1024);
      if (thread?.events.length > 0) {
        const trace = summariseStretch(thread, s.first.mono * 1e6, s.last.mono * 1e6);
        out.trace = trace;
        out.busyShare = r2(trace.busyMs / (seconds * 1000));
        out.busyMsPerUpdate = r2(trace.busyMs / events);
        out.busyMsPerFrame = out.frames.frames > 0 ? r2(trace.busyMs / out.frames.frames) : null;
      }
      if (profile) out.hotspots = profileHotspots(profile, s.first.mono * 1e6, s.last.mono * 1e6);
      return out;
    });
    const reached = stretches.filter((s) => s.reached);
    const ratio = (key) => {
      const [low, high] = [reached[0], reached.at(-1)];
      if (!low || low === high || !low[key] || !high[key]) return null;
      return { from: low.at, to: high.at, ratio: r2(high[key] / low[key]) };
    };

    const events = monitor.events;
    const lastMean = events.at(-1)?.mean ?? 0;
    const streamEndedAt = programEnd?.at ?? doneAt;
    const streamSeconds = (streamEndedAt - sentAt) / 1000;
    const sendToDone = (doneAt - sentAt) / 1000;
    return {
      mode,
      serverStartMs,
      pageReadyMs,
      program: {
        sawEnd: programEnd !== null,
        streamSeconds: r2(streamSeconds),
        answerSeconds: programEnd?.answers.map((a) => r2(a.ms / 1000)) ?? null,
        charsPerSecondPerAnswer: r1(ANSWER_CHARS / streamSeconds),
      },
      page: {
        meanCharsAtProgramEnd: Math.round(pageMeanAtProgramEnd),
        sendToDoneSeconds: r2(sendToDone),
        caughtUp,
        meanAnswerChars: Math.round(lastMean),
        answerLengthsDrawn: pageData.answerLengths,
        updates: events.length,
        updatesPerSecond: r1(events.length / sendToDone),
        domElements: pageData.domElements,
        speedDots: pageData.speedDots,
        speedDotElements: pageData.speedDotElements,
        markdownElements: pageData.markdownElements,
        consoleErrors: consoleErrors.slice(0, 10),
      },
      frames: frameStats(pageData, sentAt, doneAt),
      longTasks: {
        count: pageData.longTasks.filter(([s]) => pageData.timeOrigin + s >= sentAt).length,
        totalMs: r1(
          pageData.longTasks
            .filter(([s]) => pageData.timeOrigin + s >= sentAt)
            .reduce((sum, [, d]) => sum + d, 0),
        ),
      },
      longAnimationFrames: loafSummary(pageData, sentAt, doneAt),
      stretches,
      cpuCostRatio: ratio('cpuMsPerUpdate'),
      cpuFrameRatio: ratio('cpuMsPerFrame'),
      busyCostRatio: ratio('busyMsPerUpdate'),
      traceErrors: tracer?.errors ?? [],
      kivotra: {
        pid: kivotraPid,
        rssMb: r1(kivotraRss),
        ...processShares(kivotraBefore, kivotraAfter),
      },
      chromium,
      machine: {
        busyShareOfAllCores: r3(machineBusy(machineBefore, machineAfter)),
        // This benchmark's own Node process (it reads every WebSocket frame through DevTools).
        benchShare: r3((benchUsed.user + benchUsed.system) / 1e6 / sendToDone),
        loadAverageBefore: loadBefore,
        loadAverageAfter: loadAfter,
      },
    };
  } finally {
    await cleanup.run();
  }
}

// --- printing -----------------------------------------------------------------------------------

const pct = (share) =>
  share === null || share === undefined ? '—' : `${(share * 100).toFixed(1)}%`;
const num = (x, width = 7) => String(x ?? '—').padStart(width);

function printMode(result) {
  const { program, page, frames: f } = result;
  const how =
    result.mode === 'whole'
      ? 'from the whole text on every update (?render=whole)'
      : 'block by block (the default)';
  console.log(`\n=== ${result.mode}: answers drawn ${how}`);
  console.log(
    `server up in ${(result.serverStartMs / 1000).toFixed(1)} s, page ready in ` +
      `${(result.pageReadyMs / 1000).toFixed(1)} s`,
  );
  console.log(
    `program: streamed for ${program.streamSeconds} s (${program.charsPerSecondPerAnswer} chars/s ` +
      `per answer)${program.sawEnd ? '' : ' — its end was NOT seen in the log'}; by then the page ` +
      `had handled ${page.meanCharsAtProgramEnd} chars of each answer`,
  );
  console.log(
    `page: done ${page.sendToDoneSeconds} s after the send` +
      `${page.caughtUp ? '' : ' (NOT caught up: gave up waiting)'}; ` +
      `${page.updates} updates (${page.updatesPerSecond}/s); answers of ${page.meanAnswerChars} ` +
      `chars; at the end ${page.domElements} elements in the page, of which ` +
      `${page.speedDotElements} speed dots (${page.speedDots} dots drawn) and ` +
      `${page.markdownElements} in the answers' Markdown`,
  );
  console.log(
    `frames (rAF deltas, send → done): median ${f.medianMs} ms, p95 ${f.p95Ms} ms, max ${f.maxMs} ms; ` +
      `${f.fps} fps, ${f.over50ms} deltas over 50 ms`,
  );
  const lt = result.longTasks;
  const lf = result.longAnimationFrames;
  console.log(
    `long tasks: ${lt.count} (${lt.totalMs} ms); long animation frames: ${lf.count} (${lf.totalMs} ms, ` +
      `of which rendering ${lf.renderMs} ms; style and layout forced by scripts ${lf.forcedLayoutMs} ms)`,
  );
  for (const s of lf.scripts.slice(0, 5)) {
    console.log(`  ${num(s.ms, 9)} ms ×${s.count}, forcing ${s.forcedLayoutMs} ms: ${s.script}`);
  }

  console.log(
    '\nthe renderer main thread at each answer length: its CPU time (/proc) per second, per update' +
      ' (store event handled) and per frame drawn; that CPU time split by a trace',
  );
  console.log(
    '  chars          s  upd/s   fps  frame p95    CPU  ms/upd  ms/frame |' +
      ' script    gc  style layout  paint  other | long tasks',
  );
  for (const s of result.stretches) {
    if (!s.reached) {
      console.log(`  ${String(s.at).padEnd(12)} not reached`);
      continue;
    }
    const t = s.trace;
    const share = (ms) => (t ? pct(t.cpuMs > 0 ? ms / t.cpuMs : 0) : '—').padStart(6);
    console.log(
      `  ${`${s.meanFrom}–${s.meanTo}`.padEnd(12)}${num(s.seconds, 6)} ` +
        `${num(s.updatesPerSecond, 6)} ${num(s.frames.fps, 5)} ${num(s.frames.p95Ms, 10)} ` +
        `${pct(s.cpuShare).padStart(6)} ${num(s.cpuMsPerUpdate, 7)} ${num(s.cpuMsPerFrame, 9)} |` +
        `${share(t?.groups.scripting)}${share(t?.groups.gc)}${share(t?.groups.style)}` +
        `${share(t?.groups.layout)}${share(t?.groups.paint)}${share(t?.groups.other)} | ` +
        `${t ? `${t.longTasks} (max ${t.longestTaskMs} ms)` : '—'}`,
    );
  }
  for (const [label, r] of [
    ['update', result.cpuCostRatio],
    ['frame', result.cpuFrameRatio],
  ]) {
    if (r) console.log(`  CPU ms per ${label} at ${r.to} vs ${r.from} chars: ${r.ratio}×`);
  }
  const behind = result.stretches.filter((s) => s.reached && s.frames.fps < 30);
  if (behind.length > 0) {
    console.log(
      `  at ${behind.map((s) => s.at).join(', ')} chars the page drew under 30 frames a second: ` +
        'it applies the updates of a frame together, so fewer frames mean more updates in each ' +
        'and a cost per update that grows less than the cost of drawing',
    );
  }
  const drawn = result.stretches.filter((s) => s.trace?.frameTasks);
  if (drawn.length > 0) {
    console.log(
      '  the task that drew each frame (trace; animation frame callbacks, style, layout, paint, ' +
        'layers handed on), wall ms median/p95, CPU ms median/p95, share under 16 ms:',
    );
    for (const s of drawn) {
      const f = s.trace.frameTasks;
      console.log(
        `    around ${String(s.at).padEnd(6)} ${num(f.count, 4)} frames: wall ${f.wallMedianMs}/` +
          `${f.wallP95Ms}, CPU ${f.cpuMedianMs}/${f.cpuP95Ms}, ${pct(f.within16ms)} under 16 ms`,
      );
    }
  }
  const walls = result.stretches.filter((s) => s.busyShare !== undefined);
  if (walls.length > 0) {
    console.log(
      `  (in wall time the thread was inside a task ${walls.map((s) => pct(s.busyShare)).join(', ')}` +
        ' of each stretch; beyond its CPU share above, that is time it waited for a core)',
    );
  }
  const missing = result.stretches.filter((s) => s.reached && TRACE && !s.trace).map((s) => s.at);
  if (missing.length > 0) {
    console.log(`  (no trace of the page's main thread around ${missing.join(', ')} chars)`);
  }
  const partly = result.stretches.filter((s) => s.trace && s.trace.covered < 0.98);
  for (const s of partly) {
    console.log(`  (the trace around ${s.at} chars began late: it covers ${pct(s.trace.covered)})`);
  }
  if (result.traceErrors.length > 0) {
    console.log(`  trace errors: ${result.traceErrors.join(' | ')}`);
  }
  const last = result.stretches.filter((s) => s.trace).at(-1);
  if (last) {
    const names = last.trace.topNames.slice(0, 8).map((e) => `${e.name} ${e.ms}`);
    console.log(`  busiest events around ${last.at} chars (self CPU ms): ${names.join(', ')}`);
  }
  for (const s of result.stretches.filter((x) => x.hotspots)) {
    console.log(`  JavaScript self time around ${s.at} chars (CPU profile):`);
    for (const h of s.hotspots.slice(0, 8)) {
      console.log(`    ${num(h.ms, 8)} ms ${pct(h.share).padStart(6)}  ${h.function}`);
    }
  }

  const k = result.kivotra;
  console.log(
    `\nkivotra (pid ${k.pid}, ${k.rssMb} MB) over the program's stream (${r1(k.seconds)} s), ` +
      'share of one core:',
  );
  console.log(`  whole process ${pct(k.whole)}; main thread (${k.main.name}) ${pct(k.main.share)}`);
  for (const t of k.threads) {
    if (t.share < 0.0005 && t.name !== 'kivotra-net') continue;
    const many = t.threads > 1 ? ` (${t.threads} threads)` : '';
    console.log(`  ${t.name.padEnd(16)} ${pct(t.share).padStart(7)}${many}`);
  }
  console.log('chromium, send → done, share of one core:');
  for (const p of result.chromium) {
    if (p.whole < 0.005) continue;
    const threads =
      p.kind === 'renderer'
        ? `: main ${pct(p.main.share)}, ` +
          p.threads
            .filter((t) => t.share >= 0.01)
            .map((t) => `${t.name} ${pct(t.share)}`)
            .join(', ')
        : '';
    console.log(`  ${p.kind.padEnd(22)} ${pct(p.whole).padStart(7)} (${p.rssMb} MB)${threads}`);
  }
  const m = result.machine;
  console.log(
    `machine: ${pct(m.busyShareOfAllCores)} of its ${cpus().length} cores busy from send to done ` +
      `(this benchmark's Node ${pct(m.benchShare)} of one core); ` +
      `load average ${m.loadAverageBefore.join(' ')} before, ${m.loadAverageAfter.join(' ')} after`,
  );
  if (page.consoleErrors.length > 0) console.log(`page errors: ${page.consoleErrors.join(' | ')}`);
}

function printComparison(results) {
  if (results.length < 2) return;
  console.log('\n=== the two renderings side by side');
  console.log(
    '  mode         page done s  frame median  p95     max     fps   renderer' +
      '  CPU ms/update by length',
  );
  for (const r of results) {
    const renderer = r.chromium.find((p) => p.kind === 'renderer');
    const costs = r.stretches
      .filter((s) => s.reached)
      .map((s) => `${s.at}: ${s.cpuMsPerUpdate}`)
      .join('  ');
    console.log(
      `  ${r.mode.padEnd(12)}${num(r.page.sendToDoneSeconds, 11)} ${num(r.frames.medianMs, 12)} ` +
        `${num(r.frames.p95Ms, 7)} ${num(r.frames.maxMs, 7)} ${num(r.frames.fps, 6)} ` +
        `${pct(renderer?.whole).padStart(9)}  ${costs}`,
    );
  }
}

// --- main ---------------------------------------------------------------------------------------

const setupCleanup = new Cleanup();
try {
  const uptime = execFileSync('uptime').toString().trim();
  console.log(
    `chat streaming benchmark: ${MODELS} models × ${TPS} tokens/s (${PIECE_CHARS} chars every ` +
      `${PIECE_MS} ms) for ${SECONDS} s, answers of ${ANSWER_CHARS} chars; history ${HISTORY_MB} MB`,
  );
  console.log(`machine: ${cpus().length} cores; ${uptime}`);

  const mock = await startMockLlm(setupCleanup, scenario(modelConfigs('')));
  const templateDir = makeTempDir('kivotra-chatbench-seed-');
  setupCleanup.add(() => removeTempDir(templateDir));
  let template;
  if (args.cached) {
    const cached = await cachedHistory(HISTORY_MB);
    const db = copyHistory(cached.db, templateDir);
    writeConfigRecord(db, modelConfigs(mock.url));
    template = { ...cached, db };
  } else {
    template = seedDatabase(templateDir, modelConfigs(mock.url), HISTORY_MB);
  }
  console.log(
    `history: ${(template.bytes / 1024 / 1024).toFixed(1)} MB, ${template.sessions} sessions, ` +
      `${template.rounds} rounds of ${MODELS} answers`,
  );

  if (args['trace-dir']) mkdirSync(args['trace-dir'], { recursive: true });
  const results = [];
  for (const mode of MODES) {
    const result = await runMode(mode, template);
    printMode(result);
    results.push(result);
  }
  printComparison(results);

  if (args.json) {
    const out = {
      options: {
        seconds: SECONDS,
        historyMb: HISTORY_MB,
        models: MODELS,
        tps: TPS,
        pieceMs: PIECE_MS,
        pieceChars: PIECE_CHARS,
        answerChars: ANSWER_CHARS,
        windowChars: WINDOW_CHARS,
        trace: TRACE,
        profile: Boolean(args.profile),
      },
      machine: { cores: cpus().length, uptime },
      history: { bytes: template.bytes, sessions: template.sessions, rounds: template.rounds },
      results,
    };
    writeFileSync(args.json, JSON.stringify(out, null, 2));
    console.log(`\nfigures written to ${args.json}`);
  }
} finally {
  await setupCleanup.run();
}

// Everything the run owns has been stopped by now; should a handle still hold Node's loop (the
// catch-up bound once did, for hours), the run ends here rather than hang.
setTimeout(() => process.exit(process.exitCode ?? 0), 2000).unref();
