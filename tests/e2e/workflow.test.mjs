// The workflow editor in a browser: nodes added from the palette, connected on the canvas,
// validated, run and saved; undo, redo and auto layout. Everything is found by the texts and
// tooltips people see; every test starts on an empty data folder.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  Cleanup,
  eventually,
  launchBrowser,
  makeTempDir,
  bridgeCall,
  removeTempDir,
  startMockLlm,
  startServer,
} from './harness.mjs';

const browserCleanup = new Cleanup();
let context;

before(async () => {
  context = await launchBrowser(browserCleanup);
});

after(() => browserCleanup.run());

// Picks `files` in the file chooser that the toolbar's "导入" opens.
async function importFile(page, files) {
  const [chooser] = await Promise.all([
    page.waitForEvent('filechooser'),
    page.getByRole('button', { name: '导入' }).click(),
  ]);
  await chooser.setFiles(files);
}

function editorTest(name, body) {
  test(name, async () => {
    const cleanup = new Cleanup();
    try {
      const root = makeTempDir();
      cleanup.add(() => removeTempDir(root));
      const server = await startServer(join(root, 'data'));
      cleanup.add(() => server.stop());
      const page = await context.newPage();
      cleanup.add(() => page.close());
      await page.setViewportSize({ width: 1440, height: 900 });
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      await page.goto(server.url);
      await page.getByRole('button', { name: '工作流编排', exact: true }).click();
      await page.locator('.wf-palette-tile').first().waitFor();
      await body({ page, server, cleanup });
      assert.deepEqual(errors, []);
    } finally {
      await cleanup.run();
    }
  });
}

const canvasNodes = (page) => page.locator('.react-flow__node');
const edges = (page) => page.locator('.react-flow__edge');

// Waits until the locator matches `count` elements.
function countOf(locator, count, description) {
  return eventually(
    description,
    () => locator.count(),
    (n) => n === count,
  );
}
const runButton = (page) => page.locator('.wf-toolbar-run');

async function addFromPalette(page, title) {
  const before = await canvasNodes(page).count();
  await page.locator('.wf-palette-tile', { hasText: title }).first().click();
  await countOf(canvasNodes(page), before + 1, `a node "${title}" on the canvas`);
}

// Drags from a node's output port to another node's input port.
async function connect(page, from, to, port = 'default') {
  const source = page
    .locator('.react-flow__node', { hasText: from })
    .locator(`.react-flow__handle.source[data-handleid="${port}"]`);
  const target = page
    .locator('.react-flow__node', { hasText: to })
    .locator('.react-flow__handle.target');
  await source.dragTo(target);
}

editorTest('builds, validates, runs and saves a workflow', async ({ page }) => {
  await page.locator('.wf-canvas-hint', { hasText: '从左侧拖入节点开始编排' }).waitFor();
  await addFromPalette(page, '开始');
  await addFromPalette(page, '结束');
  // The new node is selected and configured in the side panel.
  assert.equal(await page.getByLabel('节点名称').inputValue(), '结束');
  await page.getByRole('button', { name: '自动布局' }).click();

  // Unconnected, the workflow has problems; connected, it passes.
  await eventually(
    'problems counted on the run button',
    () => runButton(page).textContent(),
    (t) => /试运行 \(\d+\)/.test(t),
  );
  await connect(page, '开始', '结束');
  await countOf(edges(page), 1, 'the edge');
  await eventually(
    'no problems left',
    () => runButton(page).textContent(),
    (t) => t.trim() === '试运行',
  );

  // A trial run with the start node's input: every node ends done, and the run's output shows.
  await page.getByRole('button', { name: '运行', exact: true }).click();
  await page.getByLabel('input *').fill('你好');
  await runButton(page).click();
  await countOf(page.locator('.wf-node-line', { hasText: '完成 ·' }), 2, 'both nodes done');
  await page.locator('.wf-run-result').waitFor();
  await page.getByText('2 个节点可按连线顺序执行。').waitFor();
  await page.getByRole('heading', { name: '最终输出' }).waitFor();
  await countOf(page.locator('.wf-record'), 2, 'two records in the trace of the run');

  // Saved with no record selected: a record named after the graph appears and is selected.
  await page.getByRole('button', { name: /保存/ }).click();
  await page.getByRole('button', { name: /已保存/ }).waitFor();
  await page.getByRole('navigation').getByText('默认工作流').waitFor();
  await page.reload();
  await page.getByRole('button', { name: '工作流编排', exact: true }).click();
  await countOf(canvasNodes(page), 2, 'the saved nodes');
  await countOf(edges(page), 1, 'the saved edge');
});

