import { describe, expect, it } from 'vitest';

import {
  addVariable,
  bestRoundName,
  caseStartsOpen,
  evaluationMark,
  fieldNumber,
  newCase,
  percent,
  percentText,
  renameVariable,
  roundStartsOpen,
  roundTitle,
  scoreTone,
  shareOfPercent,
  showsAnalysis,
  targetReached,
  toggleStudent,
  withRole,
  type VariableMap,
} from './logic';
import { assistantMessage, evaluation, iteration, userMessage } from './taskFixture';

describe('scores', () => {
  it.each([
    [0, 0],
    [0.8125, 81],
    [0.666, 67],
    [1, 100],
    [Number.NaN, 0],
  ])('%f shows as %i%%', (score, shown) => {
    expect(percent(score)).toBe(shown);
  });

  it.each([
    // score, target, tone: the shown percent against the target in percent
    [0.8, 0.8, 'good'],
    [0.795, 0.8, 'good'],
    [0.794, 0.8, 'warn'],
    [0.07, 0.07, 'good'],
    [0.29, 0.29, 'good'],
    [0.57, 0.58, 'warn'],
    [0, 0, 'good'],
    [1, 1, 'good'],
  ])('a round of %f with target %f is %s', (score, target, tone) => {
    expect(scoreTone(score, target)).toBe(tone);
  });

  it.each([
    [{ bestIteration: -1, bestScore: 1, targetAccuracy: 0.8 }, false],
    [{ bestIteration: 0, bestScore: 0.8, targetAccuracy: 0.8 }, true],
    [{ bestIteration: 2, bestScore: 0.79, targetAccuracy: 0.8 }, false],
    [{ bestIteration: 0, bestScore: 0, targetAccuracy: 0 }, true],
  ])('target reached for %o: %s', (fields, reached) => {
    expect(targetReached(fields)).toBe(reached);
  });

  it.each([
    ['an error, even scored', { status: 'error', passed: true }, 'error'],
    ['passed', { status: 'done', passed: true }, 'passed'],
    ['scored below', { status: 'done', passed: false, score: 0.4 }, 'failed'],
    ['still pending', { status: 'pending' }, 'failed'],
    ['judge still at work', { status: 'streaming', output: '答' }, 'failed'],
  ] as const)('an evaluation %s is marked %s', (_, fields, mark) => {
    expect(evaluationMark(evaluation('c', 'm', fields))).toBe(mark);
  });
});

describe('round names and sections', () => {
  it.each([
    [0, '基线评测', '基线'],
    [1, '第 1 轮', '第 1 轮'],
    [12, '第 12 轮', '第 12 轮'],
  ])('round %i is titled %s and named %s as the best', (n, title, name) => {
    expect(roundTitle(n)).toBe(title);
    expect(bestRoundName(n)).toBe(name);
  });

  it.each([
    ['idle', '', false],
    ['pending', '', true],
    ['streaming', '', true],
    ['done', '分析', true],
    ['error', '', false],
    ['idle', '旧的分析', true],
  ])('optimizer %s with analysis "%s" shows the analysis: %s', (status, analysis, shown) => {
    expect(showsAnalysis(iteration(0, { optimizerStatus: status, analysis }))).toBe(shown);
  });
});

describe('open rules', () => {
  it.each([
    [0, 1, true],
    [0, 3, false],
    [1, 3, false],
    [2, 3, true],
  ])('round card %i of %i starts open: %s', (index, count, open) => {
    expect(roundStartsOpen(index, count)).toBe(open);
  });

  it.each([
    [0, true],
    [1, false],
  ])('case card %i starts open: %s', (index, open) => {
    expect(caseStartsOpen(index)).toBe(open);
  });
});

