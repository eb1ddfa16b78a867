// The coach mode in a browser against the mock LLM server: a task set up in the editor as people
// do (cases, models, prompt), a run whose answers stream into the rounds, the optimizer's
// analysis and candidate, adopting the candidate into the draft, and a run that goes on while
// the mode is left, is stopped in the middle of a round and continued. The coach model is told
// apart from the run model by its model name; as optimizer by the words of its text, as judge by
// the answer it is shown. Gates on the mock server hold a run where a test looks at it.

import assert from 'node:assert/strict';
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

const DRAFT = '版本甲：简洁回答。';
const CANDIDATE = '版本乙：完整回答并给出理由。';
const ANALYSIS = '回答缺少细节，补充要求。';
const CASES = [
  { input: '问题一', expected: '答案一' },
  { input: '问题二', expected: '答案二' },
];

// --- the mock server's answers -----------------------------------------------------------------

function studentEntry(promptMarker, pieces, extra = {}) {
  return { match: { model: 'student', bodyContains: promptMarker }, pieces, ...extra };
}

function judgeEntry(answer, score, reason) {
  const verdict = { score, passed: score >= 0.8, reason };
  return {
    match: { model: 'coach', bodyContains: answer },
    reply: { texts: [JSON.stringify(verdict)] },
  };
}

// The optimizer's request also shows the answers, so this entry goes before the judge's. Its
// reply waits for `gate` after the opening fence, so the analysis can be seen in progress.
function optimizerEntry(gate) {
  const reply = JSON.stringify({ analysis: ANALYSIS, improvedPrompt: CANDIDATE });
  const rest = { text: `${reply}\n\`\`\``, ...(gate ? { gate } : {}) };
  return {
    match: { model: 'coach', bodyContains: '提示词优化器' },
    times: 1,
    pieces: [{ text: '```json\n' }, rest, { done: true }],
  };
}

const judged = [judgeEntry('基线回答', 0.5, '不够完整'), judgeEntry('完整回答', 1, '完整')];

// --- the page ----------------------------------------------------------------------------------

// A fresh server, a mock LLM server over `scenario` with a coach and a run model configured on
// it, and the page; `body` gets them with the test's clean-up.
function coachTest(name, scenario, body) {
  test(name, async () => {
    const cleanup = new Cleanup();
    try {
      const root = makeTempDir();
      cleanup.add(() => removeTempDir(root));
      const mock = await startMockLlm(cleanup, scenario);
      const server = await startServer(join(root, 'data'));
      cleanup.add(() => server.stop());
      const page = await context.newPage();
      cleanup.add(() => page.close());
      await page.setViewportSize({ width: 1440, height: 900 });
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      await page.goto(server.url);
      await page.getByRole('navigation').getByRole('button', { name: '模型配置' }).waitFor();
      for (const [configName, model] of [
        ['教练模型', 'coach'],
        ['学生模型', 'student'],
      ]) {
        await bridgeCall(page, 'config.addConfig', {
          config: {
            name: configName,
            provider: 'openai',
            baseUrl: `${mock.url}/v1`,
            apiKey: 'k',
            model,
          },
        });
      }
      await body({ page, mock });
      assert.deepEqual(errors, []);
    } finally {
      await cleanup.run();
    }
  });
}

function openMode(page, label) {
  return page.getByRole('navigation').getByRole('button', { name: label, exact: true }).click();
}

const tab = (page, name) => page.getByRole('tab', { name });
const promptField = (page) => page.getByLabel('待优化系统提示词');
const button = (page, name) => page.getByRole('button', { name, exact: true });

async function currentTask(page) {
  return (await bridgeCall(page, 'stores.snapshot')).stores.coach.currentSession;
}

