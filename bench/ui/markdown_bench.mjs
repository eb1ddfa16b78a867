// Per-update cost of drawing a streamed answer at 1,000 and at 20,000 characters: the answer view
// that redraws only its last block against a redraw of the whole text, in headless Chromium, on a
// production build of a page of its own. Answers of mixed blocks, and answers that are one long
// code block, list or table. Prints median and p95 milliseconds per update.
//   node bench/ui/markdown_bench.mjs [UPDATES]
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const ui = resolve(here, '../../ui');
const requireUi = createRequire(join(ui, 'package.json'));
const load = async (name) => import(pathToFileURL(requireUi.resolve(name)).href);

const updates = Number(process.argv[2] ?? 100);
const step = 20;

// A model's answer of the usual kinds of block, repeated to length.
function mixedAnswer(length) {
  const parts = [
    '## 思路\n\n先把问题拆成三步：读取输入、计算结果、输出。每一步都可以单独测试，复杂度为 $O(n \\log n)$。\n\n',
    '1. 读取数据并校验格式\n2. 对每一行求和，结果记为 $s_i = \\sum_j a_{ij}$\n3. 按 **降序** 输出\n\n',
    '```python\ndef solve(rows):\n    totals = [sum(r) for r in rows]\n    return sorted(totals, reverse=True)\n```\n\n',
    '| 方法 | 时间 | 内存 |\n|---|---|---|\n| 朴素 | 1.2 s | 40 MB |\n| 排序 | 0.3 s | 42 MB |\n\n',
    '> 注意：输入可能为空，此时应返回空列表。\n\n',
    '$$\n\\int_0^1 x^2\\,dx = \\frac{1}{3}\n$$\n\n',
    '- `rows` 为二维列表\n- 使用 ~~递归~~ 循环，见 https://example.com/docs\n\n',
  ];
  let text = '';
  for (let i = 0; text.length < length; i++) text += parts[i % parts.length];
  return text;
}

// One block that never ends while the answer streams: a model writing a long program, a long
// list or a long table. Each is one Markdown block however long it grows.
function oneBlock(open, line, length) {
  let text = open;
  for (let i = 1; text.length < length; i++) text += line(i);
  return text;
}

const codeLine = (i) => `const total${i} = rows.map((r) => r.value * ${i}); // 第 ${i} 行\n`;
const listLine = (i) => `- 第 ${i} 项：检查 \`input${i}\` 的格式，**必要时**跳过\n`;
const tableLine = (i) => `| ${i} | 任务 ${i} | ${i * 3} ms |\n`;

const ANSWERS = {
  mixed: mixedAnswer,
  code: (length) => oneBlock('```typescript\n', codeLine, length),
  list: (length) => oneBlock('', listLine, length),
  table: (length) => oneBlock('| 序号 | 名称 | 耗时 |\n|---|---|---|\n', tableLine, length),
};

function stats(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5).toFixed(2), p95: at(0.95).toFixed(2) };
}

const out = mkdtempSync(join(tmpdir(), 'kivotra-md-bench-'));
const profile = mkdtempSync(join(tmpdir(), 'kivotra-md-chromium-'));
let server;
let context;
try {
  const { build } = await load('vite');
  const { default: react } = await load('@vitejs/plugin-react');
  const nodeModules = join(ui, 'node_modules');
  await build({
    configFile: false,
    logLevel: 'warn',
    root: join(here, 'page'),
    base: './',
    plugins: [react()],
    // The page lives outside the UI folder: its own imports of React resolve into the UI's.
    resolve: {
      alias: [{ find: /^(react|react-dom)(\/.*)?$/, replacement: `${nodeModules}/$1$2` }],
    },
    build: {
      outDir: out,
      emptyOutDir: true,
      target: 'es2022',
      assetsInlineLimit: 0,
      chunkSizeWarningLimit: 8192,
    },
  });

  const types = {
    '.html': 'text/html',
    '.js': 'text/javascript',
    '.css': 'text/css',
    '.woff2': 'font/woff2',
  };
  server = createServer((req, res) => {
    const path = join(out, decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (!path.startsWith(out) || !statSync(path, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' });
    res.end(readFileSync(path));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const url = `http://127.0.0.1:${server.address().port}/index.html`;

  const { chromium } = requireUi('playwright-core');
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => typeof window.runBench === 'function');

  console.log(`per update of ${step} characters, ${updates} updates; milliseconds`);
  console.log('answer  length   mode          median     p95');
  for (const [kind, answer] of Object.entries(ANSWERS)) {
    for (const length of [1000, 20000]) {
      const text = answer(length + updates * step);
      for (const mode of ['incremental', 'whole']) {
        const run = { text, from: length, step, mode };
        const times = await page.evaluate((r) => window.runBench(r), run);
        const { median, p95 } = stats(times);
        const cells = [kind.padEnd(7), String(length).padEnd(8), mode.padEnd(12)];
        console.log([...cells, median.padStart(7), p95.padStart(7)].join(' '));
      }
    }
  }
} finally {
  await context?.close();
  server?.close();
  rmSync(out, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
}
