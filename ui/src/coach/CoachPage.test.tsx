import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import type { StoresSource } from '../bridge/mirror';
import type { OptimizationTask, StoresState } from '../bridge/records';
import { StoresProvider } from '../bridge/StoresProvider';
import { dismissAllToasts } from '../components/failures';
import { Toasts } from '../components/Toasts';
import { installFakeHost, type RecordedCall } from '../test/fakeHost';
import { modelConfig, storesState, taskSummary } from '../test/storesFixture';
import { CoachPage } from './CoachPage';
import { clampedNumbers, evaluation, iteration, task, testCase, userMessage } from './taskFixture';

let host: ReturnType<typeof installFakeHost> | undefined;

afterEach(() => {
  cleanup();
  act(() => dismissAllToasts());
  vi.restoreAllMocks();
  host?.remove();
  host = undefined;
});

const models = [
  modelConfig({ id: 'a', name: 'Alpha', model: 'alpha-1' }),
  modelConfig({ id: 'b', name: 'Beta', model: 'beta-2', enabled: false }),
];

function coachState(current: OptimizationTask | null, others: OptimizationTask[] = []) {
  const all = current ? [current, ...others] : others;
  return storesState({
    config: { configs: models },
    coach: {
      sessions: all.map((t) => taskSummary(t.id, t.name)),
      currentSessionId: current?.id ?? null,
      currentSession: current,
    },
  });
}

// The page over a store that follows the calls it makes as the host's store would: edits laid
// over the task and clamped, new tasks made current, adoption, clearing. `running` is what
// `coach.running` answers.
function renderCoach(initial: StoresState, { running = false, notifyLater = false } = {}) {
  let state = initial;
  const listeners = new Set<() => void>();
  const source: StoresSource = {
    getState: () => state,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  const notify = () =>
    act(() => {
      for (const listener of listeners) listener();
    });
  // The mirror tells the page of changes at the next display frame, after the call's answer.
  const set = (next: StoresState) => {
    state = next;
    if (!notifyLater) notify();
  };
  const changeTask = (change: (t: OptimizationTask) => OptimizationTask) => {
    const current = state.coach.currentSession!;
    set({ ...state, coach: { ...state.coach, currentSession: change(current) } });
  };

  const answer = ({ call, args }: RecordedCall) => {
    switch (call) {
      case 'coach.updateConfig':
        changeTask((t) => clampedNumbers({ ...t, ...(args.fields as Partial<OptimizationTask>) }));
        return null;
      case 'coach.adoptPrompt':
        changeTask((t) => ({ ...t, promptTemplate: args.prompt as string }));
        return null;
      case 'coach.resetIterations':
        changeTask((t) => ({
          ...t,
          iterations: [],
          bestPrompt: t.promptTemplate,
          bestScore: 0,
          bestIteration: -1,
          status: 'idle',
        }));
        return null;
      case 'coach.createSession': {
        const made = task({ id: 'new', cases: [testCase('n1', { name: '用例 1' })] });
        set({
          ...state,
          coach: {
            sessions: [taskSummary('new', made.name), ...state.coach.sessions],
            currentSessionId: 'new',
            currentSession: made,
          },
        });
        return 'new';
      }
      case 'coach.running':
        return { running, taskId: running ? 'other' : null };
      default:
        return null;
    }
  };
  host = installFakeHost(answer);
  render(
    <StoresProvider source={source}>
      <CoachPage />
      <Toasts />
    </StoresProvider>,
  );
  const select = (next: OptimizationTask) =>
    set({ ...state, coach: { ...state.coach, currentSessionId: next.id, currentSession: next } });
  return { host, changeTask, select, notify, current: () => state.coach.currentSession };
}

const tab = (name: string) => screen.getByRole('tab', { name });
const updates = () => host!.argsOf('coach.updateConfig').map((a) => a.fields);

describe('CoachPage without a current task', () => {
  it.each([
    ['no task at all', coachState(null)],
    [
      'a current id naming no task',
      {
        ...coachState(null, [task()]),
        coach: { sessions: [], currentSessionId: 'gone', currentSession: null },
      },
    ],
    ['a task that is not the current one', { ...coachState(null, [task()]) }],
  ])('with %s shows the empty state and creates only when asked', async (_, state) => {
    renderCoach(state as StoresState);
    expect(screen.getByRole('heading', { name: '提示词自优化' })).toBeTruthy();
    expect(screen.getByText('使用测试用例反复评测和优化系统提示词，并保留每轮结果。')).toBeTruthy();
    expect(host!.calls).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: '创建优化任务' }));
    // The new task is current: its editor shows with its one case.
    await screen.findByDisplayValue('新提示词优化');
    expect(host!.argsOf('coach.createSession')).toHaveLength(1);
    expect(tab('用例 1')).toBeTruthy();
  });
});