// Creates a task and fills it in through the editor: the two cases, the coach and run models,
// the draft prompt. Ends on the prompt tab.
async function setUpTask(page) {
  await openMode(page, '教练');
  await button(page, '创建优化任务').click();
  await tab(page, '用例 1').click();
  await button(page, '添加测试用例').click();
  await tab(page, '用例 2').waitFor();
  const cards = page.locator('.coach-case');
  // Only the first case starts open.
  await cards.nth(1).getByRole('button', { name: '展开用例' }).click();
  for (const [index, { input, expected }] of CASES.entries()) {
    const card = cards.nth(index);
    await card.getByPlaceholder('输入给运行模型的消息，可引用 {{变量}}').fill(input);
    await card.getByPlaceholder('该轮期望回答；最后一条 Assistant 用作评测参考答案').fill(expected);
  }

  await tab(page, '参数').click();
  await page.getByLabel('优化模型').selectOption({ label: '教练模型 / coach' });
  await page.getByRole('checkbox', { name: '学生模型 / student' }).check();

  await tab(page, '提示词').click();
  await promptField(page).fill(DRAFT);

  // Every field reached the store.
  const stored = await eventually(
    'the task as filled in',
    () => currentTask(page),
    (task) =>
      task.promptTemplate === DRAFT &&
      task.studentModelIds.length === 1 &&
      task.coachModelId !== '' &&
      task.cases.length === 2 &&
      task.cases[1].messages[1]?.content === CASES[1].expected,
  );
  const messages = stored.cases.map((testCase) =>
    testCase.messages.map((message) => [message.role, message.content]),
  );
  assert.deepEqual(
    messages,
    CASES.map(({ input, expected }) => [
      ['user', input],
      ['assistant', expected],
    ]),
  );
}

const round = (page, title) => page.getByRole('article', { name: title, exact: true });

// One evaluation of a round, found by its case name; opened once to show its panes.
function evaluation(page, title, caseName) {
  return round(page, title).locator('.coach-eval', { hasText: caseName });
}

async function openEvaluation(page, title, caseName) {
  await evaluation(page, title, caseName).locator('.coach-eval-summary').click();
}

function pane(page, title, caseName, paneTitle) {
  return evaluation(page, title, caseName)
    .locator('.coach-pane', { has: page.locator('.coach-pane-title', { hasText: paneTitle }) })
    .locator('.coach-pane-text');
}

function textOf(locator, description, expected) {
  return eventually(
    description,
    () => locator.textContent(),
    (text) => text === expected,
  );
}

// The round's header: its best mark, "{passed}/{total} 通过" and the score.
function roundHead(page, title) {
  return round(page, title)
    .locator('.coach-round-head')
    .evaluate((head) => ({
      best: head.querySelector('.coach-badge')?.textContent.trim() ?? null,
      passed: head.querySelector('.coach-round-passed').textContent,
      score: head.querySelector('.coach-round-score').textContent,
    }));
}

function section(page, title, heading) {
  return round(page, title).locator('.coach-round-section', {
    has: page.getByRole('heading', { name: heading }),
  });
}

// --- the tests ---------------------------------------------------------------------------------

coachTest(
  'a run streams its rounds, marks the best, and its candidate can be adopted',
  [
    optimizerEntry('optimizer'),
    ...judged,
    studentEntry('版本甲', [{ text: '基线' }, { text: '回答', gate: 'baseline' }, { done: true }]),
    studentEntry('版本乙', [{ text: '完整回答' }, { done: true }]),
  ],
  async ({ page, mock }) => {
    await setUpTask(page);
    await page.getByText('配置提示词、用例和模型后开始优化').waitFor();
    await button(page, '开始优化').click();
    await button(page, '停止').waitFor();
    await page.locator('.coach-running', { hasText: '运行中' }).waitFor();
    assert.equal(await promptField(page).isDisabled(), true, 'the editor is locked');

    // The baseline's answers stream: the first piece, then the rest once the gate opens.
    const baseline = '基线评测';
    await openEvaluation(page, baseline, '用例 2');
    const answer = pane(page, baseline, '用例 2', '模型回答');
    await textOf(answer, 'the first piece of the answer', '基线');
    assert.equal(await pane(page, baseline, '用例 2', '评分理由').textContent(), '(等待评估)');
    assert.equal(await pane(page, baseline, '用例 2', '输入').textContent(), '问题二');
    assert.equal(await pane(page, baseline, '用例 2', '参考答案').textContent(), '答案二');
    await mock.openGate('baseline');
    await textOf(answer, 'the whole answer', '基线回答');
    await textOf(pane(page, baseline, '用例 2', '评分理由'), 'the reason', '不够完整');

    // Scored, the baseline is the best so far; the optimizer is at work until its gate opens.
    const analysis = section(page, baseline, '优化分析').locator('.coach-analysis');
    await textOf(analysis, 'the analysis in progress', '优化模型正在分析失败用例...');
    assert.deepEqual(await roundHead(page, baseline), {
      best: '最佳',
      passed: '0/2 通过',
      score: '50%',
    });
    await mock.openGate('optimizer');
    await textOf(analysis, 'the analysis', ANALYSIS);
    const compare = section(page, baseline, '候选提示词对比');
    await textOf(compare.locator('.coach-pane.is-before .coach-pane-text'), 'before', DRAFT);
    await textOf(compare.locator('.coach-pane.is-after .coach-pane-text'), 'after', CANDIDATE);

    // The candidate's round reaches the target and ends the run.
    await button(page, '继续优化').waitFor();
    assert.deepEqual(await roundHead(page, '第 1 轮'), {
      best: '最佳',
      passed: '2/2 通过',
      score: '100%',
    });
    await page.locator('.coach-results-header').getByText('达到目标').waitFor();
    await page.getByText('最佳提示词：第 1 轮 · 100%').waitFor();
    assert.equal(await page.locator('.coach-running').count(), 0);

    // The run never writes the draft; adopting the candidate does.
    assert.equal(await promptField(page).inputValue(), DRAFT);
    await compare.getByRole('button', { name: '采纳此版本' }).click();
    await eventually(
      'the candidate in the draft',
      () => promptField(page).inputValue(),
      (value) => value === CANDIDATE,
    );
    const task = await currentTask(page);
    assert.equal(task.promptTemplate, CANDIDATE);
    assert.equal(task.status, 'done');
    assert.equal(task.bestIteration, 1);
  },
);