describe('fields', () => {
  it.each([
    ['25', 25],
    ['', 0],
    ['  ', 0],
    ['2.7', 2.7],
    ['-1', -1],
  ])('a number field holding "%s" writes %f', (text, value) => {
    expect(fieldNumber(text)).toBe(value);
  });

  it.each([
    ['85', 0.85],
    ['100', 1],
    ['', 0],
  ])('the percent field holding "%s" writes %f', (text, share) => {
    expect(shareOfPercent(text)).toBe(share);
  });

  it.each([
    [0.85, '85'],
    [0.8, '80'],
    [0.123, '12'],
  ])('a target of %f shows as %s', (share, text) => {
    expect(percentText(share)).toBe(text);
  });

  it.each([
    [['a'], 'b', true, ['a', 'b']],
    [['b'], 'a', true, ['b', 'a']],
    [['a', 'b'], 'a', false, ['b']],
    [['a', 'b'], 'a', true, ['b', 'a']],
    [[], 'a', false, []],
  ])('run models %j, %s ticked %s gives %j', (ids, id, ticked, result) => {
    expect(toggleStudent(ids, id, ticked)).toEqual(result);
  });
});

describe('cases and messages', () => {
  it('adds a case named after the count, enabled, with an empty user and assistant message', () => {
    const added = newCase(2);
    expect(added).toMatchObject({ name: '用例 3', enabled: true });
    expect(added.messages).toEqual([
      { id: expect.any(String), role: 'user', content: '', variable: {} },
      { id: expect.any(String), role: 'assistant', content: '' },
    ]);
    const ids = new Set([added.id, ...added.messages.map((m) => m.id)]);
    expect(ids.size).toBe(3);
  });

  it('a user message switched to assistant and back has lost its variables', () => {
    const message = { ...userMessage('m', '问 {{city}}', { city: '北京' }), extra: 1 };
    const assistant = withRole(message, 'assistant');
    expect(assistant).toEqual({ id: 'm', role: 'assistant', content: '问 {{city}}', extra: 1 });
    expect('variable' in assistant).toBe(false);
    expect(withRole(assistant, 'user')).toEqual({ ...message, variable: {} });
    expect(withRole(message, 'user').variable).toEqual({ city: '北京' });
    expect(withRole(assistantMessage('a'), 'user').variable).toEqual({});
  });
});

describe('variables', () => {
  it('adds var1, var2, var3 in turn, and skips a name that is taken', () => {
    let map: VariableMap = {};
    for (let i = 0; i < 3; i++) map = addVariable(map);
    expect(Object.keys(map)).toEqual(['var1', 'var2', 'var3']);
    expect(Object.keys(addVariable({ var2: 'x' }))).toEqual(['var2', 'var3']);
    expect(addVariable({ var2: 'keep', var3: 'also' })).toEqual({
      var2: 'keep',
      var3: 'also',
      var4: '',
    });
  });

  const map = { var1: '1', var2: '2', var3: '3' };
  // The outcome, with a renamed map as its entries: their order is what the rows show.
  it.each<[string, string, string, [string, string][] | 'same' | 'taken']>([
    [
      'moves the renamed one to the end',
      'var1',
      'city',
      [
        ['var2', '2'],
        ['var3', '3'],
        ['city', '1'],
      ],
    ],
    [
      'trims the new name',
      'var2',
      '  city ',
      [
        ['var1', '1'],
        ['var3', '3'],
        ['city', '2'],
      ],
    ],
    [
      'removes a variable whose name is emptied',
      'var2',
      '  ',
      [
        ['var1', '1'],
        ['var3', '3'],
      ],
    ],
    ['stores nothing for the same name with spaces', 'var1', 'var1 ', 'same'],
    ['keeps another variable that has the name', 'var1', 'var3', 'taken'],
    [
      'takes names of any characters',
      'var3',
      'a.b(c)',
      [
        ['var1', '1'],
        ['var2', '2'],
        ['a.b(c)', '3'],
      ],
    ],
  ])('renaming %s', (_, from, typed, outcome) => {
    const result = renameVariable(map, from, typed);
    if (typeof outcome === 'string') expect(result).toEqual({ kind: outcome });
    else expect(result.kind === 'renamed' && Object.entries(result.map)).toEqual(outcome);
  });

  it('keeps a variable named __proto__ as an ordinary member', () => {
    const result = renameVariable({ a: '1' }, 'a', '__proto__');
    expect(result.kind).toBe('renamed');
    if (result.kind !== 'renamed') return;
    expect(Object.keys(result.map)).toEqual(['__proto__']);
    expect(Object.getPrototypeOf(result.map)).toBe(Object.prototype);
  });
});