describe('TaskEditor', () => {
  it('opens on the prompt tab; edits of name, description and prompt each write their field', async () => {
    renderCoach(coachState(task({ promptTemplate: '草稿' })));
    expect(tab('提示词').getAttribute('aria-selected')).toBe('true');
    expect(
      screen.getByText(
        '提示词作为 System 消息发送；用例中的 User 消息作为实际输入。优化过程不会自动覆盖此草稿，完成后可采纳最佳版本。',
      ),
    ).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('优化任务名称'), { target: { value: '翻译' } });
    fireEvent.change(screen.getByPlaceholderText('任务描述（可选）'), {
      target: { value: '说明' },
    });
    fireEvent.change(screen.getByLabelText('待优化系统提示词'), {
      target: { value: '你是{{role}}' },
    });
    await waitFor(() => expect(updates()).toHaveLength(3));
    expect(updates()).toEqual([
      { name: '翻译' },
      { description: '说明' },
      { promptTemplate: '你是{{role}}' },
    ]);
    // The results header follows the stored name.
    expect(screen.getByRole('heading', { name: '翻译' })).toBeTruthy();
  });

  it.each([
    ['最大优化轮次', '25', { maxIterations: 25 }, '20'],
    ['最大优化轮次', '', { maxIterations: 0 }, '1'],
    ['LLM 并发数', '', { llmParallel: 0 }, '1'],
    ['LLM 并发数', '11', { llmParallel: 11 }, '10'],
    ['目标准确率 %', '85', { targetAccuracy: 0.85 }, '85'],
    ['目标准确率 %', '', { targetAccuracy: 0 }, '0'],
    ['示例数量', '-1', { exampleCount: -1 }, '0'],
    ['示例数量', '', { exampleCount: 0 }, '0'],
  ])('"%s" given "%s" writes %o and then shows %s', async (label, typed, written, shown) => {
    renderCoach(coachState(task()));
    fireEvent.click(tab('参数'));
    const field = screen.getByLabelText<HTMLInputElement>(label);
    fireEvent.change(field, { target: { value: typed } });
    await waitFor(() => expect(field.value).toBe(shown));
    expect(updates()).toEqual([written]);
  });

  it('shows the target as a whole percent', () => {
    renderCoach(coachState(task({ targetAccuracy: 0.855 })));
    fireEvent.click(tab('参数'));
    expect(screen.getByLabelText<HTMLInputElement>('目标准确率 %').value).toBe('86');
  });

  it('lists the models as "name / model"; run models keep the order they were ticked in', async () => {
    const { current } = renderCoach(coachState(task()));
    fireEvent.click(tab('参数'));
    const coachModel = screen.getByLabelText<HTMLSelectElement>('优化模型');
    expect([...coachModel.options].map((o) => [o.value, o.text])).toEqual([
      ['', '请选择'],
      ['a', 'Alpha / alpha-1'],
      ['b', 'Beta / beta-2'],
    ]);
    fireEvent.change(coachModel, { target: { value: 'b' } });
    const runModels = within(screen.getByRole('group', { name: '运行模型' }));
    fireEvent.click(runModels.getByLabelText('Beta / beta-2'));
    await waitFor(() => expect(current()!.studentModelIds).toEqual(['b']));
    fireEvent.click(runModels.getByLabelText('Alpha / alpha-1'));
    await waitFor(() => expect(current()!.studentModelIds).toEqual(['b', 'a']));
    fireEvent.click(runModels.getByLabelText('Beta / beta-2'));
    await waitFor(() => expect(current()!.studentModelIds).toEqual(['a']));
    expect(current()!.coachModelId).toBe('b');
  });

  it('keeps a ticked model whose configuration is gone listed by its id, so it can be unticked', async () => {
    const { current } = renderCoach(coachState(task({ studentModelIds: ['gone', 'a'] })));
    fireEvent.click(tab('参数'));
    const gone = within(
      screen.getByRole('group', { name: '运行模型' }),
    ).getByLabelText<HTMLInputElement>('gone');
    expect(gone.checked).toBe(true);
    fireEvent.click(gone);
    await waitFor(() => expect(current()!.studentModelIds).toEqual(['a']));
  });

  it('writes the evaluation type, rules and knowledge', async () => {
    renderCoach(coachState(task()));
    fireEvent.click(tab('参数'));
    const type = screen.getByLabelText<HTMLSelectElement>('评估方式');
    expect([...type.options].map((o) => [o.value, o.text])).toEqual([
      ['objective', '客观评估（参考答案）'],
      ['subjective', '主观评估（评估规则）'],
    ]);
    fireEvent.change(type, { target: { value: 'subjective' } });
    fireEvent.change(screen.getByLabelText('评估规则'), { target: { value: '规则' } });
    fireEvent.change(screen.getByPlaceholderText('评估与优化时使用的领域背景知识（可选）'), {
      target: { value: '知识' },
    });
    await waitFor(() => expect(updates()).toHaveLength(3));
    expect(updates()).toEqual([
      { evaluationType: 'subjective' },
      { evaluationCriteria: '规则' },
      { externalKnowledge: '知识' },
    ]);
  });

  it('shows the task error in the editor', () => {
    renderCoach(coachState(task({ status: 'error', error: '用例 1 缺少期望回答。' })));
    expect(screen.getByRole('alert').textContent).toBe('用例 1 缺少期望回答。');
  });
});

