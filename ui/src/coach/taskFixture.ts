// Coach records for tests: a task, its cases and rounds as the store holds them after
// normalisation, with parts replaced.

import type {
  CaseEvaluation,
  CaseMessage,
  OptimizationIteration,
  OptimizationTask,
  TestCase,
} from '../bridge/records';

export function userMessage(
  id: string,
  content = '',
  variable: Record<string, string> = {},
): CaseMessage {
  return { id, role: 'user', content, variable };
}

export function assistantMessage(id: string, content = ''): CaseMessage {
  return { id, role: 'assistant', content };
}

export function testCase(id: string, fields: Partial<TestCase> = {}): TestCase {
  return {
    id,
    name: `用例 ${id}`,
    enabled: true,
    messages: [userMessage(`${id}-u`), assistantMessage(`${id}-a`)],
    ...fields,
  };
}

export function evaluation(
  caseId: string,
  modelId: string,
  fields: Partial<CaseEvaluation> = {},
): CaseEvaluation {
  return {
    caseId,
    modelId,
    input: '',
    expectedOutput: '',
    output: '',
    status: 'done',
    score: 0,
    passed: false,
    reason: '',
    durationMs: 0,
    ...fields,
  };
}

export function iteration(
  iterationNumber: number,
  fields: Partial<OptimizationIteration> = {},
): OptimizationIteration {
  return {
    id: `round-${iterationNumber}`,
    iterationNumber,
    promptTemplate: `提示词 ${iterationNumber}`,
    caseEvaluations: [],
    optimizerContent: '',
    optimizerStatus: 'idle',
    analysis: '',
    improvedPrompt: '',
    score: 0,
    successRate: 0,
    passedCount: 0,
    totalCount: 0,
    isBest: false,
    timestamp: 1,
    ...fields,
  };
}

export function task(fields: Partial<OptimizationTask> = {}): OptimizationTask {
  return {
    id: 't1',
    name: '新提示词优化',
    description: '',
    promptTemplate: '',
    cases: [testCase('c1', { name: '用例 1' })],
    coachModelId: '',
    studentModelIds: [],
    maxIterations: 5,
    targetAccuracy: 0.8,
    exampleCount: 2,
    llmParallel: 2,
    evaluationType: 'objective',
    evaluationCriteria: '回答应准确、完整，并满足参考答案表达的核心要求。',
    externalKnowledge: '',
    iterations: [],
    bestPrompt: '',
    bestScore: 0,
    bestIteration: -1,
    status: 'idle',
    createdAt: 1,
    updatedAt: 1,
    ...fields,
  };
}

// The clamps the store applies to the numbers an edit writes.
export function clampedNumbers(task: OptimizationTask): OptimizationTask {
  const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));
  return {
    ...task,
    maxIterations: clamp(Math.floor(task.maxIterations), 1, 20),
    targetAccuracy: clamp(task.targetAccuracy, 0, 1),
    exampleCount: Math.max(0, Math.floor(task.exampleCount)),
    llmParallel: clamp(Math.floor(task.llmParallel), 1, 10),
  };
}