coachTest(
  'a run goes on while the mode is left, stops in a round and continues',
  [
    optimizerEntry(),
    ...judged,
    studentEntry('版本甲', [{ text: '基线回答' }, { done: true }]),
    // Round 1's two answers are held; the round run again after the stop answers at once.
    studentEntry(
      '版本乙',
      [{ text: '第一段' }, { text: '第二段', gate: 'more' }, { text: '不会到', gate: 'never' }],
      { times: 2 },
    ),
    studentEntry('版本乙', [{ text: '完整回答' }, { done: true }]),
  ],
  async ({ page, mock }) => {
    await setUpTask(page);
    await button(page, '开始优化').click();
    const first = '第 1 轮';
    await openEvaluation(page, first, '用例 1');
    const answer = pane(page, first, '用例 1', '模型回答');
    await textOf(answer, 'the first piece in round 1', '第一段');

    // Away from the mode the run goes on; back in it, the page shows it running.
    await openMode(page, '对话');
    await page.getByTestId('coach-page').waitFor({ state: 'detached' });
    await mock.openGate('more');
    await eventually(
      'the second piece stored while away',
      async () => (await currentTask(page)).iterations[1]?.caseEvaluations[0]?.output,
      (output) => output === '第一段第二段',
    );
    await openMode(page, '教练');
    await page.locator('.coach-running', { hasText: '运行中' }).waitFor();
    await button(page, '停止').waitFor();
    // Drawn afresh: only the newest round is open, its evaluations closed.
    await eventually(
      'the round cards redrawn',
      () => page.locator('.coach-round.is-open').count(),
      (n) => n === 1,
    );
    await openEvaluation(page, first, '用例 1');
    await textOf(answer, 'the answer as it grew while away', '第一段第二段');

    // Stopped in the middle of the round: the answer keeps what had streamed.
    await button(page, '停止').click();
    await button(page, '继续优化').waitFor();
    assert.equal(await page.locator('.coach-running').count(), 0);
    assert.equal(await answer.textContent(), '第一段第二段');
    assert.equal((await currentTask(page)).status, 'stopped');
    assert.deepEqual(await roundHead(page, first), { best: null, passed: '0/2 通过', score: '0%' });

    // Continued: round 2 evaluates round 1's prompt again and reaches the target.
    await button(page, '继续优化').click();
    await eventually(
      'round 2 scored',
      () => roundHead(page, '第 2 轮'),
      (head) => head.passed === '2/2 通过',
    );
    await button(page, '继续优化').waitFor();
    const task = await currentTask(page);
    assert.equal(task.status, 'done');
    assert.deepEqual(
      task.iterations.map((iteration) => [iteration.iterationNumber, iteration.promptTemplate]),
      [
        [0, DRAFT],
        [1, CANDIDATE],
        [2, CANDIDATE],
      ],
    );
    const studentRequests = (await mock.requests()).filter((r) => r.json?.model === 'student');
    assert.equal(studentRequests.length, 6, 'two cases in each of three rounds');
  },
);
