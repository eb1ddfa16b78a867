// What a streamed piece draws again: its own evaluation row, not the round's other rows and not
// the task editor. Counted through the helpers each of them calls once per drawing.

import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import type { StoresSource } from '../bridge/mirror';
import type { OptimizationTask } from '../bridge/records';
import { StoresProvider } from '../bridge/StoresProvider';
import { modelConfig, storesState, taskSummary } from '../test/storesFixture';
import { CoachPage } from './CoachPage';
import * as logic from './logic';
import { evaluation, iteration, task, testCase } from './taskFixture';

vi.mock('./logic', async (original) => {
  const actual = await original<typeof import('./logic')>();
  return {
    ...actual,
    evaluationMark: vi.fn(actual.evaluationMark),
    caseStartsOpen: vi.fn(actual.caseStartsOpen),
  };
});

afterEach(cleanup);

// 20 cases on 10 models: 200 evaluations in the round being run.
function runningTask(): OptimizationTask {
  const cases = Array.from({ length: 20 }, (_, i) => testCase(`c${i}`));
  const models = Array.from({ length: 10 }, (_, i) => `m${i}`);
  const evaluations = cases.flatMap((c) =>
    models.map((m) => evaluation(c.id, m, { status: 'streaming' })),
  );
  return task({
    status: 'running',
    cases,
    studentModelIds: models,
    iterations: [iteration(0, { caseEvaluations: evaluations, totalCount: evaluations.length })],
  });
}

function renderLive(initial: OptimizationTask) {
  let state = storesState({
    config: { configs: [modelConfig({ id: 'm0' })] },
    coach: {
      sessions: [taskSummary(initial.id, initial.name)],
      currentSessionId: initial.id,
      currentSession: initial,
    },
  });
  const listeners = new Set<() => void>();
  const source: StoresSource = {
    getState: () => state,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  render(
    <StoresProvider source={source}>
      <CoachPage />
    </StoresProvider>,
  );
  // A streamed piece as the mirror applies it: copies along the path to one evaluation.
  const append = (index: number, text: string) =>
    act(() => {
      const current = state.coach.currentSession!;
      const round = current.iterations[0]!;
      const evaluations = round.caseEvaluations.slice();
      evaluations[index] = { ...evaluations[index]!, output: evaluations[index]!.output + text };
      const next = { ...current, iterations: [{ ...round, caseEvaluations: evaluations }] };
      state = { ...state, coach: { ...state.coach, currentSession: next } };
      for (const listener of listeners) listener();
    });
  return { append };
}

describe('a streamed piece', () => {
  it('draws its own evaluation row again and no other, nor the task editor', () => {
    const { append } = renderLive(runningTask());
    fireEvent.click(screen.getByRole('tab', { name: '用例 20' }));
    expect(document.querySelectorAll('.coach-eval')).toHaveLength(200);
    const marks = vi.mocked(logic.evaluationMark);
    const caseCards = vi.mocked(logic.caseStartsOpen);
    marks.mockClear();
    caseCards.mockClear();

    append(57, '答');
    append(143, '另');

    expect(marks.mock.calls.map(([e]) => `${e.caseId}/${e.modelId}:${e.output}`)).toEqual([
      'c5/m7:答',
      'c14/m3:另',
    ]);
    expect(caseCards).not.toHaveBeenCalled();
  });
});
