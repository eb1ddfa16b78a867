// The agent page in a browser: the first agent saved from the default draft, tool text that is
// no JSON, the switch that takes the agent out of the chat (checked on what the model is sent),
// and the export with its file name and content. Everything is found by the texts and tooltips
// people see; every test starts on an empty data folder.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  Cleanup,
  bridgeCall,
  eventually,
  launchBrowser,
  makeTempDir,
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

// A fresh server and page; `body` gets them with the test's clean-up (for a mock server).
function agentTest(name, body) {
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
      await page.getByRole('navigation').getByRole('button', { name: '模型配置' }).waitFor();
      await body({ page, server, cleanup });
      assert.deepEqual(errors, []);
    } finally {
      await cleanup.run();
    }
  });
}

function openMode(page, label) {
  return page.getByRole('button', { name: label, exact: true }).click();
}

// Enters the agent mode and waits for the draft named `name`.
async function openAgentPage(page, name) {
  await openMode(page, '智能体开发');
  const field = page.getByLabel('智能体名称');
  await eventually(
    `the draft of ${name}`,
    () => field.inputValue(),
    (value) => value === name,
  );
}

async function agentsStore(page) {
  return (await bridgeCall(page, 'stores.snapshot')).stores.agents;
}

async function save(page) {
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await page.getByRole('button', { name: '已保存' }).waitFor();
}

const toggle = (page, label) => page.getByRole('button', { name: label, exact: true });
const activeDot = (page) => page.getByRole('navigation').getByTestId('active-agent-dot');

agentTest(
  'saving the default draft stores the first agent, current and active',
  async ({ page }) => {
    await openAgentPage(page, '新智能体');
    assert.equal(await toggle(page, '启用').isDisabled(), true, 'a draft of no agent');
    assert.equal(await page.getByLabel('工具迭代').inputValue(), '5');

    await page.getByLabel('智能体名称').fill('客服');
    await page.getByLabel('工具迭代').fill('0');
    await save(page);

    await page.getByRole('navigation').getByText('客服', { exact: true }).waitFor();
    await activeDot(page).waitFor();
    assert.equal(await toggle(page, '停用').isEnabled(), true);
    const agents = await agentsStore(page);
    assert.equal(agents.agents.length, 1);
    const [{ id, spec }] = agents.agents;
    assert.equal(agents.currentAgentId, id);
    assert.equal(agents.activeAgentId, id);
    assert.equal(spec.agent_name, '客服');
    assert.equal(spec.constraint.max_iteration, 1, 'an entry of 0 stores 1');
  },
);

agentTest('tool text that is no JSON is refused and the saved tools stay', async ({ page }) => {
  const tools = [
    {
      name: 'echo_text',
      description: 'Repeats',
      schema: '{}',
      executor: 'echo',
    },
  ];
  const id = await bridgeCall(page, 'agents.createAgent');
  await bridgeCall(page, 'agents.updateAgent', {
    id,
    fields: { agent_name: '工具人', tools },
  });
  await openAgentPage(page, '工具人');
  const area = page.getByLabel('OpenAI Tools JSON');
  assert.equal(await area.inputValue(), JSON.stringify(tools, null, 2));

  const messages = [];
  page.on('dialog', (dialog) => {
    messages.push(dialog.message());
    void dialog.accept();
  });
  await area.fill('[{"name": "broken"},]');
  await page.getByLabel('智能体名称').click();
  await eventually(
    'the message box',
    () => messages,
    (seen) => seen.length === 1,
  );
  assert.deepEqual(messages, ['工具 JSON 格式无效']);
  assert.equal(await area.inputValue(), '[{"name": "broken"},]', 'the text stays as typed');
  await save(page);
  assert.deepEqual((await agentsStore(page)).agents[0].spec.tools, tools);

  // Valid JSON that is no tool list is taken, with a warning under the field.
  await area.fill('{"name": "lonely"}');
  await page.getByLabel('智能体名称').click();
  await page.getByText('工具定义应为工具对象的列表').waitFor();
  await save(page);
  assert.deepEqual((await agentsStore(page)).agents[0].spec.tools, {
    name: 'lonely',
  });
  assert.equal(messages.length, 1);
});

agentTest(
  'switching the agent off leaves its prompt out of the chat',
  async ({ page, cleanup }) => {
    const mock = await startMockLlm(cleanup, [{ reply: { texts: ['好的。'] } }]);
    await bridgeCall(page, 'config.addConfig', {
      config: {
        name: 'Mock',
        provider: 'openai',
        baseUrl: `${mock.url}/v1`,
        apiKey: 'k',
        model: 'm',
      },
    });
    const marker = 'AGENT-MARK-7';
    await openAgentPage(page, '新智能体');
    await page.getByLabel('System Prompt').fill(`你是测试助手 ${marker}。`);
    await save(page);
    await activeDot(page).waitFor();

    const field = page.getByPlaceholder('输入消息… (Enter 发送，Shift+Enter 换行)');
    const send = async (text, count) => {
      await openMode(page, '对话');
      await eventually('the message field enabled', () => field.isEnabled());
      await field.fill(text);
      await field.press('Enter');
      await eventually(
        `request ${count}`,
        () => mock.requests(),
        (r) => r.length === count,
      );
      await eventually(
        `answer ${count} done`,
        () => page.locator('.status-badge', { hasText: '完成' }).count(),
        (n) => n === count,
      );
      return (await mock.requests())[count - 1].json;
    };
    const systemText = (body) =>
      body.messages
        .filter((message) => message.role === 'system')
        .map((message) => message.content)
        .join('\n');

    assert.ok(systemText(await send('第一条', 1)).includes(marker), 'the active agent speaks');

    await openAgentPage(page, '新智能体');
    await toggle(page, '停用').click();
    await toggle(page, '启用').waitFor();
    await eventually(
      'the active mark gone',
      () => activeDot(page).count(),
      (n) => n === 0,
    );
    assert.equal((await agentsStore(page)).activeAgentId, null);

    const second = await send('第二条', 2);
    assert.ok(!JSON.stringify(second).includes(marker), JSON.stringify(second.messages));
  },
);

agentTest('the export offers the packed agent under a safe file name', async ({ page }) => {
  const workflowId = await bridgeCall(page, 'workflows.createWorkflow', {
    name: '摘要',
  });
  const id = await bridgeCall(page, 'agents.createAgent');
  await bridgeCall(page, 'agents.updateAgent', {
    id,
    fields: { agent_name: '客服/一号' },
  });
  await openAgentPage(page, '客服/一号');
  await page.getByText('摘要', { exact: true }).click();
  await page.locator('.agent-workflow.is-selected').waitFor();

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: '导出 Agent' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), '客服_一号.agent.json');
  const text = await readFile(await download.path(), 'utf8');
  assert.ok(!text.endsWith('\n'), 'no line feed at the end');
  const exported = JSON.parse(text);
  assert.equal(text, JSON.stringify(exported, null, 2));
  const { workflows } = (await bridgeCall(page, 'stores.snapshot')).stores.workflows;
  assert.deepEqual(exported.workflow_refs, [workflowId]);
  assert.deepEqual(exported.workflows, [workflows.find((w) => w.id === workflowId).graph]);
  assert.equal(exported.agent_name, '客服/一号');

  // Exporting does not save.
  assert.equal((await agentsStore(page)).agents[0].spec.workflow_refs, undefined);
});
