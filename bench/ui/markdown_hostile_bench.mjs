// Time to draw hostile answers: deeply nested containers, long runs of emphasis and bracket marks,
// wide tables, TeX that expands or nests without end, megabyte lines of code, a hundred thousand
// footnotes. Each case runs in a child process of its own, stopped after a time limit, and is
// drawn four ways: the whole text to React elements (renderDocument), those elements to HTML
// (react-dom/server, which walks them as the page would), the block renderer given the whole text
// at once, and the block renderer given the text in ten growing pieces (as a stream).
//   node bench/ui/markdown_hostile_bench.mjs [CASE ...] [--limit SECONDS]
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const ui = resolve(here, '../../ui');

const nested = (mark, depth) => mark.repeat(depth) + 'x';
const indentedList = (depth) =>
  Array.from({ length: depth }, (_, i) => ' '.repeat(2 * i) + '- x\n').join('');
const columns = (n) =>
  '|' + 'a|'.repeat(n) + '\n|' + '-|'.repeat(n) + '\n' + ('|' + 'b|'.repeat(n) + '\n').repeat(3);
const footnotes = (n) => {
  let calls = '';
  let notes = '';
  for (let i = 0; i < n; i++) {
    calls += `[^${i}] `;
    notes += `[^${i}]: n\n`;
  }
  return calls + '\n\n' + notes;
};

export const CASES = {
  'list, one line': () => nested('- ', 10000),
  'list, indented lines': () => indentedList(10000),
  'quotes, one line': () => nested('> ', 10000),
  'quotes, one per line': () =>
    Array.from({ length: 2000 }, (_, i) => '>'.repeat(i + 1) + ' x\n').join(''),
  'ordered list, one line': () => nested('1. ', 10000),
  '[ run': () => '['.repeat(100000),
  '* run': () => '*'.repeat(100000),
  '` run': () => '`'.repeat(100000),
  '*a run': () => '*a'.repeat(50000),
  '[a]( run': () => '[a]('.repeat(25000),
  '![ run': () => '!['.repeat(50000),
  'table, 10,000 columns': () => columns(10000),
  'katex \\def loop': () => '$$\n\\def\\a{\\a\\a}\\a\n$$',
  'katex macro bomb': () =>
    '$\\def\\a{xxxxxxxxxx}\\def\\b{\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a}\\def\\c{\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b}\\def\\d{\\c\\c\\c\\c\\c\\c\\c\\c\\c\\c}\\d\\d\\d$',
  'katex \\rule': () => '$\\rule{100000em}{100000em}$',
  'katex \\frac nest': () => '$$\n' + '\\frac{'.repeat(10000) + '1' + '}{2}'.repeat(10000) + '\n$$',
  'katex braces': () => '$' + '{'.repeat(10000) + 'x' + '}'.repeat(10000) + '$',
  'code block, 1 MB line': () => '```js\n' + 'a+'.repeat(500000) + '\n```\n',
  'inline code, 1 MB': () => '`' + 'x'.repeat(1000000) + '`',
  'footnotes, 100,000': () => footnotes(100000),
  'ordinary answer': () =>
    '## 思路\n\n先把问题拆成三步 $O(n)$。\n\n1. 读取\n2. **计算**\n\n```python\nx = 1\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> 注意\n'.repeat(
      50,
    ),
};

async function runOne(name) {
  const requireUi = createRequire(join(ui, 'package.json'));
  const { createServer } = await import(pathToFileURL(requireUi.resolve('vite')).href);
  const server = await createServer({
    configFile: false,
    root: ui,
    logLevel: 'error',
    server: { middlewareMode: true, hmr: false, ws: false },
    appType: 'custom',
  });
  try {
    const pipeline = await server.ssrLoadModule('/src/chat/markdown/pipeline.ts');
    const incremental = await server.ssrLoadModule('/src/chat/markdown/incremental.ts');
    const { renderToStaticMarkup } = await import(
      pathToFileURL(requireUi.resolve('react-dom/server')).href
    );
    const text = CASES[name]();
    // Warm the modules up on a small text.
    renderToStaticMarkup(pipeline.renderDocument('*a* $x$ `c`\n\n- b\n'));
    const time = (fn) => {
      const t = performance.now();
      const value = fn();
      return [performance.now() - t, value];
    };
    const [doc, element] = time(() => pipeline.renderDocument(text));
    const [html, markup] = time(() => renderToStaticMarkup(element));
    const [whole] = time(() => new incremental.IncrementalRenderer().render(text));
    const streamed = new incremental.IncrementalRenderer();
    const [pieces] = time(() => {
      for (let i = 1; i <= 10; i++)
        streamed.render(text.slice(0, Math.ceil((text.length * i) / 10)));
    });
    const bad = /(?:href|src)="\s*(?:javascript|data|vbscript):/i.test(markup);
    console.log(JSON.stringify({ doc, html, whole, pieces, size: markup.length, bad }));
  } finally {
    await server.close();
  }
}

const args = process.argv.slice(2);
if (args[0] === '--child') {
  await runOne(args[1]);
  process.exit(0);
}
let limit = 20;
const names = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--limit') limit = Number(args[++i]);
  else names.push(args[i]);
}
const ms = (v) => (v < 10 ? v.toFixed(1) : v.toFixed(0)).padStart(8);
console.log(`milliseconds; a case is stopped after ${limit} s`);
console.log(
  'case'.padEnd(26) +
    'document'.padStart(9) +
    'html'.padStart(9) +
    'blocks'.padStart(9) +
    'stream'.padStart(9),
);
for (const name of names.length ? names : Object.keys(CASES)) {
  const child = spawnSync(
    process.execPath,
    ['--max-old-space-size=3072', fileURLToPath(import.meta.url), '--child', name],
    { cwd: ui, encoding: 'utf8', timeout: limit * 1000, maxBuffer: 1 << 24 },
  );
  const line = child.stdout?.trim().split('\n').at(-1) ?? '';
  let cells;
  if (child.error?.code === 'ETIMEDOUT' || child.signal) {
    cells = `  > ${limit} s (stopped)`;
  } else if (child.status !== 0 || !line.startsWith('{')) {
    const why = (child.stderr || '').match(/RangeError[^\n]*|Error[^\n]*/)?.[0] ?? 'failed';
    cells = `  crashed: ${why.slice(0, 80)}`;
  } else {
    const r = JSON.parse(line);
    cells = ms(r.doc) + ' ' + ms(r.html) + ' ' + ms(r.whole) + ' ' + ms(r.pieces);
    if (r.bad) cells += '  SCRIPT URL';
  }
  console.log(name.padEnd(26) + cells);
}
