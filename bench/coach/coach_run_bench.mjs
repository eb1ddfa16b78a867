// The coach mode under load, in headless Chromium against `kivotra serve`: one optimization run of
// a task with 200 cases on 2 run models, 10 answers streaming at once, three rounds (the baseline
// and 2 optimized ones; the target is never reached, so every round runs). Prints figures and
// never fails on them: it exits with an error only when the run itself breaks.
//
//   node bench/coach/coach_run_bench.mjs --build build/test [options]
//     --cases N          enabled test cases (200)
//     --models N         run models (2)
//     --parallel N       the task's llmParallel: answers streaming at once (10)
//     --tps N            tokens per second of each run model's answer (100; 4 characters a token)
//     --rounds N         rounds, the baseline included (3): maxIterations is N - 1
//     --answer-tokens N  length of each run model's answer (100, i.e. a second at 100 tokens/s)
//     --piece-ms N       one piece of each answer every N ms (10: pieces of 4 characters)
//     --json FILE        also write every figure as JSON
//     --css TEXT         a style sheet added to the page before the start, to see what a part of
//                        the page costs (e.g. '.coach-round:not(:last-child) .coach-evals
//                        {display:none}': the rows of the earlier rounds)
//
// Needs the program and the mock LLM server built (BUILD/kivotra, BUILD/kivotra_mock_llm),
// Debian's Chromium and the UI's node_modules (playwright-core), as the browser tests do.
//
// The mock server answers by model name: the run models stream their answers in pieces (the
// mock's pauses come on top of its own work, so the real rate is a little lower: it is printed);
// the coach model answers a request that asks for the optimizer (its text names the "提示词优化器")
// with a candidate prompt, and any other as judge with a JSON score of 0.5 under a target of 1.
//
// Measured from the click on "开始优化" until the coach engine event says the run is over, and
// split by round (a round starts when its record arrives at the page and ends when the next one
// does; it holds its answers, their judging and the optimizer's reply):
// - the page: requestAnimationFrame deltas (median, p95, frames over 33 ms), and the CPU time of
//   the renderer's main thread;
// - kivotra: utime+stime from /proc of the main thread (where every store change, store event
//   and streamed piece is handled) and of the whole process, as a share of one core;
// - the store writer: /proc/PID/io write_bytes of kivotra and the growth of kivotra.db and its
//   WAL, per second;
// - per streamed piece (the pieces the mock sent for the round's answers): kivotra's main-thread
//   CPU time, and the wall time of the round; the page's view of the same pieces (store appends
//   it received, WebSocket bytes per piece, the longest gap between two coach store messages).
//   A cost per piece that grows from round to round means work that grows with the record.

import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import {
  Cleanup,
  bridgeCall,
  launchBrowser,
  makeTempDir,
  removeTempDir,
  startMockLlm,
  startServer,
} from '../../tests/e2e/harness.mjs';
import { markdownAnswer, pieces } from '../chat_stream/markdown_text.mjs';
import {
  TICKS_PER_SECOND,
  chromiumProcesses,
  machineBusy,
  processShares,
  rssMb,
  sampleMachine,
  sampleProcess,
  threadTicks,
} from '../chat_stream/proc_cpu.mjs';

// --- options ------------------------------------------------------------------------------------

const { values: args } = parseArgs({
  options: {
    build: { type: 'string' },
    cases: { type: 'string', default: '200' },
    models: { type: 'string', default: '2' },
    parallel: { type: 'string', default: '10' },
    tps: { type: 'string', default: '100' },
    rounds: { type: 'string', default: '3' },
    'answer-tokens': { type: 'string', default: '100' },
    'piece-ms': { type: 'string', default: '10' },
    json: { type: 'string' },
    css: { type: 'string' },
  },
});

function usage(problem) {
  console.error(problem);
  console.error('usage: node bench/coach/coach_run_bench.mjs --build BUILD_DIR [--cases 200]');
  console.error('  [--models 2] [--parallel 10] [--tps 100] [--rounds 3] (the header lists all)');
  process.exit(2);
}

