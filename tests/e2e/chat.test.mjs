// The chat in a browser against the mock LLM server: several models answering one message side by
// side, a failing one retried, a stop in the middle of an answer, an agent's tools run between two
// model requests, and what an answer's Markdown turns into. Each group has its own data folder,
// its own `kivotra serve` and its own mock server; the models are added over the page's own
// WebSocket, and messages are typed and sent as people do.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  Cleanup,
  bridgeCall,
  eventually,
  launchBrowser,
  makeTempDir,
  removeTempDir,
  startMockLlm,
  startRecordingServer,
  startServer,
} from './harness.mjs';

const browserCleanup = new Cleanup();
let context;

before(async () => {
  context = await launchBrowser(browserCleanup);
});

after(() => browserCleanup.run());

// A data folder, a server over it, a mock LLM server answering `scenario`, and the chat page
// with `models` configured (each {name, provider, path, model}; `path` is added to the mock's
// URL to make the base URL). Set up before the group's tests and taken down after them.
function chatGroup(scenario, models) {
  const group = { cleanup: new Cleanup() };
  before(async () => {
    const { cleanup } = group;
    const root = makeTempDir();
    cleanup.add(() => removeTempDir(root));
    group.mock = await startMockLlm(cleanup, scenario);
    group.server = await startServer(join(root, 'data'));
    cleanup.add(() => group.server.stop());
    const page = await context.newPage();
    cleanup.add(() => page.close());
    group.page = page;
    assert.equal((await page.goto(group.server.url)).status(), 200);
    await page.getByRole('navigation').getByRole('button', { name: '模型配置' }).waitFor();
    for (const { name, provider, path, model } of models) {
      await bridgeCall(page, 'config.addConfig', {
        config: { name, provider, baseUrl: group.mock.url + path, apiKey: 'sk-test', model },
      });
    }
    // The field is enabled once the page's mirror holds an enabled model.
    await eventually('the message field enabled', () => messageField(page).isEnabled());
  });
  after(() => group.cleanup.run());
  return group;
}

// --- what the tests look at ---------------------------------------------------------------------

function messageField(page) {
  return page.getByPlaceholder('输入消息… (Enter 发送，Shift+Enter 换行)');
}

async function sendMessage(page, text) {
  await messageField(page).fill(text);
  await messageField(page).press('Enter');
}

function card(page, name) {
  return page.getByRole('article', { name, exact: true });
}

// What a card shows, read in one go: status and rank badges, the measurements by label, the
// error box, the text, and whether retry is offered.
async function readCard(page, name) {
  return card(page, name).evaluate((article) => {
    const text = (selector) => article.querySelector(selector)?.textContent.trim() ?? null;
    const measures = {};
    for (const measure of article.querySelectorAll('.measure')) {
      measures[measure.querySelector('.measure-label').textContent] =
        measure.querySelector('.measure-value').textContent;
    }
    // The speed grid: its dots as the section title counts them, as drawn on its canvases, and
    // the colour drawn at the middle of the first dot.
    const canvases = [...article.querySelectorAll('.speed-grid canvas')];
    let firstDot = null;
    if (canvases.length) {
      const scale = canvases[0].width / canvases[0].getBoundingClientRect().width;
      const [r, g, b, a] = canvases[0]
        .getContext('2d')
        .getImageData(Math.floor(4 * scale), Math.floor(4 * scale), 1, 1).data;
      firstDot = `rgba(${r},${g},${b},${a})`;
    }
    return {
      status: text('.status-badge'),
      rank: text('[data-testid="rank-badge"]'),
      measures,
      gridNote: text('.collapsible-note'),
      dotsDrawn: canvases.reduce((sum, c) => sum + Number(c.dataset.dots), 0),
      firstDot,
      gridEmpty: text('.speed-grid-empty'),
      error: text('[role="alert"]'),
      content: text('.response-content'),
      retry: article.querySelector('button[aria-label="重试"]') !== null,
    };
  });
}

async function cardWhen(page, name, description, accept) {
  return eventually(`${name}: ${description}`, () => readCard(page, name), accept);
}

const DURATION = /^\d+(ms|\.\ds)$/;

// --- several models at once ---------------------------------------------------------------------

