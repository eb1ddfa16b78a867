// The chat streaming benchmark in the desktop window: eight models answering one message at 100
// tokens per second each from the mock server, on top of a stored history, in the WebKitGTK
// window under Xvfb (bench/chat_stream/chat_stream_bench.mjs does the same in headless
// Chromium). Prints figures and never fails on them.
//
//   node bench/window/window_stream_bench.mjs --build BUILD
//     --history-mb N   size of the stored chat history (200; 1 for an almost empty one)
//     --seconds N      how long each answer streams (20); an answer is N × tps × 4 characters
//     --models N       models answering at once (8)
//     --tps N          tokens per second of each model (100)
//     --piece-ms N     one piece of each answer every N ms (10)
//     --timeout S      give the run up after S seconds (600)
//     --json FILE      also write the figures as JSON
//
// The data folder is a fresh copy of the cached history (bench/chat_stream/history_db.mjs) with
// the models pointed at the mock server. The page script (`kivotra --bench-script`) waits until
// the page is usable, clicks "新对话", sets the message through the field's native value setter
// with an input event (as typing does for React) and presses Enter; from the send until every
// card shows its answer done it records the requestAnimationFrame timestamps. Figures:
// - frames: the deltas between those timestamps, p50/p95/p99, how many are over 33 ms (under
//   30 frames a second), the frame rate; done-time: send → every card done; the program's own
//   stream end from its log ("[Chat]" entries) beside it;
// - CPU, send → done, as shares of one core (utime+stime from /proc): kivotra's main thread
//   (GTK, the stores, the bridge: what has to keep up with the stream) and the whole process,
//   and the web process(es) (the page's JavaScript, layout and painting);
// - RSS of kivotra and of the web process at the end.

import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

import { Cleanup, makeTempDir, removeTempDir, startMockLlm } from '../../tests/e2e/harness.mjs';
import { cachedHistory, copyHistory, writeConfigRecord } from '../chat_stream/history_db.mjs';
import { streamModelConfigs, streamScenario } from '../chat_stream/stream_models.mjs';
import {
  processShares,
  sampleMachine,
  machineBusy,
  sampleProcess,
} from '../chat_stream/proc_cpu.mjs';
import {
  appLog,
  hasBenchScript,
  pageScript,
  runWindow,
  startXvfb,
  webProcesses,
  windowMemory,
} from './desktop_window.mjs';

const { values: args } = parseArgs({
  options: {
    build: { type: 'string' },
    'history-mb': { type: 'string', default: '200' },
    seconds: { type: 'string', default: '20' },
    models: { type: 'string', default: '8' },
    tps: { type: 'string', default: '100' },
    'piece-ms': { type: 'string', default: '10' },
    timeout: { type: 'string', default: '600' },
    json: { type: 'string' },
  },
});

function usage(problem) {
  console.error(problem);
  console.error(
    'usage: node bench/window/window_stream_bench.mjs --build BUILD [--history-mb 200]\n' +
      '  [--seconds 20] [--models 8] [--tps 100] [--piece-ms 10] [--timeout 600] [--json FILE]',
  );
  process.exit(2);
}

if (!args.build) usage('--build is required');
const BUILD = resolve(args.build);
const HISTORY_MB = Number(args['history-mb']);
const SECONDS = Number(args.seconds);
const MODELS = Number(args.models);
const TPS = Number(args.tps);
const PIECE_MS = Number(args['piece-ms']);
const TIMEOUT_MS = Number(args.timeout) * 1000;
for (const [name, value] of Object.entries({ HISTORY_MB, SECONDS, MODELS, TPS, PIECE_MS })) {
  if (!(value > 0)) usage(`${name.toLowerCase()} must be a positive number`);
}
if (!(TIMEOUT_MS > 0)) usage('--timeout must be a positive number of seconds');
const PIECE_CHARS = Math.max(1, Math.round((TPS * 4 * PIECE_MS) / 1000));
const ANSWER_CHARS = Math.round(SECONDS * TPS * 4);
const MESSAGE = '请详细回答：流式渲染的性能该如何测量？ Please answer at length.';

// The harness finds the mock server beside the program.
process.env.KIVOTRA_BINARY = join(BUILD, 'kivotra');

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

// --- the page's side ------------------------------------------------------------------------------