if (!args.build) usage('--build is required');
const CASES = Number(args.cases);
const MODELS = Number(args.models);
const PARALLEL = Number(args.parallel);
const TPS = Number(args.tps);
const ROUNDS = Number(args.rounds);
const ANSWER_TOKENS = Number(args['answer-tokens']);
const PIECE_MS = Number(args['piece-ms']);
for (const [name, value] of Object.entries({ CASES, MODELS, PARALLEL, TPS, ANSWER_TOKENS })) {
  if (!(value > 0)) usage(`${name.toLowerCase()} must be a positive number`);
}
if (!(ROUNDS >= 2 && ROUNDS <= 21)) usage('rounds must be 2..21 (the baseline and 1..20 more)');
if (!(PIECE_MS > 0)) usage('piece-ms must be a positive number');
const PIECE_CHARS = Math.max(1, Math.round((TPS * 4 * PIECE_MS) / 1000));
const ANSWER_CHARS = ANSWER_TOKENS * 4;

process.env.KIVOTRA_BINARY = join(args.build, 'kivotra');

// Three rounds of 400 answers at 10 at once take minutes; a run that has not ended by then
// is stuck.
const SNAPSHOT_BOUND_MS = 300_000;
const RUN_BOUND_MS = Math.max(
  600_000,
  ((ROUNDS * CASES * MODELS) / PARALLEL) * (ANSWER_TOKENS / TPS) * 1000 * 6,
);

// --- the mock server's models -------------------------------------------------------------------

const runModelName = (i) => `bench-run-${i + 1}`;
const COACH_MODEL = 'bench-coach';

function modelConfig(model, mockUrl) {
  return {
    name: model,
    icon: '🤖',
    provider: 'openai',
    baseUrl: `${mockUrl}/v1`,
    apiKey: 'sk-bench',
    model,
    color: '#6366f1',
    enabled: true,
    temperature: 0.7,
    maxTokens: 4096,
    systemPrompt: '',
    extraBody: '',
    useProxy: false,
  };
}

// The answer every run model streams (one text per model, the same in every round).
function runAnswers() {
  return Array.from({ length: MODELS }, (_, i) =>
    pieces(markdownAnswer(2000 + i, ANSWER_CHARS), PIECE_CHARS),
  );
}

function scenario(answers) {
  const verdict = { score: 0.5, passed: false, reason: '部分符合参考答案。' };
  const candidate = {
    analysis: '回答缺少细节。',
    improvedPrompt: '你是一名严谨的助手，请完整、准确地回答用户的问题，并给出理由。',
  };
  return [
    ...answers.map((texts, i) => ({
      name: runModelName(i),
      match: { model: runModelName(i) },
      reply: { texts, pauseMs: PIECE_MS },
    })),
    {
      name: 'optimizer',
      match: { model: COACH_MODEL, bodyContains: '提示词优化器' },
      reply: { texts: ['```json\n', JSON.stringify(candidate), '\n```'] },
    },
    { name: 'judge', match: { model: COACH_MODEL }, reply: { texts: [JSON.stringify(verdict)] } },
  ];
}

function taskFields(coachId, runIds) {
  const cases = Array.from({ length: CASES }, (_, i) => ({
    id: `case-${i + 1}`,
    name: `用例 ${i + 1}`,
    enabled: true,
    messages: [
      {
        id: `case-${i + 1}-q`,
        role: 'user',
        content: `第 ${i + 1} 个问题：{{topic}} 是什么？`,
        variable: { topic: `主题${i + 1}` },
      },
      { id: `case-${i + 1}-a`, role: 'assistant', content: `主题${i + 1} 的参考回答。` },
    ],
  }));
  return {
    name: '压力测试',
    promptTemplate: '你是一名助手，请回答用户的问题。',
    coachModelId: coachId,
    studentModelIds: runIds,
    maxIterations: ROUNDS - 1,
    targetAccuracy: 1,
    llmParallel: PARALLEL,
    cases,
  };
}

// --- kivotra's side -----------------------------------------------------------------------------

function writeBytes(pid) {
  try {
    const match = readFileSync(`/proc/${pid}/io`, 'utf8').match(/^write_bytes:\s+(\d+)/m);
    return match ? Number(match[1]) : null;
  } catch {
    return null; // not readable here
  }
}

function fileSize(path) {
  try {
    return statSync(path).size;
  } catch {
    return 0;
  }
}

// One sample of everything measured at a round's edge.
function sample(kivotraPid, dataDir, renderers) {
  return {
    wall: Date.now(),
    kivotra: sampleProcess(kivotraPid),
    writeBytes: writeBytes(kivotraPid),
    dbBytes: fileSize(join(dataDir, 'kivotra.db')) + fileSize(join(dataDir, 'kivotra.db-wal')),
    // The main threads of every renderer (the page's is the busy one).
    renderer: renderers.reduce((sum, pid) => sum + (threadTicks(pid, pid) ?? 0), 0),
    machine: sampleMachine(),
  };
}