describe('three models answer one message', () => {
  const answers = [
    {
      match: { path: '/openai/v1/chat/completions' },
      reply: { texts: ['Hello', ' from', ' the', ' OpenAI', ' side.'], pauseMs: 30 },
    },
    {
      match: { path: '/v1/messages' },
      reply: { texts: ['你好', '，这里是', ' Anthropic。'], pauseMs: 30 },
    },
  ];
  const denied = {
    match: { path: '/denied/v1/chat/completions' },
    status: 401,
    body: { error: { message: 'Incorrect API key provided' } },
  };
  const group = chatGroup(
    [...answers, denied],
    [
      { name: 'OpenAI-like', provider: 'openai', path: '/openai/v1', model: 'gpt-x' },
      { name: 'Anthropic-like', provider: 'anthropic', path: '', model: 'claude-x' },
      { name: 'Denied', provider: 'openai', path: '/denied/v1', model: 'm' },
    ],
  );

  test('each card shows its answer or its failure, with measurements and ranks', async () => {
    const { page } = group;
    await sendMessage(page, 'Hi all');
    // The bubble (the sidebar names the session after the first message too).
    await page.getByTestId('chat-page').getByText('Hi all', { exact: true }).waitFor();

    const expected = [
      ['OpenAI-like', 'Hello from the OpenAI side.'],
      ['Anthropic-like', '你好，这里是 Anthropic。'],
    ];
    for (const [name, content] of expected) {
      const shown = await cardWhen(page, name, 'done', (c) => c.status === '完成');
      assert.equal(shown.content, content, name);
      assert.match(shown.measures['首token'], DURATION, name);
      assert.match(shown.measures['耗时'], DURATION, name);
      assert.ok(Number(shown.measures.tokens) > 0, `${name}: ${shown.measures.tokens} tokens`);
      // Every dot the title counts is on the canvas; the first ones wait for the first measured
      // speed, so even the first is drawn in a speed colour, opaque.
      const counted = Number(/^(\d+) 格/.exec(shown.gridNote ?? '')?.[1]);
      assert.ok(counted > 0, `${name}: ${shown.gridNote}`);
      assert.equal(shown.dotsDrawn, counted, name);
      assert.match(shown.firstDot, /^rgba\(\d+,\d+,\d+,255\)$/, name);
      assert.equal(shown.error, null, name);
      assert.equal(shown.retry, true, name);
    }

    const failed = await cardWhen(page, 'Denied', 'failed', (c) => c.status === '错误');
    assert.match(failed.error, /^HTTP 401\b/);
    assert.match(failed.error, /Incorrect API key provided/);
    assert.equal(failed.measures['首token'], '—');
    assert.equal(failed.measures['耗时'], undefined);
    assert.equal(failed.gridEmpty, '暂无输出');
    assert.equal(failed.retry, true);

    // A failed answer ranks after every answer that finished, with the plain grey badge.
    const ranks = [];
    for (const name of ['OpenAI-like', 'Anthropic-like', 'Denied']) {
      ranks.push((await readCard(page, name)).rank);
    }
    assert.deepEqual([...ranks.slice(0, 2)].sort(), ['🥇 #1', '🥈 #2']);
    assert.equal(ranks[2], '#3');

    // The send button is back once every answer has ended.
    await page.getByRole('button', { name: '发送 (Enter)' }).waitFor();
  });

  test('a retry of the failed card answers once the endpoint does', async () => {
    const { page, mock } = group;
    await mock.setScenario([
      ...answers,
      { match: denied.match, reply: { texts: ['Now', ' with', ' the right key.'] } },
    ]);
    await card(page, 'Denied').getByRole('button', { name: '重试' }).click();
    const shown = await cardWhen(page, 'Denied', 'retried', (c) => c.status === '完成');
    assert.equal(shown.content, 'Now with the right key.');
    assert.equal(shown.error, null);
    // The other answers of the round are left as they were.
    assert.equal((await readCard(page, 'OpenAI-like')).content, 'Hello from the OpenAI side.');
  });
});

// --- stopping a round ---------------------------------------------------------------------------

describe('stop during a round', () => {
  // The rest of the answer waits for a gate that opens only after the stop.
  const pieces = [
    { text: 'Partial answer' },
    { text: ' never shown', gate: 'rest' },
    { done: true },
  ];
  const group = chatGroup(
    [{ pieces }],
    [{ name: 'Gated', provider: 'openai', path: '/v1', model: 'slow-model' }],
  );

  test('the card shows the answer stopped, not failed, with its text and a retry', async () => {
    const { page, mock } = group;
    await sendMessage(page, 'Take your time');
    await cardWhen(page, 'Gated', 'the first piece', (c) => c.content === 'Partial answer');
    await page.getByRole('button', { name: '停止生成' }).click();

    // A stop is the reader's choice: a neutral "已停止" badge, no red error box.
    const stopped = await cardWhen(page, 'Gated', 'stopped', (c) => c.status === '已停止');
    assert.equal(stopped.error, null);
    assert.equal(stopped.content, 'Partial answer');
    assert.equal(stopped.retry, true);
    await page.getByRole('button', { name: '发送 (Enter)' }).waitFor();
    assert.equal(await page.getByRole('button', { name: '停止生成' }).count(), 0);

    // The held-back answer may finish now; a retry is a new request with a whole answer.
    await mock.openGate('rest');
    await mock.setScenario([{ reply: { texts: ['A whole answer.'] } }]);
    await card(page, 'Gated').getByRole('button', { name: '重试' }).click();
    const retried = await cardWhen(page, 'Gated', 'retried', (c) => c.status === '完成');
    assert.equal(retried.content, 'A whole answer.');
  });
});

// --- an agent's tools ---------------------------------------------------------------------------

