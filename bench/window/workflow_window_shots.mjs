// Screenshots of the workflow editor in the desktop window (WebKitGTK under Xvfb) while a trial
// run is going, in the dark and the light theme, to look at what users see.
//
//   node bench/window/workflow_window_shots.mjs --build BUILD [--out DIR]
//
// A mock model server answers the first piece of each answer and then holds the rest back, so
// the run stays on its model node. The page script (`kivotra --bench-script`) adds that model,
// imports a small graph that uses it, opens the editor, starts the run from the toolbar and
// reports once the model node runs; the harness then grabs the screen (xwd) and writes a PNG.
// The page switches the theme and reports again. Writes DIR/workflow-dark.png and
// DIR/workflow-light.png (DIR: /tmp/kivotra-shots).

import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { deflateSync } from 'node:zlib';

import { Cleanup, makeTempDir, removeTempDir, startMockLlm } from '../../tests/e2e/harness.mjs';
import { pageScript, runWindow, startXvfb } from './desktop_window.mjs';

const { values: args } = parseArgs({
  options: {
    build: { type: 'string' },
    out: { type: 'string', default: '/tmp/kivotra-shots' },
  },
});
if (!args.build) {
  console.error('usage: workflow_window_shots.mjs --build BUILD [--out DIR]');
  process.exit(2);
}

// Runs in the page: everything it needs comes in `params`.
async function probe({ mockUrl }) {
  const call = async (name, callArgs = {}) =>
    JSON.parse(
      await window.webkit.messageHandlers.kivotra.postMessage(
        JSON.stringify({ call: name, args: callArgs }),
      ),
    );
  const report = (values) => call('bench.report', values);
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  const until = async (test) => {
    for (let i = 0; i < 400 && !test(); i += 1) await sleep(50);
    return test();
  };
  const button = (text) =>
    [...document.querySelectorAll('button')].find((b) => b.textContent.trim().startsWith(text));

  await until(() => button('工作流编排'));
  const modelId = await call('config.addConfig', {
    config: { name: '模拟模型', provider: 'openai', baseUrl: `${mockUrl}/v1`, model: 'mock' },
  });
  const node = (id, type, label, x, y, config = {}) => ({ id, type, label, x, y, config });
  const llm = { modelConfigId: modelId, userPrompt: '{{input}}' };
  const graph = {
    name: '客服回复流程',
    nodes: [
      node('start', 'start', '开始', 0, 160, {
        inputs: [{ name: 'input', type: 'string', description: '用户的问题', required: true }],
      }),
      node('draft', 'llm', '起草回答', 280, 40, llm),
      node('check', 'condition', '需要润色？', 280, 280, {
        expression: '{{input}}',
        operator: 'contains',
        value: '订单',
      }),
      node('polish', 'llm', '润色', 560, 100, llm),
      node('end', 'end', '结束', 560, 360),
    ],
    edges: [
      { id: 'e1', source: 'start', target: 'draft' },
      { id: 'e2', source: 'start', target: 'check' },
      { id: 'e3', source: 'draft', target: 'polish' },
      { id: 'e4', source: 'check', target: 'polish', sourceHandle: 'true', label: '是' },
      { id: 'e5', source: 'check', target: 'end', sourceHandle: 'false', label: '否' },
      { id: 'e6', source: 'polish', target: 'end' },
    ],
  };
  await call('workflows.importText', { text: JSON.stringify(graph) });
  button('工作流编排').click();
  await until(() => document.querySelector('.react-flow__node'));
  button('运行').click();
  await until(() => document.querySelector('.wf-run-inputs input, .wf-run-inputs textarea'));
  const field = document.querySelector('.wf-run-inputs input, .wf-run-inputs textarea');
  if (field) {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set;
    setter.call(field, '你好，我的订单还没有发货，能帮我查一下吗？');
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }
  await sleep(300);
  document.querySelector('.wf-toolbar-run').click();
  const running = await until(() =>
    [...document.querySelectorAll('.wf-node-line')].some((l) => l.textContent === '正在执行...'),
  );
  await sleep(800);
  const theme = () => (button('浅色主题') ? 'dark' : 'light');
  await report({ shot: `workflow-${theme()}`, running });
  await sleep(1500);
  button(theme() === 'dark' ? '浅色主题' : '深色主题').click();
  await sleep(800);
  await report({ shot: `workflow-${theme()}`, running });
  await sleep(1500);
  await report({ done: true });
}

// The X screen as a PNG: xwd's ZPixmap (Xvfb's depth 24 comes packed, 3 bytes a pixel, with
// rows padded to bytes_per_line) turned into RGB rows.
function grabScreen(display, file) {
  const xwd = execFileSync('xwd', ['-root', '-silent', '-display', display], {
    maxBuffer: 64 * 1024 * 1024,
  });
  const field = (i) => xwd.readUInt32BE(i * 4);
  const [headerSize, width, height, byteOrder, bitsPerPixel, bytesPerLine, colours] = [
    field(0),
    field(4),
    field(5),
    field(7),
    field(11),
    field(12),
    field(19),
  ];
  const pixelBytes = bitsPerPixel / 8;
  const start = headerSize + colours * 12;
  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y += 1) {
    const out = y * (1 + width * 3);
    for (let x = 0; x < width; x += 1) {
      const p = start + y * bytesPerLine + x * pixelBytes;
      const last = pixelBytes - 1;
      const [r, g, b] =
        byteOrder === 0
          ? [xwd[p + 2], xwd[p + 1], xwd[p]]
          : [xwd[p + last - 2], xwd[p + last - 1], xwd[p + last]];
      rows.set([r, g, b], out + 1 + x * 3);
    }
  }
  writeFileSync(file, png(width, height, rows));
}

function png(width, height, rows) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The harness finds the mock server beside the program.
process.env.KIVOTRA_BINARY = resolve(args.build, 'kivotra');

const cleanup = new Cleanup();
try {
  mkdirSync(args.out, { recursive: true });
  const root = makeTempDir('kivotra-shots-');
  cleanup.add(() => removeTempDir(root));
  const mock = await startMockLlm(cleanup, [
    { pieces: [{ text: '您好，我来帮您查询订单' }, { text: '……', gate: 'never' }, { done: true }] },
  ]);
  const { display } = await startXvfb(cleanup);
  const result = await runWindow({
    binary: process.env.KIVOTRA_BINARY,
    dataDir: join(root, 'data'),
    script: pageScript(probe, { mockUrl: mock.url }),
    scriptDir: root,
    display,
    timeoutMs: 90_000,
    env: { GSETTINGS_BACKEND: 'memory' },
    onReport: (report) => {
      if (!report.shot) return;
      const file = join(args.out, `${report.shot}.png`);
      grabScreen(display, file);
      console.log(`${file}${report.running ? '' : ' (the model node was not running)'}`);
    },
  });
  if (result.timedOut || result.exit.code !== 0) {
    console.error(`the window ended badly: ${JSON.stringify(result.exit)}\n${result.stderr}`);
    process.exitCode = 1;
  }
} finally {
  await cleanup.run();
}