// --- the page's side ----------------------------------------------------------------------------

// Follows the coach store events the page receives (DevTools' Network.webSocketFrameReceived):
// which round they belong to, the appends of answers' text, bytes, and the gaps between them.
class CoachMonitor {
  constructor(onRound) {
    this.onRound = onRound;
    this.rounds = [];
    this.iterations = null; // rounds of the current task as the page mirrors them
    this.ended = false;
    this.ended$ = new Promise((resolve) => (this.resolveEnded = resolve));
    this.started = false;
  }

  current() {
    return this.rounds.at(-1) ?? null;
  }

  frame({ response }) {
    const payload = response?.payloadData;
    if (typeof payload !== 'string') return;
    if (!payload.includes('"coach"')) return;
    let message;
    try {
      message = JSON.parse(payload);
    } catch {
      return;
    }
    const now = Date.now();
    let coachStore = false;
    for (const event of Array.isArray(message) ? message : [message]) {
      if (event?.type === 'engine' && event.engine === 'coach') {
        if (event.data?.running) this.started = true;
        else if (this.started && !this.ended) {
          this.ended = true;
          this.resolveEnded();
        }
      } else if (event?.type === 'store' && event.store === 'coach') {
        coachStore = true;
        this.storeEvent(event);
      }
    }
    const round = this.current();
    if (!coachStore || !round) return;
    round.messages += 1;
    round.bytes += payload.length;
    if (round.lastMessage !== null)
      round.maxGapMs = Math.max(round.maxGapMs, now - round.lastMessage);
    round.lastMessage = now;
  }

  storeEvent(event) {
    if (event.reset) {
      this.iterations = event.state?.currentSession?.iterations?.length ?? null;
      return;
    }
    for (const op of event.ops ?? []) {
      const path = op.path ?? [];
      if (path[0] !== 'currentSession') continue;
      if (path.length === 1 && op.op === 'set') {
        this.iterations = op.value?.iterations?.length ?? 0;
        continue;
      }
      if (path[1] !== 'iterations') continue;
      if (path.length === 2) {
        if (op.op === 'push') this.newRounds(op.value.length);
        else if (op.op === 'insert') this.newRounds(1);
        else if (op.op === 'set') this.iterations = op.value?.length ?? 0;
        continue;
      }
      const round = this.rounds.find((r) => r.index === path[2]);
      if (!round || op.op !== 'append') continue;
      if (path[3] === 'caseEvaluations' && path[5] === 'output') {
        round.appends += 1;
        round.appendChars += op.value.length;
      } else if (path[3] === 'optimizerContent') {
        round.optimizerAppends += 1;
      }
    }
  }

  newRounds(count) {
    for (let k = 0; k < count; k++) {
      const index = this.iterations ?? this.rounds.length;
      this.iterations = index + 1;
      this.onRound(index);
      this.rounds.push({
        index,
        appends: 0,
        appendChars: 0,
        optimizerAppends: 0,
        messages: 0,
        bytes: 0,
        maxGapMs: 0,
        lastMessage: null,
      });
    }
  }
}

// In the page: records frame deltas with their times until stopped.
function startFrames() {
  window.__frames = [];
  let last = performance.now();
  const tick = (now) => {
    window.__frames.push([performance.timeOrigin + now, now - last]);
    last = now;
    if (window.__recording) requestAnimationFrame(tick);
  };
  window.__recording = true;
  requestAnimationFrame(tick);
}
function stopFrames() {
  window.__recording = false;
  return window.__frames.slice(1);
}

// --- figures ------------------------------------------------------------------------------------

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const r1 = (x) => Math.round(x * 10) / 10;
const r2 = (x) => Math.round(x * 100) / 100;
const pct = (x) => (Number.isFinite(x) ? `${(x * 100).toFixed(1)}%` : '—');
const num = (x, width) => String(Number.isFinite(x) ? x : '—').padStart(width);

function frameFigures(deltas) {
  return {
    count: deltas.length,
    medianMs: r1(percentile(deltas, 50)),
    p95Ms: r1(percentile(deltas, 95)),
    maxMs: r1(Math.max(...deltas)),
    over33ms: deltas.filter((d) => d > 33).length,
  };
}