describe('test cases', () => {
  const twoCases = () =>
    task({
      cases: [testCase('c1', { name: '用例 1' }), testCase('c2', { name: '停用', enabled: false })],
    });

  it('counts every case in the tab; the first case starts open, the others closed', () => {
    renderCoach(coachState(twoCases()));
    fireEvent.click(tab('用例 2'));
    expect(screen.getByText('每个用例最后一条 Assistant 消息作为参考答案。')).toBeTruthy();
    const [first, second] = screen.getAllByText('2 条消息').map((n) => n.closest('.coach-case')!);
    expect(within(first as HTMLElement).getByRole('button', { name: '收起用例' })).toBeTruthy();
    expect(within(first as HTMLElement).getAllByRole('combobox')).toHaveLength(2);
    const toggle = within(second as HTMLElement).getByRole('button', { name: '展开用例' });
    expect(within(second as HTMLElement).queryAllByRole('combobox')).toHaveLength(0);
    fireEvent.click(toggle);
    expect(within(second as HTMLElement).getAllByRole('combobox')).toHaveLength(2);
  });

  it('adds, disables, renames and deletes cases with the whole case list', async () => {
    const { current } = renderCoach(coachState(twoCases()));
    fireEvent.click(tab('用例 2'));
    fireEvent.click(screen.getByRole('button', { name: '添加测试用例' }));
    await waitFor(() => expect(current()!.cases).toHaveLength(3));
    const added = current()!.cases[2]!;
    expect(added).toMatchObject({ name: '用例 3', enabled: true });
    expect(added.messages.map((m) => [m.role, m.content, m.variable])).toEqual([
      ['user', '', {}],
      ['assistant', '', undefined],
    ]);
    expect(tab('用例 3')).toBeTruthy();

    fireEvent.click(screen.getAllByRole('checkbox')[0]!);
    fireEvent.change(screen.getByDisplayValue('停用'), { target: { value: '改名' } });
    await waitFor(() => expect(current()!.cases[1]!.name).toBe('改名'));
    expect(current()!.cases[0]!.enabled).toBe(false);
    fireEvent.click(screen.getAllByRole('button', { name: '删除用例' })[0]!);
    await waitFor(() => expect(current()!.cases.map((c) => c.name)).toEqual(['改名', '用例 3']));
  });

  it('adds messages of either role, edits and deletes them; placeholders follow the role', async () => {
    const { current } = renderCoach(
      coachState(task({ cases: [testCase('c1', { messages: [userMessage('u1')] })] })),
    );
    fireEvent.click(tab('用例 1'));
    expect(screen.getByText('1 条消息')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Assistant' }));
    fireEvent.click(screen.getByRole('button', { name: 'User' }));
    await waitFor(() => expect(screen.getByText('3 条消息')).toBeTruthy());
    expect(current()!.cases[0]!.messages.map((m) => [m.role, m.variable])).toEqual([
      ['user', {}],
      ['assistant', undefined],
      ['user', {}],
    ]);
    const answer = screen.getByPlaceholderText('该轮期望回答；最后一条 Assistant 用作评测参考答案');
    fireEvent.change(answer, { target: { value: '巴黎' } });
    await waitFor(() => expect(current()!.cases[0]!.messages[1]!.content).toBe('巴黎'));
    expect(screen.getAllByPlaceholderText('输入给运行模型的消息，可引用 {{变量}}')).toHaveLength(2);
    fireEvent.click(screen.getAllByRole('button', { name: '删除消息' })[0]!);
    await waitFor(() =>
      expect(current()!.cases[0]!.messages.map((m) => m.role)).toEqual(['assistant', 'user']),
    );
  });

  it('a user message switched to assistant and back has lost its variables', async () => {
    const { current } = renderCoach(
      coachState(
        task({ cases: [testCase('c1', { messages: [userMessage('u1', '', { city: '北京' })] })] }),
      ),
    );
    fireEvent.click(tab('用例 1'));
    expect(screen.getByDisplayValue('北京')).toBeTruthy();
    const role = screen.getByRole<HTMLSelectElement>('combobox');
    expect([...role.options].map((o) => o.text)).toEqual(['User 输入', 'Assistant 期望']);
    fireEvent.change(role, { target: { value: 'assistant' } });
    await waitFor(() => expect(current()!.cases[0]!.messages[0]!.role).toBe('assistant'));
    expect(screen.queryByPlaceholderText('变量名')).toBeNull();
    expect(screen.queryByRole('button', { name: '添加变量值' })).toBeNull();
    fireEvent.change(role, { target: { value: 'user' } });
    await waitFor(() => expect(current()!.cases[0]!.messages[0]!.variable).toEqual({}));
    expect(screen.queryByDisplayValue('北京')).toBeNull();
  });

  it('names new variables var1 to var3; renaming var1 to city moves its row to the end and keeps the field focused', async () => {
    const { current } = renderCoach(coachState(task()));
    fireEvent.click(tab('用例 1'));
    const add = screen.getByRole('button', { name: '添加变量值' });
    for (let i = 0; i < 3; i++) fireEvent.click(add);
    const names = () =>
      screen.getAllByPlaceholderText<HTMLInputElement>('变量名').map((f) => f.value);
    await waitFor(() => expect(names()).toEqual(['var1', 'var2', 'var3']));
    const values = screen.getAllByPlaceholderText('测试值');
    fireEvent.change(values[0]!, { target: { value: '北京' } });

    const field = screen.getAllByPlaceholderText<HTMLInputElement>('变量名')[0]!;
    field.focus();
    fireEvent.change(field, { target: { value: 'c' } });
    fireEvent.change(field, { target: { value: 'city' } });
    await waitFor(() => expect(names()).toEqual(['var2', 'var3', 'city']));
    expect(document.activeElement).toBe(field);
    const stored = () => current()!.cases[0]!.messages[0]!.variable!;
    await waitFor(() =>
      expect(Object.entries(stored())).toEqual([
        ['var2', ''],
        ['var3', ''],
        ['city', '北京'],
      ]),
    );
  });

  it('keeps a renamed row in place when the answer comes before the page hears of the change', async () => {
    const { notify } = renderCoach(
      coachState(
        task({
          cases: [testCase('c1', { messages: [userMessage('u1', '', { a: '1', b: '2' })] })],
        }),
      ),
      { notifyLater: true },
    );
    fireEvent.click(tab('用例 1'));
    const names = () =>
      screen.getAllByPlaceholderText<HTMLInputElement>('变量名').map((f) => f.value);
    const field = screen.getByDisplayValue<HTMLInputElement>('a');
    field.focus();
    fireEvent.change(field, { target: { value: 'ab' } });
    // Every call answered, the page not yet told.
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(host!.argsOf('coach.updateConfig')).toHaveLength(1);
    expect(names()).toEqual(['b', 'ab']);
    expect(field.isConnected && document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: 'abc' } });
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    notify();
    expect(names()).toEqual(['b', 'abc']);
    expect(field.isConnected && document.activeElement).toBe(field);
  });

  it('does not let a rename overwrite another variable; the field shows the stored name once left', async () => {
    const { current } = renderCoach(
      coachState(
        task({
          cases: [testCase('c1', { messages: [userMessage('u1', '', { a: '1', b: '2' })] })],
        }),
      ),
    );
    fireEvent.click(tab('用例 1'));
    const field = screen.getByDisplayValue<HTMLInputElement>('a');
    fireEvent.change(field, { target: { value: 'b' } });
    expect(field.value).toBe('b');
    expect(field.getAttribute('aria-invalid')).toBe('true');
    fireEvent.blur(field);
    expect(field.value).toBe('a');
    expect(host!.argsOf('coach.updateConfig')).toEqual([]);
    expect(current()!.cases[0]!.messages[0]!.variable).toEqual({ a: '1', b: '2' });
  });

  it('keeps a variable whose name is cleared to be retyped; left empty, it goes with its row', async () => {
    const { current } = renderCoach(
      coachState(
        task({
          cases: [
            testCase('c1', { messages: [userMessage('u1', '', { a: '1', b: '2', c: '3' })] }),
          ],
        }),
      ),
    );
    fireEvent.click(tab('用例 1'));
    const stored = () => current()!.cases[0]!.messages[0]!.variable;
    const field = screen.getByDisplayValue<HTMLInputElement>('a');
    fireEvent.change(field, { target: { value: '' } });
    expect(field.value).toBe('');
    fireEvent.change(field, { target: { value: 'x' } });
    await waitFor(() =>
      expect(Object.entries(stored()!)).toEqual([
        ['b', '2'],
        ['c', '3'],
        ['x', '1'],
      ]),
    );
    fireEvent.change(field, { target: { value: ' ' } });
    fireEvent.blur(field);
    await waitFor(() => expect(stored()).toEqual({ b: '2', c: '3' }));
    expect(screen.getAllByPlaceholderText('变量名')).toHaveLength(2);
    fireEvent.click(screen.getAllByRole('button', { name: '删除变量' })[1]!);
    await waitFor(() => expect(stored()).toEqual({ b: '2' }));
  });
});

