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

// Ranks from 1 (fastest), keyed by llmId. Equal speeds keep their order in the round (a stable
// sort), and every response competes, also one whose card is not drawn.
export function rankResponses(responses: readonly ModelResponse[]): Map<string, number> {
  const order = responses
    .map((response, index) => ({ id: response.llmId, speed: rankingSpeed(response), index }))
    .sort((a, b) => b.speed - a.speed || a.index - b.index);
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

// Local time of day, 24-hour clock.
export function formatClock(timestamp: number): string {
  const date = new Date(timestamp);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}