// The figures of the stretch between two samples.
function stretchFigures(before, after, frames, piecesSent) {
  const seconds = (after.wall - before.wall) / 1000;
  const shares = processShares(before.kivotra, after.kivotra);
  const mainTicks =
    (after.kivotra.threads.get(after.kivotra.pid)?.ticks ?? 0) -
    (before.kivotra.threads.get(before.kivotra.pid)?.ticks ?? 0);
  const mainMs = (mainTicks / TICKS_PER_SECOND) * 1000;
  const rendererMs =
    before.renderer !== null && after.renderer !== null
      ? ((after.renderer - before.renderer) / TICKS_PER_SECOND) * 1000
      : NaN;
  const deltas = frames.filter(([at]) => at >= before.wall && at < after.wall).map(([, d]) => d);
  return {
    seconds: r1(seconds),
    piecesSent,
    piecesPerSecond: Math.round(piecesSent / seconds),
    kivotraMain: r2(shares.main.share),
    kivotraWhole: r2(shares.whole),
    kivotraMainMs: Math.round(mainMs),
    mainUsPerPiece: r1((mainMs * 1000) / piecesSent),
    wallUsPerPiece: r1((seconds * 1e6) / piecesSent),
    rendererMain: r2(rendererMs / 1000 / seconds),
    rendererUsPerPiece: r1((rendererMs * 1000) / piecesSent),
    writeKBps:
      before.writeBytes === null || after.writeBytes === null
        ? null
        : Math.round((after.writeBytes - before.writeBytes) / 1024 / seconds),
    dbGrowthKBps: Math.round((after.dbBytes - before.dbBytes) / 1024 / seconds),
    dbMb: r1(after.dbBytes / 1024 / 1024),
    kivotraRssMb: r1(rssMb(after.kivotra.pid) ?? NaN),
    machineBusy: r2(machineBusy(before.machine, after.machine)),
    frames: deltas.length > 0 ? frameFigures(deltas) : null,
  };
}

function print(result) {
  const w = result.whole;
  console.log(
    `\nthe run: ${result.runSeconds} s from the click to the end, task status "${result.status}"` +
      `${result.error ? ` (${result.error})` : ''}, ${result.rounds.length} rounds`,
  );
  console.log(
    `  page frames: median ${w.frames.medianMs} ms, p95 ${w.frames.p95Ms} ms, max ` +
      `${w.frames.maxMs} ms, ${w.frames.over33ms} of ${w.frames.count} over 33 ms`,
  );
  console.log(
    `  kivotra: main thread ${pct(w.kivotraMain)} of a core, whole process ${pct(w.kivotraWhole)}` +
      ` (RSS ${w.kivotraRssMb} MB at the end); renderer main thread ${pct(w.rendererMain)}`,
  );
  console.log(
    `  store writer: ${w.writeKBps ?? '—'} KB/s written by kivotra (/proc io), kivotra.db + WAL ` +
      `grew ${w.dbGrowthKBps} KB/s to ${w.dbMb} MB; machine ${pct(w.machineBusy)} busy`,
  );
  console.log(
    `  pieces: ${w.piecesSent} sent at ${w.piecesPerSecond}/s (the mock's nominal rate is ` +
      `${Math.round((PARALLEL * 1000) / PIECE_MS)}/s); kivotra main ${w.mainUsPerPiece} µs CPU per ` +
      `piece, renderer main ${w.rendererUsPerPiece} µs`,
  );
  console.log('\nby round:');
  console.log(
    '  round  s      pieces/s  main µs/piece  wall µs/piece  main   whole  renderer  ' +
      'write KB/s  db KB/s  frame p50/p95  >33ms  appends  WS B/piece  max gap ms',
  );
  for (const r of result.rounds) {
    const f = r.frames ?? {};
    console.log(
      `  ${num(r.index, 5)} ${num(r.seconds, 6)} ${num(r.piecesPerSecond, 9)} ` +
        `${num(r.mainUsPerPiece, 14)} ${num(r.wallUsPerPiece, 14)} ${pct(r.kivotraMain).padStart(6)} ` +
        `${pct(r.kivotraWhole).padStart(6)} ${pct(r.rendererMain).padStart(9)} ` +
        `${num(r.writeKBps, 11)} ${num(r.dbGrowthKBps, 8)} ` +
        `${`${f.medianMs}/${f.p95Ms}`.padStart(14)} ${num(f.over33ms, 6)} ${num(r.page.appends, 8)} ` +
        `${num(r.page.wsBytesPerPiece, 11)} ${num(r.page.maxGapMs, 11)}`,
    );
  }
  const first = result.rounds[0];
  const last = result.rounds.at(-1);
  if (first && last && last !== first) {
    console.log(
      `\nround ${last.index} vs round ${first.index}: main-thread CPU per piece ` +
        `${r2(last.mainUsPerPiece / first.mainUsPerPiece)}×, wall per piece ` +
        `${r2(last.wallUsPerPiece / first.wallUsPerPiece)}×, renderer CPU per piece ` +
        `${r2(last.rendererUsPerPiece / first.rendererUsPerPiece)}×, WebSocket bytes per piece ` +
        `${r2(last.page.wsBytesPerPiece / first.page.wsBytesPerPiece)}× (aim: within 1.5×)`,
    );
  }
}