editorTest(
  'undoes and redoes additions, and connects a condition port with its label',
  async ({ page }) => {
    await addFromPalette(page, '条件分支');
    await addFromPalette(page, '结束');
    await page.getByRole('button', { name: '自动布局' }).click();
    await connect(page, '条件分支', '结束', 'true');
    await page.locator('.react-flow__edge-text', { hasText: '是' }).waitFor();
    // The same ports once more: still one edge.
    await connect(page, '条件分支', '结束', 'true');
    await countOf(edges(page), 1, 'one edge');

    const undo = page.getByRole('button', { name: '撤销' });
    const redo = page.getByRole('button', { name: '重做' });
    await undo.click(); // the repeated connection
    await undo.click(); // the connection
    await countOf(edges(page), 0, 'no edge');
    await undo.click(); // the auto layout
    await undo.click(); // the end node
    await countOf(canvasNodes(page), 1, 'one node');
    await redo.click();
    await redo.click();
    await redo.click();
    await countOf(canvasNodes(page), 2, 'two nodes');
    await countOf(edges(page), 1, 'the edge again');
  },
);

editorTest('debugs a node and hands its saved output to the next one', async ({ page }) => {
  await addFromPalette(page, '开始');
  await addFromPalette(page, '结束');
  await page.getByRole('button', { name: '自动布局' }).click();
  await connect(page, '开始', '结束');
  await countOf(edges(page), 1, 'the edge');

  await page.locator('.react-flow__node', { hasText: '开始' }).click();
  await page.getByRole('button', { name: '调试此节点' }).click();
  const input = page.getByLabel('节点输入变量（JSON）');
  assert.equal(await input.inputValue(), '{\n  "input": ""\n}');
  await input.fill('{"input": "你好"}');
  await page.getByRole('button', { name: '运行节点' }).click();
  await page.getByText(/节点输出 · \d+ms/).waitFor();
  await page.getByRole('button', { name: '保存给下游' }).click();
  await page.getByText('已保存输出').waitFor();

  await page.locator('.react-flow__node', { hasText: '结束' }).click();
  await page.getByRole('button', { name: /调试此节点/ }).click();
  await page.getByText('已自动注入上游测试数据').waitFor();
  const injected = JSON.parse(await input.inputValue());
  // Under the start node's id, its label, and as the one direct input.
  const keys = Object.keys(injected);
  assert.equal(keys.length, 4, keys.join());
  for (const key of ['开始', 'input', 'result']) assert.ok(keys.includes(key), key);
  assert.deepEqual(injected.input, injected.result);
  assert.deepEqual(injected['开始'], injected.input);
});

editorTest('exports a workflow in both formats and imports the files again', async ({ page }) => {
  await addFromPalette(page, '开始');
  await addFromPalette(page, '结束');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: '导出', exact: true }).click(),
  ]);
  assert.equal(download.suggestedFilename(), '默认工作流.workflow.json');
  const file = await download.path();

  await importFile(page, file);
  // The imported record is added and selected: the canvas shows its two nodes.
  await page.getByRole('navigation').getByText('默认工作流').waitFor();
  await countOf(canvasNodes(page), 2, 'the imported nodes');

  // The Sorvane document of the same graph reads back as well.
  const [sorvane] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Sorvane', exact: true }).click(),
  ]);
  assert.equal(sorvane.suggestedFilename(), '默认工作流.sorvane.json');
  await importFile(page, await sorvane.path());
  await countOf(page.getByRole('navigation').getByText('默认工作流'), 2, 'two imported records');
  await countOf(canvasNodes(page), 2, 'the nodes read from the Sorvane document');

  // A file that holds no workflow: the alert text, and nothing changes.
  const alert = new Promise((resolve) =>
    page.once('dialog', (dialog) => {
      resolve(dialog.message());
      void dialog.dismiss();
    }),
  );
  await importFile(page, {
    name: 'broken.json',
    mimeType: 'application/json',
    buffer: Buffer.from('{"not": "a workflow"'),
  });
  assert.equal(await alert, '无法导入：文件不是有效的工作流 JSON。');
});