describe('an active agent with tools', () => {
  const toolCalls = [
    { id: 'call_1', name: 'echo_text', arguments: ['{"text":', '"ping"}'] },
    { id: 'call_2', name: 'record_note', arguments: ['{"topic":"weather",', '"note":"sunny"}'] },
  ];
  const group = chatGroup(
    [
      { times: 1, reply: { toolCalls } },
      { match: { bodyContains: '"tool_call_id"' }, reply: { texts: ['Both tools answered.'] } },
    ],
    [{ name: 'Tool user', provider: 'openai', path: '/v1', model: 'tool-model' }],
  );

  test('the model calls both tools, sees their results, then answers', async () => {
    const { page, mock } = group;
    // A plain answer: quotes escaped inside the result would be unescaped by the Markdown.
    const notes = await startRecordingServer(group.cleanup, 'saved');
    const objectSchema = (name) =>
      JSON.stringify({ type: 'object', properties: { [name]: { type: 'string' } } });
    const tools = [
      { name: 'echo_text', description: 'Repeats', schema: objectSchema('text'), executor: 'echo' },
      {
        name: 'record_note',
        description: 'Stores a note',
        schema: objectSchema('note'),
        executor: 'http',
        url: `${notes.url}/notes?topic={{topic}}`,
        method: 'POST',
        headers: { 'X-Caller': 'agent' },
      },
    ];
    const id = await bridgeCall(page, 'agents.createAgent');
    await bridgeCall(page, 'agents.updateAgent', { id, fields: { tools } });
    await bridgeCall(page, 'agents.setActiveAgent', { id });

    await sendMessage(page, 'Use your tools');
    const echoResult = '{"ok":true,"tool":"echo_text","arguments":{"text":"ping"}}';
    const httpResult = '{"ok":true,"status":200,"body":"saved"}';
    const shown = await cardWhen(page, 'Tool user', 'done', (c) => c.status === '完成');
    assert.ok(shown.content.includes(`[tool:echo_text] ${echoResult}`), shown.content);
    assert.ok(shown.content.includes(`[tool:record_note] ${httpResult}`), shown.content);
    assert.ok(shown.content.endsWith('Both tools answered.'), shown.content);

    assert.equal(notes.received.length, 1);
    const [note] = notes.received;
    assert.equal(note.method, 'POST');
    assert.equal(note.url, '/notes?topic=weather');
    assert.equal(note.headers['content-type'], 'application/json');
    assert.equal(note.headers['x-caller'], 'agent');
    assert.deepEqual(JSON.parse(note.body), { topic: 'weather', note: 'sunny' });

    const requests = await mock.requests();
    assert.equal(requests.length, 2);
    const [first, second] = requests.map((r) => r.json);
    assert.deepEqual(first.tools.map((t) => t.function.name), ['echo_text', 'record_note']);
    const assistant = second.messages.find((m) => m.role === 'assistant');
    assert.deepEqual(
      assistant.tool_calls.map((c) => [c.id, c.function.name, c.function.arguments]),
      toolCalls.map((c) => [c.id, c.name, c.arguments.join('')]),
    );
    assert.deepEqual(
      second.messages.filter((m) => m.role === 'tool').map((m) => [m.tool_call_id, m.content]),
      [
        ['call_1', echoResult],
        ['call_2', httpResult],
      ],
    );
  });
});

// --- what an answer's Markdown becomes ----------------------------------------------------------

describe('an answer in Markdown', () => {
  const answer = [
    'Some code:',
    '',
    '```python',
    'print("hi")',
    '```',
    '',
    'The rule $a^2 + b^2 = c^2$ in a table:',
    '',
    '| side | length |',
    '| --- | --- |',
    '| a | 3 |',
    '',
    '[do not follow](javascript:alert(1))',
  ].join('\n');
  const group = chatGroup(
    [{ reply: { texts: [answer.slice(0, 40), answer.slice(40)] } }],
    [{ name: 'Writer', provider: 'openai', path: '/v1', model: 'md-model' }],
  );

  test('code, a table and math are drawn, and a script link leads nowhere', async () => {
    const { page } = group;
    await sendMessage(page, 'Show me some Markdown');
    await cardWhen(page, 'Writer', 'done', (c) => c.status === '完成');
    const drawn = await card(page, 'Writer')
      .locator('.response-content')
      .evaluate((box) => ({
        code: [...box.querySelectorAll('pre code')].map((c) => c.textContent.trim()),
        cells: [...box.querySelectorAll('table td')].map((c) => c.textContent.trim()),
        math: box.querySelectorAll('.katex').length,
        link: box.textContent.includes('do not follow'),
      }));
    assert.deepEqual(drawn.code, ['print("hi")']);
    assert.deepEqual(drawn.cells, ['a', '3']);
    assert.ok(drawn.math > 0, 'no typeset math');
    assert.ok(drawn.link, 'the link text is gone');
    // Nowhere in the document, not only in the card: no attribute leads to a script.
    const scripted = await page.evaluate(() =>
      [...document.querySelectorAll('*')].flatMap((element) =>
        [...element.attributes]
          .filter((a) => /^\s*javascript:/i.test(a.value))
          .map((a) => `${element.tagName} ${a.name}=${a.value}`),
      ),
    );
    assert.deepEqual(scripted, []);
  });
});