// stores.snapshot over a socket of the page's own, with a bound long enough to see how slow it
// is, and kivotra's main-thread CPU share while it was waited for.
async function snapshotTask(page, kivotraPid) {
  const before = sampleProcess(kivotraPid);
  const answer = await page.evaluate(
    (timeout) =>
      new Promise((resolve) => {
        const socket = new WebSocket(new URL('/ws', location.href).href.replace(/^http/, 'ws'));
        const started = performance.now();
        const finish = (result) => {
          clearTimeout(timer);
          socket.close();
          resolve({ ...result, ms: performance.now() - started });
        };
        const timer = setTimeout(() => finish({ ok: false, error: 'no answer in time' }), timeout);
        // Messages of a megabyte or more (this snapshot) come as bytes.
        socket.binaryType = 'arraybuffer';
        socket.onopen = () => socket.send(JSON.stringify({ id: 1, call: 'stores.snapshot' }));
        socket.onmessage = (event) => {
          const text =
            typeof event.data === 'string' ? event.data : new TextDecoder().decode(event.data);
          const frame = JSON.parse(text);
          if (frame.id !== 1) return;
          const task = frame.value?.stores?.coach?.currentSession ?? null;
          // Only what the figures need crosses back to Node.
          finish({
            ok: frame.ok,
            error: frame.error,
            bytes: typeof event.data === 'string' ? text.length : event.data.byteLength,
            task: task && {
              status: task.status,
              error: task.error,
              iterations: task.iterations.map((it) => ({
                score: it.score,
                notDone: it.caseEvaluations.filter((e) => e.status !== 'done').length,
              })),
            },
          });
        };
        socket.onclose = () => finish({ ok: false, error: 'the socket closed' });
      }),
    SNAPSHOT_BOUND_MS,
  );
  const shares = processShares(before, sampleProcess(kivotraPid));
  const mb = answer.bytes ? `, ${r1(answer.bytes / 1024 / 1024)} MB` : '';
  console.log(
    `stores.snapshot after the run: ${answer.ok ? 'answered' : answer.error} in ` +
      `${r1(answer.ms / 1000)} s${mb}; kivotra's main thread meanwhile ${pct(shares.main.share)}` +
      ` of a core, whole process ${pct(shares.whole)}`,
  );
  return { ms: Math.round(answer.ms), bytes: answer.bytes ?? null, task: answer.task ?? null };
}

// --- main ---------------------------------------------------------------------------------------