describe('run controls', () => {
  it.each([
    ['without rounds', [], '开始优化', true],
    ['with rounds', [iteration(0)], '继续优化', false],
  ])(
    '%s the start button reads its label and starts the task',
    async (_, iterations, label, resetDisabled) => {
      renderCoach(coachState(task({ iterations })));
      fireEvent.click(screen.getByRole('button', { name: label }));
      await waitFor(() => expect(host!.argsOf('coach.start')).toEqual([{ id: 't1' }]));
      expect(screen.getByRole<HTMLButtonElement>('button', { name: '清空运行记录' }).disabled).toBe(
        resetDisabled,
      );
    },
  );

  it('while running: stop instead of start, every editing control disabled, tabs and toggles usable', async () => {
    renderCoach(coachState(task({ status: 'running', iterations: [iteration(0)] })));
    expect(screen.queryByRole('button', { name: '继续优化' })).toBeNull();
    expect(screen.getByRole<HTMLButtonElement>('button', { name: '清空运行记录' }).disabled).toBe(
      true,
    );
    const editing = () =>
      [
        ...document.querySelectorAll<HTMLInputElement>(
          '.coach-editor :is(input, select, textarea, button)',
        ),
      ].filter(
        (control) =>
          control.getAttribute('role') !== 'tab' &&
          !/用例$|^(停止|清空运行记录)$/.test(
            control.getAttribute('aria-label') ?? control.textContent ?? '',
          ),
      );
    for (const name of ['提示词', '用例 1', '参数']) {
      fireEvent.click(tab(name));
      expect(tab(name).getAttribute('aria-selected')).toBe('true');
      const enabled = editing().filter((control) => !control.disabled);
      expect(enabled.map((c) => c.outerHTML)).toEqual([]);
    }
    fireEvent.click(tab('用例 1'));
    fireEvent.click(screen.getByRole('button', { name: '收起用例' }));
    expect(screen.getByRole('button', { name: '展开用例' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '停止' }));
    await waitFor(() => expect(host!.argsOf('coach.stop')).toEqual([{ id: 't1' }]));
  });

  it('clears the rounds when no run is going: the start reads "开始优化" and the footer goes', async () => {
    renderCoach(
      coachState(
        task({ iterations: [iteration(0, { isBest: true })], bestIteration: 0, bestPrompt: 'p' }),
      ),
    );
    expect(screen.getByText('最佳提示词：基线 · 0%')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '清空运行记录' }));
    await screen.findByRole('button', { name: '开始优化' });
    expect(screen.queryByText(/^最佳提示词/)).toBeNull();
    expect(host!.calls.map((c) => c.call)).toEqual(['coach.running', 'coach.resetIterations']);
  });

  it('does not clear while a run is going, even of another task', async () => {
    renderCoach(coachState(task({ iterations: [iteration(0)] })), { running: true });
    fireEvent.click(screen.getByRole('button', { name: '清空运行记录' }));
    await waitFor(() => expect(host!.argsOf('coach.running')).toHaveLength(1));
    await act(async () => {});
    expect(host!.argsOf('coach.resetIterations')).toEqual([]);
    expect(screen.getByRole('button', { name: '继续优化' })).toBeTruthy();
  });
});