// The window's user script. Must not use anything from outside its body.
function streamProbe(params) {
  if (window.__kivotraStreamProbe) return;
  window.__kivotraStreamProbe = true;
  const epoch = () => performance.timeOrigin + performance.now();
  const report = (fields) =>
    window.webkit.messageHandlers.kivotra.postMessage(
      JSON.stringify({ call: 'bench.report', args: fields }),
    );
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const count = (selector) => document.querySelectorAll(selector).length;
  const field = () => document.querySelector('textarea.input-field');
  const until = async (test) => {
    while (!test()) await frame();
  };
  (async () => {
    await until(() => count('.sidebar-item-main') > 0 && field() !== null && !field().disabled);
    await report({ phase: 'ready', at: epoch() });
    // A new chat, as a user starts one: the page shows its empty state once it is current.
    document.querySelector('.sidebar-new').click();
    await until(
      () =>
        count('article.response-card') === 0 &&
        [...document.querySelectorAll('.chat-empty h2')].some((h) => h.textContent === '开始对话'),
    );
    // Typed as React sees typing: the native setter, then an input event.
    const box = field();
    box.focus();
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
    setter.call(box, params.message);
    box.dispatchEvent(new Event('input', { bubbles: true }));
    await frame();
    await frame();
    const stamps = [];
    let stop = false;
    const loop = (time) => {
      stamps.push(time);
      if (!stop) requestAnimationFrame(loop);
    };
    // The harness samples the processes' CPU while this report is answered.
    await report({ phase: 'send', at: epoch() });
    const sentAt = performance.now();
    requestAnimationFrame(loop);
    box.dispatchEvent(
      new KeyboardEvent('keydown', {
        key: 'Enter',
        code: 'Enter',
        bubbles: true,
        cancelable: true,
      }),
    );
    await until(
      () =>
        count('article.response-card') >= params.models &&
        count('article.response-card[data-status="done"]') >= params.models,
    );
    const doneAt = performance.now();
    stop = true;
    const lengths = [...document.querySelectorAll('article.response-card')].map(
      (card) => card.querySelector('.response-content')?.textContent.length ?? 0,
    );
    await report({
      phase: 'done',
      at: epoch(),
      sentAt: performance.timeOrigin + sentAt,
      doneMs: doneAt - sentAt,
      frames: stamps.filter((t) => t >= sentAt && t <= doneAt).map((t) => Math.round(t * 10) / 10),
      answerChars: lengths,
      elements: document.getElementsByTagName('*').length,
    });
    await report({ phase: 'end', done: true });
  })().catch((error) => report({ phase: 'error', message: String(error), done: true }));
}

// --- figures ----------------------------------------------------------------------------------------

function quantile(sorted, q) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

const r1 = (x) => (x === null || x === undefined ? null : Math.round(x * 10) / 10);
const pct = (share) =>
  share === null || share === undefined ? '—' : `${(share * 100).toFixed(1)}%`;

function frameStats(stamps, seconds) {
  const deltas = [];
  for (let i = 1; i < stamps.length; i++) deltas.push(stamps[i] - stamps[i - 1]);
  const sorted = [...deltas].sort((a, b) => a - b);
  return {
    frames: stamps.length,
    fps: r1(stamps.length / seconds),
    p50Ms: r1(quantile(sorted, 0.5)),
    p95Ms: r1(quantile(sorted, 0.95)),
    p99Ms: r1(quantile(sorted, 0.99)),
    maxMs: r1(sorted.at(-1) ?? null),
    over33ms: deltas.filter((d) => d > 33).length,
  };
}

// When each answer ended as the program saw it: its "[Chat]" log entry.
function programEnds(dataDir) {
  const entry = /^\[([^\]]+)\] \[Chat\] Model: .* \| .*\((\d+)ms\)$/gm;
  return [...appLog(dataDir).matchAll(entry)].map((m) => Date.parse(m[1]));
}

// --- main -------------------------------------------------------------------------------------------

