// What the coach page decides without drawing: how scores read, which cards start open, and the
// edits of cases, messages and variable maps that the task editor sends as one `cases` list.

import type {
  CaseEvaluation,
  CaseMessage,
  ModelConfig,
  OptimizationIteration,
  TestCase,
} from '../bridge/records';

export type VariableMap = Record<string, string>;

// A score (0..1) as the whole percent the page shows.
export function percent(score: number): number {
  return Math.round((Number.isFinite(score) ? score : 0) * 100);
}

// Whether a shown percent reaches the target. The target is compared in percent too, with room
// for the binary error of a share times 100 (0.07 × 100 is a hair above 7).
export function reachesTarget(score: number, targetAccuracy: number): boolean {
  return percent(score) >= targetAccuracy * 100 - 1e-9;
}

export type ScoreTone = 'good' | 'warn';

export function scoreTone(score: number, targetAccuracy: number): ScoreTone {
  return reachesTarget(score, targetAccuracy) ? 'good' : 'warn';
}

// A failed run shows a red cross; one not scored yet, or scored below the target, an amber one.
export type EvaluationMark = 'error' | 'passed' | 'failed';

export function evaluationMark(evaluation: CaseEvaluation): EvaluationMark {
  if (evaluation.status === 'error') return 'error';
  return evaluation.passed ? 'passed' : 'failed';
}

// Whether the header shows "达到目标": a best round exists and its mean reached the target.
export function targetReached(task: {
  bestIteration: number;
  bestScore: number;
  targetAccuracy: number;
}): boolean {
  return task.bestIteration >= 0 && task.bestScore >= task.targetAccuracy;
}

export function roundTitle(iterationNumber: number): string {
  return iterationNumber === 0 ? '基线评测' : `第 ${iterationNumber} 轮`;
}

export function bestRoundName(iterationNumber: number): string {
  return iterationNumber === 0 ? '基线' : `第 ${iterationNumber} 轮`;
}

// Whether the optimizer's section shows: it has written its analysis, or is still at it.
export function showsAnalysis(iteration: OptimizationIteration): boolean {
  return (
    iteration.analysis !== '' ||
    iteration.optimizerStatus === 'pending' ||
    iteration.optimizerStatus === 'streaming'
  );
}

// A round's card starts open when it is the newest round as it is first drawn; a case's card
// when it is the first case.
export function roundStartsOpen(index: number, count: number): boolean {
  return index === count - 1;
}

export function caseStartsOpen(index: number): boolean {
  return index === 0;
}

export function modelLabel(config: Pick<ModelConfig, 'name' | 'model'>): string {
  return `${config.name} / ${config.model}`;
}

// A run model ticked goes to the end of the list (the rounds run the models in ticking order);
// unticked, it leaves it.
export function toggleStudent(ids: readonly string[], id: string, ticked: boolean): string[] {
  const without = ids.filter((each) => each !== id);
  return ticked ? [...without, id] : without;
}

// The value a number field writes: an emptied field writes 0, which the store clamps.
export function fieldNumber(text: string): number {
  const value = Number(text);
  return text.trim() === '' || !Number.isFinite(value) ? 0 : value;
}

// The percent field shows the share as a whole percent and writes the entered percent as a share.
export function percentText(share: number): string {
  return String(percent(share));
}

export function shareOfPercent(text: string): number {
  return fieldNumber(text) / 100;
}

// Ids for new cases and messages. randomUUID needs a secure context, which a page served to
// another machine is not; random bytes are available everywhere.
export function newId(): string {
  if (typeof crypto.randomUUID === 'function' && window.isSecureContext !== false)
    return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function newMessage(role: 'user' | 'assistant'): CaseMessage {
  return role === 'user'
    ? { id: newId(), role, content: '', variable: {} }
    : { id: newId(), role, content: '' };
}

// The case "添加测试用例" appends to a list of `count` cases.
export function newCase(count: number): TestCase {
  return {
    id: newId(),
    name: `用例 ${count + 1}`,
    enabled: true,
    messages: [newMessage('user'), newMessage('assistant')],
  };
}

// A message given another role: a user message keeps its variables (or gets an empty map), an
// assistant message has none.
export function withRole(message: CaseMessage, role: 'user' | 'assistant'): CaseMessage {
  const { variable, ...rest } = message;
  if (role === 'assistant') return { ...rest, role };
  return { ...rest, role, variable: variable ?? {} };
}

// Maps are rebuilt from their entries: a name such as "__proto__" is then an ordinary member
// and not the object's prototype.
function mapOf(entries: [string, string][]): VariableMap {
  return Object.fromEntries(entries) as VariableMap;
}

// The map after "添加变量值": a variable "var{n}" (n = variables before adding, plus 1), or the
// next free number when that name is taken, so no existing value is overwritten.
export function addVariable(map: VariableMap): VariableMap {
  const names = Object.keys(map);
  let n = names.length + 1;
  while (Object.hasOwn(map, `var${n}`)) n += 1;
  return mapOf([...Object.entries(map), [`var${n}`, '']]);
}

export function setVariableValue(map: VariableMap, name: string, value: string): VariableMap {
  return mapOf(Object.entries(map).map(([key, old]) => [key, key === name ? value : old]));
}

export function removeVariable(map: VariableMap, name: string): VariableMap {
  return mapOf(Object.entries(map).filter(([key]) => key !== name));
}

// The outcome of typing into a variable's name field.
export type Rename =
  // The map to store (the row moved to the end, or gone when the name was emptied).
  | { kind: 'renamed'; map: VariableMap }
  // The trimmed name is the variable's own: nothing to store.
  | { kind: 'same' }
  // Another variable has that name: storing it would overwrite that variable's value.
  | { kind: 'taken' };

export function renameVariable(map: VariableMap, oldName: string, typed: string): Rename {
  const name = typed.trim();
  if (name === oldName) return { kind: 'same' };
  if (name !== '' && Object.hasOwn(map, name)) return { kind: 'taken' };
  const value = map[oldName] ?? '';
  const rest = Object.entries(map).filter(([key]) => key !== oldName);
  return { kind: 'renamed', map: mapOf(name === '' ? rest : [...rest, [name, value]]) };
}

// The list with one item replaced, found by id.
export function replaceById<T extends { id: string }>(list: readonly T[], item: T): T[] {
  return list.map((each) => (each.id === item.id ? item : each));
}

export function removeById<T extends { id: string }>(list: readonly T[], id: string): T[] {
  return list.filter((each) => each.id !== id);
}
