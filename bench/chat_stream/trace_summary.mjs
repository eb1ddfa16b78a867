// What a Chrome trace says about the page's main thread (CrRendererMain) over stretches of time:
// how long it was busy, where the time went (scripting, garbage collection, style, layout, paint
// and compositing, the rest), how many WebSocket messages (each one or more store events) it
// handled, its long tasks, and how long the tasks that drew its frames took. Also the hottest functions of a V8 CPU profile over the same
// stretches.
//
// Trace and profile timestamps are the browser's monotonic clock in microseconds, the clock of
// the `timestamp` (seconds) of the DevTools network events the benchmark places its stretches by.
//
// Busy time is the union of the thread's complete events (RunTask and everything inside it), so
// work nested in a task is never counted twice. Each event's self CPU time (its thread duration
// less that of the events inside it) goes to the group of its name: on a shared machine a task's
// wall time also holds the time the thread waited for a core.

// Event names by group, roughly as the DevTools performance panel groups them.
const GROUPS = [
  ['gc', /GC|CppGC|Sweep|Marking|Scavenge/],
  [
    'scripting',
    new RegExp(
      '^(FunctionCall|EvaluateScript|v8\\.|V8\\.|RunMicrotasks|TimerFire|TimerInstall|' +
        'EventDispatch|FireAnimationFrame|FireIdleCallback|XHR|ProfileCall|CompileScript|' +
        'CompileCode|CacheScript|ParseScript|WebSocket|PerformanceObserver|HandlePostMessage|' +
        'BlinkScheduler_PerformMicrotaskCheckpoint|AnimationFrame::Script)',
    ),
  ],
  ['style', /^(UpdateLayoutTree|RecalculateStyles|ParseAuthorStyleSheet|StyleInvalidator)/],
  ['layout', /^(Layout|UpdateLayout|IntersectionObserverController|ResizeObserver|HitTest)/],
  [
    'paint',
    new RegExp(
      '^(PrePaint|Paint|PaintImage|UpdateLayer|UpdateLayerTree|Layerize|CompositeLayers|Commit|' +
        'BeginCommitCompositorFrame|Decode|ImageDecodeTask)',
    ),
  ],
];

export function groupOf(name) {
  for (const [group, pattern] of GROUPS) if (pattern.test(name)) return group;
  return 'other';
}

// Reads a trace in Chrome's JSON form (one event a line) piece by piece and keeps only what the
// summary needs: the events of every CrRendererMain thread. `feed(text)` takes the next piece;
// `mainThreads()` answers, by process id, {events: complete events in start order, messages:
// times of the WebSocket messages received}.
export class RendererMainFilter {
  #rest = '';
  #mains = new Map(); // "pid:tid" of CrRendererMain threads
  #events = new Map(); // "pid:tid" → its complete, begin and end events
  #messages = new Map(); // "pid:tid" → times of WebSocketReceive