const cleanup = new Cleanup();
try {
  const perRound = CASES * MODELS;
  const answers = runAnswers();
  const piecesPerRound = CASES * answers.reduce((sum, texts) => sum + texts.length, 0);
  console.log(
    `coach run benchmark: ${CASES} cases × ${MODELS} run models = ${perRound} answers a round, ` +
      `${ROUNDS} rounds, ${PARALLEL} at once; answers of ${ANSWER_CHARS} chars at ${TPS} ` +
      `tokens/s (${PIECE_CHARS} chars every ${PIECE_MS} ms, ${piecesPerRound} pieces a round)`,
  );
  console.log(
    `machine: ${cpus().length} cores; load average ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`,
  );

  const mock = await startMockLlm(cleanup, scenario(answers));
  const root = makeTempDir('kivotra-coachbench-');
  cleanup.add(() => removeTempDir(root));
  const dataDir = join(root, 'data');
  const server = await startServer(dataDir);
  cleanup.add(() => server.stop());
  const kivotraPid = server.child.pid;

  const context = await launchBrowser(cleanup);
  const page = await context.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  const consoleErrors = [];
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text().slice(0, 200)));
  page.on('pageerror', (e) => consoleErrors.push(String(e).slice(0, 200)));
  await page.goto(server.url);
  await page.getByRole('button', { name: '教练', exact: true }).waitFor();

  const coachId = await bridgeCall(page, 'config.addConfig', {
    config: modelConfig(COACH_MODEL, mock.url),
  });
  const runIds = [];
  for (let i = 0; i < MODELS; i++) {
    runIds.push(
      await bridgeCall(page, 'config.addConfig', {
        config: modelConfig(runModelName(i), mock.url),
      }),
    );
  }
  const taskId = await bridgeCall(page, 'coach.createSession');
  await bridgeCall(page, 'coach.updateConfig', { id: taskId, fields: taskFields(coachId, runIds) });
  await bridgeCall(page, 'coach.setCurrentSession', { id: taskId });
  await page.getByRole('button', { name: '教练', exact: true }).click();
  const startButton = page.getByRole('button', { name: '开始优化' });
  await startButton.waitFor();
  await page.waitForTimeout(1500);

  const renderers = chromiumProcesses(process.pid)
    .filter((p) => p.kind === 'renderer')
    .map((p) => p.pid);
  const edges = [];
  const monitor = new CoachMonitor(() => edges.push(sample(kivotraPid, dataDir, renderers)));
  const cdp = await context.newCDPSession(page);
  cdp.on('Network.webSocketFrameReceived', (frame) => monitor.frame(frame));
  await cdp.send('Network.enable');

  if (args.css) await page.addStyleTag({ content: args.css });
  await page.evaluate(startFrames);
  const before = sample(kivotraPid, dataDir, renderers);
  await startButton.click();
  const bound = new Promise((resolve) => setTimeout(() => resolve('timeout'), RUN_BOUND_MS));
  const outcome = await Promise.race([monitor.ended$.then(() => 'ended'), bound]);
  const after = sample(kivotraPid, dataDir, renderers);
  const frames = await page.evaluate(stopFrames);
  if (outcome !== 'ended') {
    throw new Error(`the run did not end within ${Math.round(RUN_BOUND_MS / 1000)} s`);
  }

  // The task as stored, for its status and scores, and how long the program takes to answer
  // for it (the page asks the same when it loads or reconnects).
  const snapshot = await snapshotTask(page, kivotraPid);
  const task = snapshot.task;
  const bounds = [...edges, after];
  const rounds = monitor.rounds.map((round, i) => {
    const figures = stretchFigures(bounds[i], bounds[i + 1], frames, piecesPerRound);
    return {
      index: round.index,
      ...figures,
      score: task?.iterations?.[round.index]?.score ?? null,
      page: {
        appends: round.appends,
        appendChars: round.appendChars,
        optimizerAppends: round.optimizerAppends,
        messages: round.messages,
        wsBytesPerPiece: Math.round(round.bytes / piecesPerRound),
        maxGapMs: round.maxGapMs,
      },
    };
  });
  const result = {
    options: {
      cases: CASES,
      models: MODELS,
      parallel: PARALLEL,
      tps: TPS,
      rounds: ROUNDS,
      answerChars: ANSWER_CHARS,
      pieceChars: PIECE_CHARS,
      pieceMs: PIECE_MS,
    },
    status: task?.status ?? null,
    error: task?.error ?? null,
    runSeconds: r1((after.wall - before.wall) / 1000),
    whole: stretchFigures(before, after, frames, piecesPerRound * monitor.rounds.length),
    rounds,
    snapshot: { ms: snapshot.ms, bytes: snapshot.bytes },
    consoleErrors,
  };
  print(result);
  if (task?.iterations?.length !== ROUNDS) {
    console.log(`(the task holds ${task?.iterations?.length ?? 0} rounds, not ${ROUNDS})`);
  }
  const failed = (task?.iterations ?? []).reduce((sum, it) => sum + it.notDone, 0);
  if (failed > 0) console.log(`(${failed} evaluations did not end "done")`);
  if (consoleErrors.length > 0) console.log(`page errors: ${consoleErrors.join(' | ')}`);
  if (args.json) {
    writeFileSync(args.json, JSON.stringify(result, null, 2));
    console.log(`figures written to ${args.json}`);
  }
} catch (error) {
  console.error(`the run broke: ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  await cleanup.run();
}

// Everything the run owns has been stopped by now; should a handle still hold Node's loop, the
// run ends here rather than hang.
setTimeout(() => process.exit(process.exitCode ?? 0), 2000).unref();