const cleanup = new Cleanup();
try {
  console.log(
    `window streaming benchmark: ${MODELS} models × ${TPS} tokens/s (${PIECE_CHARS} chars every ` +
      `${PIECE_MS} ms) for ${SECONDS} s, answers of ${ANSWER_CHARS} chars; history ${HISTORY_MB} MB`,
  );
  console.log(`machine: ${cpus().length} cores; ${execFileSync('uptime').toString().trim()}`);
  if (!(await hasBenchScript(join(BUILD, 'kivotra')))) {
    throw new Error(`${BUILD}/kivotra has no --bench-script`);
  }
  const history = await cachedHistory(HISTORY_MB, { models: MODELS });
  console.log(
    `history: ${(history.bytes / 1048576).toFixed(1)} MB, ${history.sessions} chats, ` +
      `${history.rounds} rounds of ${MODELS} answers`,
  );
  const configs = modelConfigs('');
  const mock = await startMockLlm(cleanup, scenario(configs));
  const xvfb = await startXvfb(cleanup);
  const root = makeTempDir('kivotra-windowstream-');
  cleanup.add(() => removeTempDir(root));
  const dataDir = join(root, 'data');
  writeConfigRecord(copyHistory(history.db, dataDir), modelConfigs(mock.url));

  const samples = {};
  const run = await runWindow({
    binary: join(BUILD, 'kivotra'),
    dataDir,
    scriptDir: root,
    script: pageScript(streamProbe, { message: MESSAGE, models: MODELS }),
    display: xvfb.display,
    timeoutMs: TIMEOUT_MS,
    onReport: (report, window) => {
      if (report.phase !== 'send' && report.phase !== 'done') return;
      const web = webProcesses(window.pid);
      samples[report.phase] = {
        kivotra: sampleProcess(window.pid),
        web: web.map((pid) => sampleProcess(pid)),
        machine: sampleMachine(),
        memory: windowMemory(window.pid),
      };
    },
  });
  const ready = run.reports.find((r) => r.phase === 'ready');
  const done = run.reports.find((r) => r.phase === 'done');
  const problems = run.reports.filter((r) => r.phase === 'error').map((r) => r.message);
  if (run.timedOut) problems.push(`gave up after ${TIMEOUT_MS / 1000} s`);
  if (!done && !run.timedOut && run.exit.code !== 0) {
    problems.push(`exit ${JSON.stringify(run.exit)}: ${run.stderr.trim().slice(-300)}`);
  }
  const result = { problems, readyMs: ready ? ready.at - run.spawnedAt : null };
  if (done && samples.send && samples.done) {
    const seconds = done.doneMs / 1000;
    const kivotra = processShares(samples.send.kivotra, samples.done.kivotra);
    const web = samples.done.web
      .map((after) => {
        const before = samples.send.web.find((b) => b.pid === after.pid);
        return before ? { pid: after.pid, ...processShares(before, after) } : null;
      })
      .filter(Boolean);
    const ends = programEnds(dataDir);
    result.doneSeconds = r1(seconds);
    result.programStreamSeconds =
      ends.length >= MODELS ? r1((Math.max(...ends) - done.sentAt) / 1000) : null;
    result.frames = frameStats(done.frames, seconds);
    result.answerChars = done.answerChars;
    result.elements = done.elements;
    result.kivotra = {
      mainShare: kivotra.main.share,
      wholeShare: kivotra.whole,
      threads: kivotra.threads.filter((t) => t.share >= 0.005),
      rssMb: r1(samples.done.memory.kivotraMb),
    };
    result.webProcess = {
      share: web.reduce((sum, w) => sum + w.whole, 0),
      mainShare: web.reduce((sum, w) => sum + w.main.share, 0),
      rssMb: r1(samples.done.memory.webProcessMb),
    };
    result.machineBusy = machineBusy(samples.send.machine, samples.done.machine);
  }

  console.log(
    `\nwindow usable after ${result.readyMs === null ? '—' : `${(result.readyMs / 1000).toFixed(1)} s`}`,
  );
  if (result.frames) {
    const f = result.frames;
    console.log(
      `done ${result.doneSeconds} s after the send (the program's stream ended after ` +
        `${result.programStreamSeconds ?? '—'} s); answers of ` +
        `${Math.round(result.answerChars.reduce((a, b) => a + b, 0) / result.answerChars.length)} ` +
        `chars; ${result.elements} elements in the page`,
    );
    console.log(
      `frames (rAF deltas, send → done): p50 ${f.p50Ms} ms, p95 ${f.p95Ms} ms, p99 ${f.p99Ms} ms, ` +
        `max ${f.maxMs} ms; ${f.over33ms} over 33 ms; ${f.fps} fps`,
    );
    const k = result.kivotra;
    console.log(
      `kivotra: main thread ${pct(k.mainShare)} of one core, whole process ${pct(k.wholeShare)}` +
        ` (${k.threads.map((t) => `${t.name} ${pct(t.share)}`).join(', ')}); ${k.rssMb} MB`,
    );
    const w = result.webProcess;
    console.log(
      `web process: ${pct(w.share)} of one core (its main thread ${pct(w.mainShare)}); ` +
        `${w.rssMb} MB; machine ${pct(result.machineBusy)} of all cores busy`,
    );
  }
  for (const problem of problems) console.log(`problem: ${problem}`);
  if (args.json) {
    const out = {
      options: { historyMb: HISTORY_MB, seconds: SECONDS, models: MODELS, tps: TPS },
      history: { bytes: history.bytes, sessions: history.sessions, rounds: history.rounds },
      result,
    };
    writeFileSync(args.json, JSON.stringify(out, null, 2));
    console.log(`figures written to ${args.json}`);
  }
} finally {
  await cleanup.run();
}
setTimeout(() => process.exit(process.exitCode ?? 0), 2000).unref();
