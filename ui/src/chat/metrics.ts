// How a round's answers are compared and their measurements written out.

import type { ModelResponse } from '../bridge/records';

// What the core writes as the error of an answer the user stopped. The store has no status for
// a stopped answer, so it settles as "error" with this text, in old records as in new ones.
export const STOPPED_ERROR = '已停止';

// A stopped answer is not a failure: its card reads "已停止" and shows no error box.
export function isStopped(response: Pick<ModelResponse, 'status' | 'error'>): boolean {
  return response.status === 'error' && response.error === STOPPED_ERROR;
}

// The speed a response competes with: its average once done, its current speed before that.
export function rankingSpeed(response: Pick<ModelResponse, 'status' | 'avgTps' | 'currentTps'>) {
  return response.status === 'done' ? response.avgTps : response.currentTps;
}

// A failed or stopped answer is out of the race: the speed it reached last says nothing of a
// finished answer, so it ranks after every other one (with a grey badge).
export function outOfRace(response: Pick<ModelResponse, 'status'>): boolean {
  return response.status === 'error';
}

// Ranks from 1 (fastest), keyed by llmId. Equal speeds keep their order in the round (a stable
// sort), answers out of the race come last in round order, and every response competes, also
// one whose card is not drawn.
export function rankResponses(responses: readonly ModelResponse[]): Map<string, number> {
  const order = responses
    .map((response, index) => ({
      id: response.llmId,
      speed: rankingSpeed(response),
      out: outOfRace(response),
      index,
    }))
    .sort(
      (a, b) =>
        Number(a.out) - Number(b.out) || (a.out ? 0 : b.speed - a.speed) || a.index - b.index,
    );
  const ranks = new Map<string, number>();
  order.forEach((entry, position) => {
    if (!ranks.has(entry.id)) ranks.set(entry.id, position + 1);
  });
  return ranks;
}

// 0 means "not measured"; below a second in whole milliseconds, above in tenths of seconds.
export function formatDuration(ms: number): string {
  if (!(ms > 0)) return '—';
  if (ms < 1000) return `${Math.round(ms)}ms`;
  return `${(ms / 1000).toFixed(1)}s`;
}

// The "当前" measurement: the live speed, or after the stream the average.
export function currentSpeedText(currentTps: number, avgTps: number): string {
  if (currentTps > 0) return `${currentTps} t/s`;
  if (avgTps > 0) return `${avgTps} t/s`;
  return '—';
}

// A count the provider gave is shown as it is; an estimate (characters / 4) carries "≈". While
// the answer streams every count is an estimate and is shown as it always was.
export function tokenCountText(
  response: Pick<ModelResponse, 'totalTokens' | 'usageSource' | 'status'>,
): string {
  const count = String(Math.round(response.totalTokens));
  const settled = response.status === 'done' || response.status === 'error';
  return settled && response.usageSource === 'estimate' ? `≈${count}` : count;
}

// The answer's figures beside the speed, as one line for the card's details; empty when none
// were measured (older records).
export function figuresText(response: ModelResponse): string {
  if (response.usageSource === undefined && response.itlP50 === undefined) return '';
  const parts: string[] = [];
  if (response.itlP50 !== undefined && response.itlP99 !== undefined)
    parts.push(`间隔 p50 ${response.itlP50}ms · p99 ${response.itlP99}ms`);
  if (response.status === 'done' && response.totalTime > 0)
    parts.push(`端到端 ${formatDuration(response.totalTime)}`);
  const approx = response.usageSource === 'provider' ? '' : '≈';
  if (response.promptTokens !== undefined) parts.push(`输入 ${response.promptTokens}`);
  if (response.completionTokens !== undefined && response.usageSource !== undefined)
    parts.push(`输出 ${approx}${response.completionTokens}`);
  if (response.reasoningTokens !== undefined && response.reasoningTokens > 0)
    parts.push(`思考 ${response.usageSource === 'provider' ? '' : '≈'}${response.reasoningTokens}`);
  return parts.join(' · ');
}

// Local time of day, 24-hour clock.
export function formatClock(timestamp: number): string {
  const date = new Date(timestamp);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}