describe('results', () => {
  it('header: name, round limit, enabled cases, best score, target badge, running', () => {
    const t = task({
      name: '摘要',
      maxIterations: 3,
      cases: [testCase('c1'), testCase('c2'), testCase('c3', { enabled: false })],
      bestScore: 0.666,
      bestIteration: 1,
      targetAccuracy: 0.6,
      status: 'running',
    });
    renderCoach(coachState(t));
    const header = within(document.querySelector('.coach-results-header') as HTMLElement);
    expect(header.getByRole('heading', { name: '摘要' })).toBeTruthy();
    for (const text of ['基线 + 最多 3 轮优化', '2 个用例', '最佳 67%', '达到目标', '运行中'])
      expect(header.getByText(text)).toBeTruthy();
  });

  it.each([
    ['no best round yet', { bestIteration: -1, bestScore: 0.9 }],
    ['a best below the target', { bestIteration: 0, bestScore: 0.79 }],
  ])('no target badge with %s', (_, fields) => {
    renderCoach(coachState(task({ ...fields, iterations: [iteration(0)] })));
    expect(screen.queryByText('达到目标')).toBeNull();
    expect(screen.queryByText('运行中')).toBeNull();
  });

  it('without rounds shows the hint instead', () => {
    renderCoach(coachState(task()));
    expect(screen.getByText('配置提示词、用例和模型后开始优化')).toBeTruthy();
  });

  const scored = () =>
    task({
      cases: [testCase('c1', { name: '天气' }), testCase('c2', { name: '翻译' })],
      iterations: [
        iteration(0, { score: 0.4, passedCount: 1, totalCount: 2, isBest: true }),
        iteration(1, {
          score: 0.8125,
          passedCount: 3,
          totalCount: 4,
          isBest: true,
          caseEvaluations: [
            evaluation('c1', 'a', {
              score: 1,
              passed: true,
              durationMs: 1234,
              input: '问',
              expectedOutput: '答',
              output: '回答',
              reason: '很好',
            }),
            evaluation('c1', 'gone', {
              status: 'error',
              score: 0,
              error: 'HTTP 500: 坏了',
              reason: '本条用例执行或评估失败。',
            }),
            evaluation('legacy-case', 'b', { status: 'pending' }),
            evaluation('c2', 'b', { status: 'done', score: 0.25, passed: false, reason: '太短' }),
          ],
        }),
        iteration(2, { score: 0.3, passedCount: 0, totalCount: 1 }),
      ],
      bestIteration: 1,
      bestScore: 0.8125,
      bestPrompt: '最好的提示词',
    });

  it('round headers: titles, best marks, passed counts and scores coloured against the target', () => {
    renderCoach(coachState(scored()));
    const rounds = screen.getAllByRole('article');
    const heads = rounds.map((r) => r.querySelector('.coach-round-head')!.textContent);
    expect(heads).toEqual([
      '基线评测最佳1/2 通过40%',
      '第 1 轮最佳3/4 通过81%',
      '第 2 轮0/1 通过30%',
    ]);
    const tones = rounds.map((r) => r.querySelector('.coach-round-score')!.className);
    expect(tones).toEqual([
      'coach-round-score is-warn',
      'coach-round-score is-good',
      'coach-round-score is-warn',
    ]);
  });

  it('only the newest round starts open; a closed card draws no evaluations; the header toggles', () => {
    renderCoach(coachState(scored()));
    const [base, first, second] = screen.getAllByRole('article') as HTMLElement[];
    expect(
      [base, first, second].map((r) =>
        r!.querySelector('.coach-round-head')!.getAttribute('aria-expanded'),
      ),
    ).toEqual(['false', 'false', 'true']);
    expect(first!.querySelectorAll('.coach-eval')).toHaveLength(0);
    fireEvent.click(first!.querySelector('.coach-round-head')!);
    expect(first!.querySelectorAll('.coach-eval')).toHaveLength(4);
    fireEvent.click(second!.querySelector('.coach-round-head')!);
    expect(second!.querySelector('.coach-round-body')).toBeNull();
  });

  it('evaluations: mark, case and model names (ids when gone), time, score; opened, the four panes', () => {
    renderCoach(coachState(scored()));
    const round = screen.getByRole('article', { name: '第 1 轮' });
    fireEvent.click(round.querySelector('.coach-round-head')!);
    const rows = [...round.querySelectorAll<HTMLElement>('.coach-eval')];
    expect(rows.map((r) => r.querySelector('[data-mark]')!.getAttribute('data-mark'))).toEqual([
      'passed',
      'error',
      'failed',
      'failed',
    ]);
    expect(rows.map((r) => r.querySelector('.coach-eval-summary')!.textContent)).toEqual([
      '天气Alpha / alpha-11234 ms100%',
      '天气gone0 ms0%',
      'legacy-caseBeta / beta-20 ms0%',
      '翻译Beta / beta-20 ms25%',
    ]);
    const panes = (row: HTMLElement) => {
      fireEvent.click(row.querySelector('.coach-eval-summary')!);
      return [...row.querySelectorAll('.coach-pane')].map((p) => [
        p.querySelector('.coach-pane-title')!.textContent,
        p.querySelector('.coach-pane-text')!.textContent,
      ]);
    };
    expect(panes(rows[0]!)).toEqual([
      ['输入', '问'],
      ['参考答案', '答'],
      ['模型回答', '回答'],
      ['评分理由', '很好'],
    ]);
    expect(panes(rows[1]!).slice(2)).toEqual([
      ['模型回答', 'HTTP 500: 坏了'],
      ['评分理由', '本条用例执行或评估失败。'],
    ]);
    expect(panes(rows[2]!).slice(2)).toEqual([
      ['模型回答', '(无输出)'],
      ['评分理由', '(等待评估)'],
    ]);
  });

  it('copies the round prompt', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    renderCoach(coachState(scored()));
    const round = screen.getByRole('article', { name: '第 2 轮' });
    expect(within(round).getByText('本轮系统提示词')).toBeTruthy();
    expect(round.querySelector('.coach-prompt-box')!.textContent).toBe('提示词 2');
    fireEvent.click(within(round).getByRole('button', { name: '复制提示词' }));
    expect(writeText).toHaveBeenCalledWith('提示词 2');
    vi.unstubAllGlobals();
  });

  it.each([
    ['pending', '', '优化模型正在分析失败用例...'],
    ['streaming', '', '优化模型正在分析失败用例...'],
    ['done', '第二条用例太短', '第二条用例太短'],
    ['idle', '', null],
  ])('optimizer %s with analysis "%s" shows %s', (optimizerStatus, analysis, shown) => {
    renderCoach(
      coachState(
        task({
          iterations: [iteration(0, { optimizerStatus, analysis, optimizerContent: '{"analysis' })],
        }),
      ),
    );
    const text = document.querySelector('.coach-analysis')?.textContent ?? null;
    expect(text).toBe(shown);
    expect(screen.queryByText('优化分析') !== null).toBe(shown !== null);
    expect(screen.queryByText('{"analysis')).toBeNull();
  });

  it('compares the candidate with its prompt and adopts either it or the best prompt', async () => {
    const { current } = renderCoach(
      coachState(
        task({
          promptTemplate: '草稿',
          iterations: [iteration(0, { isBest: true, improvedPrompt: '候选', score: 0.5 })],
          bestIteration: 0,
          bestScore: 0.5,
          bestPrompt: '提示词 0',
        }),
      ),
    );
    const compare = [...document.querySelectorAll('.coach-compare .coach-pane')].map(
      (p) => p.textContent,
    );
    expect(compare).toEqual(['优化前提示词 0', '优化后候选']);
    fireEvent.click(screen.getByRole('button', { name: '采纳此版本' }));
    await waitFor(() => expect(current()!.promptTemplate).toBe('候选'));
    expect(screen.getByLabelText<HTMLTextAreaElement>('待优化系统提示词').value).toBe('候选');
    expect(screen.getByText('最佳提示词：基线 · 50%')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '采纳最佳版本' }));
    await waitFor(() => expect(current()!.promptTemplate).toBe('提示词 0'));
    expect(host!.argsOf('coach.adoptPrompt')).toEqual([
      { id: 't1', prompt: '候选' },
      { id: 't1', prompt: '提示词 0' },
    ]);
    // Adopting leaves the rounds and the best as they were.
    expect(current()!.iterations).toHaveLength(1);
    expect(current()!.bestPrompt).toBe('提示词 0');
  });

  it('names a later best round in the footer', () => {
    renderCoach(coachState(scored()));
    expect(screen.getByText('最佳提示词：第 1 轮 · 81%')).toBeTruthy();
    expect(document.querySelector('.coach-best-prompt')!.textContent).toBe('最好的提示词');
  });
});

