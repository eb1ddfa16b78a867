// The workflow editor with a large graph, in headless Chromium against `kivotra serve`: 300 nodes
// and 400 edges. Prints figures and never fails on them:
//   - the time from entering the editor to the frame that shows every node;
//   - frame times (requestAnimationFrame deltas) while a node is dragged across the canvas;
//   - frame times while a trial run sets every node's state, and the run's time to its result;
//   - the page's round trip of one validation call of the whole graph.
//
//   node bench/ui/workflow_canvas_bench.mjs --build build/test [--nodes 300] [--edges 400]
//     [--css TEXT]

import { join } from 'node:path';
import { parseArgs } from 'node:util';

import {
  Cleanup,
  launchBrowser,
  makeTempDir,
  removeTempDir,
  startServer,
} from '../../tests/e2e/harness.mjs';

const { values: args } = parseArgs({
  options: {
    build: { type: 'string' },
    nodes: { type: 'string', default: '300' },
    edges: { type: 'string', default: '400' },
    // A style sheet added to the page, to see what a part of it costs, e.g.
    // '.react-flow__edge-path{animation:none}'
    css: { type: 'string' },
  },
});
if (!args.build) {
  console.error('usage: node bench/ui/workflow_canvas_bench.mjs --build BUILD_DIR');
  process.exit(2);
}
process.env.KIVOTRA_BINARY = join(args.build, 'kivotra');
const NODES = Number(args.nodes);
const EDGES = Number(args.edges);

// A start node, a chain of variable and text nodes to an end node (two thirds of the nodes), and
// output nodes beside the chain, each fed by chain nodes (no shortcut to the end, so a trial run
// runs every node); EDGES edges in all. Laid out in rows of 20.
function largeGraph() {
  const chain = Math.round((NODES * 2) / 3);
  const nodes = [];
  for (let i = 0; i < NODES; i++) {
    const id = `n${i}`;
    const x = (i % 20) * 300;
    const y = Math.floor(i / 20) * 160;
    let type = i % 2 ? 'text-editor' : 'variable';
    let config =
      i % 2
        ? { template: `{{v}} 第 ${i} 步`, outputVariable: 't' }
        : { variable: 'v', value: `值 ${i}` };
    if (i === 0)
      [type, config] = [
        'start',
        { inputs: [{ id: 'i', name: 'input', type: 'string', description: '', required: false }] },
      ];
    if (i === chain - 1) [type, config] = ['end', { value: '{{t}}' }];
    if (i >= chain) [type, config] = ['output', { value: `{{v}} 旁路 ${i}` }];
    nodes.push({ id, type, label: `${type} ${i}`, x, y, config });
  }
  const edges = [];
  for (let i = 1; i < chain; i++) edges.push({ id: `e${i}`, source: `n${i - 1}`, target: `n${i}` });
  // The other nodes are output nodes beside the chain, each fed by two chain nodes.
  for (let k = 0; edges.length < EDGES; k++) {
    const leaf = `n${chain + (k % (NODES - chain))}`;
    edges.push({ id: `o${k}`, source: `n${(k * 3) % (chain - 1)}`, target: leaf });
  }
  return { name: '大图', nodes, edges };
}

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function frames(deltas) {
  return `p50 ${percentile(deltas, 50).toFixed(1)} ms, p95 ${percentile(deltas, 95).toFixed(1)} ms, max ${Math.max(...deltas).toFixed(1)} ms over ${deltas.length} frames`;
}

// In the page: a bridge call over a socket of its own.
function call({ name, args }) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(new URL('/ws', location.href).href.replace(/^http/, 'ws'));
    const started = performance.now();
    socket.onopen = () => socket.send(JSON.stringify({ id: 1, call: name, args }));
    socket.onmessage = (event) => {
      const frame = JSON.parse(event.data);
      if (frame.id !== 1) return;
      socket.close();
      if (frame.ok) resolve({ value: frame.value, ms: performance.now() - started });
      else reject(new Error(frame.error));
    };
  });
}

// In the page: records frame deltas until stopped.
function startFrames() {
  window.__frames = [];
  let last = performance.now();
  const tick = (now) => {
    window.__frames.push(now - last);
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

const cleanup = new Cleanup();
try {
  const root = makeTempDir('kivotra-wfbench-');
  cleanup.add(() => removeTempDir(root));
  const server = await startServer(join(root, 'data'));
  cleanup.add(() => server.stop());
  const context = await launchBrowser(cleanup);
  const page = await context.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(server.url);
  await page.getByRole('button', { name: '工作流编排', exact: true }).waitFor();
  if (args.css) await page.addStyleTag({ content: args.css });
  const graph = largeGraph();
  await page.evaluate(call, {
    name: 'workflows.importWorkflow',
    args: { graph },
  });
  console.log(`workflow editor with ${graph.nodes.length} nodes and ${graph.edges.length} edges`);

  const shown = await page.evaluate(async (count) => {
    const started = performance.now();
    [...document.querySelectorAll('button')]
      .find((b) => b.textContent.trim() === '工作流编排')
      .click();
    for (;;) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      if (document.querySelectorAll('.react-flow__node').length >= count) break;
    }
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return performance.now() - started;
  }, graph.nodes.length);
  console.log(`entering the editor to the frame with every node: ${shown.toFixed(0)} ms`);
  await page.waitForTimeout(1500);

  const validation = await page.evaluate(call, {
    name: 'workflows.validate',
    args: { nodes: graph.nodes, edges: graph.edges },
  });
  console.log(
    `one validation call of the whole graph: ${validation.ms.toFixed(1)} ms round trip ` +
      `(a socket of its own included), problems: ${JSON.stringify(validation.value)}`,
  );

  // Drag the node nearest the canvas's centre across it.
  const box = await page.locator('.wf-canvas').boundingBox();
  const target = await page.evaluate(
    ({ x, y }) => {
      let best = null;
      for (const node of document.querySelectorAll('.react-flow__node')) {
        const r = node.getBoundingClientRect();
        const d = Math.hypot(r.x + r.width / 2 - x, r.y + 10 - y);
        if (!best || d < best.d) best = { d, x: r.x + r.width / 2, y: r.y + 14 };
      }
      return best;
    },
    { x: box.x + box.width / 2, y: box.y + box.height / 2 },
  );
  await page.mouse.move(target.x, target.y);
  await page.mouse.down();
  await page.evaluate(startFrames);
  for (let step = 1; step <= 90; step++) {
    await page.mouse.move(target.x + step * 4, target.y + Math.sin(step / 10) * 60);
    await page.waitForTimeout(16);
  }
  const dragFrames = await page.evaluate(stopFrames);
  await page.mouse.up();
  console.log(`dragging a node: ${frames(dragFrames)}`);

  // A trial run: every node turns running, then done.
  await page.waitForTimeout(500);
  await page.evaluate(startFrames);
  const started = Date.now();
  await page.locator('.wf-toolbar-run').click();
  await page.locator('.wf-run-result').waitFor({ timeout: 120_000 });
  const runMs = Date.now() - started;
  const runFrames = await page.evaluate(stopFrames);
  const done = await page.locator('.wf-node-line', { hasText: '完成 ·' }).count();
  const outcome = (await page.locator('.wf-run-result').textContent()).slice(0, 120);
  console.log(`trial run result: ${outcome}`);
  console.log(
    `trial run: result after ${runMs} ms, ${done} nodes done; frames ${frames(runFrames)}`,
  );
} finally {
  await cleanup.run();
}
setTimeout(() => process.exit(process.exitCode ?? 0), 1000).unref();