editorTest('runs a model node, shows it running, and stops the run', async ({ page, cleanup }) => {
  // The answer's first piece comes at once; the rest waits for a gate that never opens.
  const mock = await startMockLlm(cleanup, [
    { pieces: [{ text: '第一段' }, { text: '第二段', gate: 'never' }, { done: true }] },
  ]);
  await bridgeCall(page, 'config.addConfig', {
    config: {
      name: '模拟',
      provider: 'openai',
      baseUrl: `${mock.url}/v1`,
      apiKey: 'k',
      model: 'm',
    },
  });
  await addFromPalette(page, '开始');
  await addFromPalette(page, '大模型');
  await addFromPalette(page, '结束');
  await page.getByRole('button', { name: '自动布局' }).click();
  await connect(page, '开始', '大模型');
  await connect(page, '大模型', '结束');
  await countOf(edges(page), 2, 'two edges');

  // A trial run needs the node's own model ("使用试运行选择的模型" counts as none).
  await page.locator('.react-flow__node', { hasText: '大模型' }).click();
  await page
    .locator('label.wf-field', { has: page.locator('span', { hasText: /^模型$/ }) })
    .locator('select')
    .selectOption({ label: '模拟 · m' });
  await page.getByRole('button', { name: /^运行/ }).click();
  await page.getByLabel('input *').fill('你好');
  await eventually(
    'no problems left',
    () => runButton(page).textContent(),
    (t) => t.trim() === '试运行',
  );
  await runButton(page).click();
  const modelNode = page.locator('.react-flow__node', { hasText: '大模型' });
  await modelNode.locator('.wf-node-line', { hasText: '正在执行...' }).waitFor();
  await page.locator('.wf-record', { hasText: '开始' }).waitFor();
  const requests = await eventually(
    'the model request',
    () => mock.requests(),
    (list) => list.length === 1,
  );
  assert.equal(requests[0].json.model, 'm');
  assert.ok(JSON.stringify(requests[0].json.messages).includes('你好'), requests[0].body);

  await page.getByRole('button', { name: '停止运行' }).click();
  await page.getByRole('button', { name: '开始试运行' }).waitFor();
  await eventually(
    'the model node no longer running',
    () => modelNode.locator('.wf-node-line').textContent(),
    (t) => t !== '正在执行...',
  );
  assert.equal(await page.locator('.wf-node-line', { hasText: '完成 ·' }).count(), 1);
});

editorTest('imports the first workflow of an agent document', async ({ page }) => {
  const graph = (name, labels) => ({
    name,
    nodes: labels.map((label, i) => ({
      id: `n${i}`,
      type: i === 0 ? 'start' : 'end',
      label,
      x: i * 200,
      y: 0,
      config: {},
    })),
    edges: [],
  });
  await importFile(page, {
    name: '客服.agent.json',
    mimeType: 'application/json',
    buffer: Buffer.from(
      JSON.stringify({
        agent_name: '客服',
        workflows: [graph('接待流程', ['迎接', '道别']), graph('第二个', ['别的'])],
      }),
    ),
  });
  await page.getByRole('navigation').getByText('接待流程').waitFor();
  await countOf(canvasNodes(page), 2, "the first workflow's nodes");
  await page.locator('.react-flow__node', { hasText: '迎接' }).waitFor();
});