  feed(text) {
    const lines = (this.#rest + text).split('\n');
    this.#rest = lines.pop();
    for (const line of lines) this.#line(line);
  }

  #line(line) {
    const json = line.trim().replace(/,$/, '');
    if (!json.startsWith('{"')) return;
    let event;
    try {
      event = JSON.parse(json);
    } catch {
      return; // the array's opening line, or the metadata block at the end
    }
    const key = `${event.pid}:${event.tid}`;
    if (event.ph === 'M') {
      if (event.name === 'thread_name' && event.args?.name === 'CrRendererMain') {
        this.#mains.set(key, event.pid);
      }
      return;
    }
    if (typeof event.ts !== 'number') return;
    if (event.name === 'WebSocketReceive') {
      if (!this.#messages.has(key)) this.#messages.set(key, []);
      this.#messages.get(key).push(event.ts);
      return;
    }
    if (!['X', 'B', 'E'].includes(event.ph)) return;
    const kept = { name: event.name, ph: event.ph, ts: event.ts, dur: event.dur, tdur: event.tdur };
    if (!this.#events.has(key)) this.#events.set(key, []);
    this.#events.get(key).push(kept);
  }

  // The events of each CrRendererMain thread, by its process id.
  mainThreads() {
    if (this.#rest) this.#line(this.#rest);
    this.#rest = '';
    const out = new Map();
    for (const [key, pid] of this.#mains) {
      out.set(pid, {
        events: completeEvents(this.#events.get(key) ?? []),
        messages: this.#messages.get(key) ?? [],
      });
    }
    return out;
  }
}

// Complete events of one thread, B/E pairs joined into complete ones, in start order (an event
// before those inside it).
function completeEvents(events) {
  const out = [];
  const open = [];
  for (const event of events) {
    if (event.ph === 'X' && typeof event.dur === 'number') out.push(event);
    else if (event.ph === 'B') open.push(event);
    else if (event.ph === 'E') {
      const begin = open.pop();
      if (begin) out.push({ ...begin, ph: 'X', dur: event.ts - begin.ts });
    }
  }
  return out.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
}

// The main thread ({events, messages} of RendererMainFilter) over [from, to] (µs): busy time
// (wall) and the thread's CPU time (from the events' thread durations), CPU time by group and by
// event name (wall time where the trace has no thread durations), WebSocket messages received,
// tasks and long tasks (wall). Events that straddle an edge count with their part inside.
// `covered` is the share of the stretch the trace saw the thread in (from its first event on).
export function summariseStretch({ events, messages: received }, from, to) {
  const groups = { scripting: 0, gc: 0, style: 0, layout: 0, paint: 0, other: 0 };
  const self = new Map();
  const stack = [];
  let busy = 0;
  let cpu = 0;
  let coveredUntil = from;
  const tasks = [];
  // Top-level tasks, and whether each drew a frame (painted and handed layers on).
  const topTasks = [];
  let frameTask = null;
  const clip = (ts, dur) => Math.max(0, Math.min(ts + dur, to) - Math.max(ts, from));
  // The CPU time of the part inside: the thread duration in proportion.
  const cpuOf = (event, inside) =>
    typeof event.tdur === 'number' && event.dur > 0 ? (event.tdur * inside) / event.dur : inside;
  const settle = (entry) => {
    self.set(entry.name, (self.get(entry.name) ?? 0) + entry.self);
    groups[groupOf(entry.name)] += entry.self;
  };
  for (const event of events) {
    if (event.ts >= to) break;
    const end = event.ts + event.dur;
    while (stack.length > 0 && stack[stack.length - 1].end <= event.ts) settle(stack.pop());
    if (end <= from) continue;
    const inside = clip(event.ts, event.dur);
    const used = cpuOf(event, inside);
    if (stack.length > 0) {
      stack[stack.length - 1].self -= used;
      if (DRAWING.test(event.name)) frameTask.drew = true;
    } else {
      tasks.push(inside);
      cpu += used;
      frameTask = { wall: inside, cpu: used, drew: false };
      topTasks.push(frameTask);
    }
    stack.push({ name: event.name, end, self: used });
    if (end > coveredUntil) {
      busy += Math.min(end, to) - Math.max(event.ts, coveredUntil);
      coveredUntil = Math.min(end, to);
    }
  }
  while (stack.length > 0) settle(stack.pop());
  const messages = received.filter((ts) => ts >= from && ts < to).length;
  for (const key of Object.keys(groups)) groups[key] = ms(groups[key]);
  const seen = events.length > 0 ? Math.max(from, Math.min(events[0].ts, to)) : to;
  return {
    seconds: round((to - from) / 1e6, 3),
    covered: round((to - seen) / Math.max(1, to - from), 3),
    busyMs: ms(busy),
    cpuMs: ms(cpu),
    groups,
    topNames: [...self.entries()]
      .sort((a, b) => b[1] - a[1])
      .slice(0, 10)
      .map(([name, us]) => ({ name, ms: ms(us) })),
    messages,
    tasks: tasks.length,
    longTasks: tasks.filter((us) => us > 50_000).length,
    longestTaskMs: ms(Math.max(0, ...tasks)),
    frameTasks: frameTaskFigures(topTasks.filter((task) => task.drew)),
  };
}

// The tasks that drew a frame: a frame's rendering work on the main thread, from the start of
// its task (animation frame callbacks, style, layout, paint) to handing the layers on. Wall time
// also holds waits for a core; CPU time is the thread's own.
const DRAWING = /^(Paint|Layerize)$/;

function frameTaskFigures(frames) {
  if (frames.length === 0) return null;
  const quantile = (values, q) => {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  };
  const wall = frames.map((f) => f.wall);
  const cpu = frames.map((f) => f.cpu);
  return {
    count: frames.length,
    wallMedianMs: ms(quantile(wall, 0.5)),
    wallP95Ms: ms(quantile(wall, 0.95)),
    cpuMedianMs: ms(quantile(cpu, 0.5)),
    cpuP95Ms: ms(quantile(cpu, 0.95)),
    within16ms: round(wall.filter((us) => us < 16_000).length / frames.length, 3),
  };
}

const ms = (us) => round(us / 1000);

function round(value, digits = 1) {
  const scale = 10 ** digits;
  return Math.round(value * scale) / scale;
}

// The functions that took the most self time in a CPU profile (Profiler.stop's `profile`)
// within [from, to] (µs), by name and place.
export function profileHotspots(profile, from = -Infinity, to = Infinity, count = 15) {
  const nodes = new Map(profile.nodes.map((node) => [node.id, node]));
  const selfUs = new Map();
  const deltas = profile.timeDeltas ?? [];
  let at = profile.startTime;
  for (let i = 0; i < profile.samples.length; i++) {
    at += deltas[i] ?? 0;
    if (at < from || at >= to) continue;
    // A sample stands for the time until the next one.
    const dt = deltas[i + 1] ?? 0;
    selfUs.set(profile.samples[i], (selfUs.get(profile.samples[i]) ?? 0) + dt);
  }
  const byFunction = new Map();
  let total = 0;
  for (const [id, us] of selfUs) {
    const { callFrame } = nodes.get(id);
    const file = callFrame.url ? callFrame.url.replace(/^.*\//, '').replace(/\?.*$/, '') : '';
    const where = file ? `${file}:${callFrame.lineNumber + 1}:${callFrame.columnNumber + 1}` : '';
    const key = `${callFrame.functionName || '(anonymous)'} ${where}`.trim();
    byFunction.set(key, (byFunction.get(key) ?? 0) + us);
    total += us;
  }
  return [...byFunction.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, count)
    .map(([fn, us]) => ({ function: fn, ms: ms(us), share: round(us / total, 3) }));
}