describe('a run in progress', () => {
  function scrolls() {
    const tops: number[] = [];
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function (
      this: HTMLElement,
    ) {
      return this.querySelectorAll('.coach-round').length * 1000;
    });
    return tops;
  }
  const listTop = () => document.querySelector<HTMLElement>('.coach-rounds-scroll')!.scrollTop;

  it('follows the newest round while running: at the start and at each new round, which opens', () => {
    scrolls();
    const { changeTask } = renderCoach(
      coachState(task({ iterations: [iteration(0), iteration(1)] })),
    );
    expect(listTop()).toBe(0);
    changeTask((t) => ({ ...t, status: 'running' }));
    expect(listTop()).toBe(2000);
    const list = document.querySelector<HTMLElement>('.coach-rounds-scroll')!;
    list.scrollTop = 500;
    // A streamed piece is no reason to move the reader.
    changeTask((t) => ({
      ...t,
      iterations: [t.iterations[0]!, { ...t.iterations[1]!, analysis: '…' }],
    }));
    expect(listTop()).toBe(500);
    changeTask((t) => ({ ...t, iterations: [...t.iterations, iteration(2)] }));
    expect(listTop()).toBe(3000);
    const open = screen
      .getAllByRole('article')
      .map((r) => r.querySelector('.coach-round-head')!.getAttribute('aria-expanded'));
    expect(open).toEqual(['false', 'true', 'true']);
  });

  it('does not move the list when rounds change while not running', () => {
    scrolls();
    const { changeTask } = renderCoach(coachState(task({ iterations: [iteration(0)] })));
    changeTask((t) => ({ ...t, iterations: [...t.iterations, iteration(1)] }));
    expect(listTop()).toBe(0);
  });

  it('an opened evaluation shows its answer growing and its score arriving', () => {
    const streaming = evaluation('c1', 'a', { status: 'streaming', output: '第一段' });
    const { changeTask } = renderCoach(
      coachState(
        task({
          status: 'running',
          iterations: [iteration(0, { caseEvaluations: [streaming], totalCount: 1 })],
        }),
      ),
    );
    const row = document.querySelector<HTMLElement>('.coach-eval')!;
    fireEvent.click(row.querySelector('.coach-eval-summary')!);
    const answer = () => row.querySelectorAll('.coach-pane-text')[2]!.textContent;
    expect(answer()).toBe('第一段');
    const setEvaluation = (fields: object) =>
      changeTask((t) => {
        const round = t.iterations[0]!;
        return {
          ...t,
          iterations: [
            { ...round, caseEvaluations: [{ ...round.caseEvaluations[0]!, ...fields }] },
          ],
        };
      });
    setEvaluation({ output: '第一段第二段' });
    expect(answer()).toBe('第一段第二段');
    expect(row.querySelector('[data-mark]')!.getAttribute('data-mark')).toBe('failed');
    setEvaluation({ status: 'done', score: 0.9, passed: true, reason: '好' });
    expect(row.querySelector('[data-mark]')!.getAttribute('data-mark')).toBe('passed');
    expect(row.querySelector('.coach-eval-score')!.textContent).toBe('90%');
  });

  it('switching to another task starts its view afresh', () => {
    const other = task({ id: 't2', name: '另一个', promptTemplate: '另一个草稿' });
    const { select } = renderCoach(coachState(task({ promptTemplate: '草稿' }), [other]));
    fireEvent.click(tab('参数'));
    select(other);
    expect(tab('提示词').getAttribute('aria-selected')).toBe('true');
    expect(screen.getByLabelText<HTMLTextAreaElement>('待优化系统提示词').value).toBe('另一个草稿');
  });
});
