import { describe, expect, it } from 'vitest';

import type { ModelResponse } from '../bridge/records';
import { cutText, gridColumns, roundColumns } from './layout';
import { rankLabel } from '../components/badges';
import { currentSpeedText, formatClock, formatDuration, rankResponses } from './metrics';
import {
  SPEED_TIERS,
  barFraction,
  dotTooltip,
  liveDotColor,
  liveDotTooltip,
  shownSpeed,
  speedText,
  speedTier,
  tierColor,
} from './speed';

describe('speed classes', () => {
  it.each([
    [150, 'ultra', '#00d4aa'],
    [81, 'ultra', '#00d4aa'],
    [80, 'fast', '#4ade80'],
    [51, 'fast', '#4ade80'],
    [50, 'medium', '#fbbf24'],
    [26, 'medium', '#fbbf24'],
    [25, 'slow', '#f87171'],
    [0, 'slow', '#f87171'],
  ])('%d t/s is %s', (tps, tier, color) => {
    expect(speedTier(tps)).toBe(tier);
    expect(tierColor(tps)).toBe(color);
  });

  it('lists the legend fastest first with its labels', () => {
    expect(SPEED_TIERS.map((t) => t.label)).toEqual([
      '极快 >80 t/s',
      '快 50-80',
      '中 25-50',
      '慢 <25',
    ]);
  });

  it.each([
    [0, '#444444', '等待中'],
    [30, '#fbbf24', '30 t/s（进行中）'],
    [90, '#00d4aa', '90 t/s（进行中）'],
  ])('the live dot at %d t/s', (tps, color, tip) => {
    expect(liveDotColor(tps)).toBe(color);
    expect(liveDotTooltip(tps)).toBe(tip);
  });

  it.each([
    [42, '42 t/s'],
    [0, '0 t/s'],
    [undefined, '速度未知'],
  ])('a stored dot of %s tells its speed', (tps, tip) => {
    expect(dotTooltip(tps)).toBe(tip);
  });

  it.each([
    // streaming, current, average, shown
    [true, 30, 70, 30],
    [true, 0, 70, 0],
    [false, 30, 70, 70],
    [false, 30, 0, 30],
    [false, 0, 0, 0],
  ])('streaming %s, current %d, average %d shows %d', (streaming, current, avg, shown) => {
    expect(shownSpeed(streaming, current, avg)).toBe(shown);
  });

  it.each([
    [0, 0, '—'],
    [42, 0.42, '42 t/s'],
    [100, 1, '100 t/s'],
    [150, 1, '150 t/s'],
  ])('a speed of %d fills %d of the bar', (speed, fraction, text) => {
    expect(barFraction(speed)).toBe(fraction);
    expect(speedText(speed)).toBe(text);
  });
});

function response(llmId: string, status: ModelResponse['status'], currentTps: number, avgTps = 0) {
  return {
    llmId,
    status,
    currentTps,
    avgTps,
    content: '',
    ttft: 0,
    totalTime: 0,
    totalTokens: 0,
    speedDots: [],
    tokenBuffer: 0,
  } satisfies ModelResponse;
}

describe('ranking', () => {
  it.each([
    [
      'done answers by average, others by current speed; ties keep round order',
      [
        response('a', 'done', 0, 40),
        response('b', 'streaming', 55),
        response('c', 'streaming', 40),
      ],
      { a: 2, b: 1, c: 3 },
    ],
    [
      'a done answer ignores its last current speed',
      [response('a', 'done', 99, 10), response('b', 'streaming', 20)],
      { a: 2, b: 1 },
    ],
    [
      'a failed answer ranks last, whatever its last speed',
      [response('a', 'done', 99, 10), response('b', 'error', 20)],
      { a: 1, b: 2 },
    ],
    [
      'all still waiting rank in round order',
      [response('a', 'pending', 0), response('b', 'pending', 0), response('c', 'pending', 0)],
      { a: 1, b: 2, c: 3 },
    ],
  ])('%s', (_, responses, ranks) => {
    expect(Object.fromEntries(rankResponses(responses))).toEqual(ranks);
  });

  it.each([
    [1, '🥇 #1'],
    [2, '🥈 #2'],
    [3, '🥉 #3'],
    [4, '#4'],
    [12, '#12'],
  ])('rank %d reads %s', (rank, label) => {
    expect(rankLabel(rank)).toBe(label);
  });
});

describe('measurements as text', () => {
  it.each([
    [0, '—'],
    [850, '850ms'],
    [999, '999ms'],
    [1000, '1.0s'],
    [1500, '1.5s'],
    [12000, '12.0s'],
  ])('a duration of %d ms reads %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  it.each([
    [56, 42, '56 t/s'],
    [0, 42, '42 t/s'],
    [0, 0, '—'],
  ])('current %d and average %d read %s', (current, avg, text) => {
    expect(currentSpeedText(current, avg)).toBe(text);
  });

  it.each([
    [new Date(2026, 0, 2, 9, 5).getTime(), '09:05'],
    [new Date(2026, 0, 2, 0, 0).getTime(), '00:00'],
    [new Date(2026, 0, 2, 23, 59, 59).getTime(), '23:59'],
  ])('the time %d reads %s on the local 24-hour clock', (timestamp, text) => {
    expect(formatClock(timestamp)).toBe(text);
  });
});

describe('grid sizes', () => {
  it.each([
    [302, 8, 30],
    [300, 8, 30],
    [297, 8, 29],
    [302, 14, 19],
    [0, 8, 1],
    [5, 14, 1],
  ])('a %dpx grid of %dpx dots has %d columns', (width, dot, columns) => {
    expect(gridColumns(width, dot)).toBe(columns);
  });

  it.each([
    [1, 2000, 1],
    [2, 767, 1],
    [2, 768, 2],
    [2, 2000, 2],
    [4, 767, 1],
    [4, 1279, 2],
    [4, 1280, 3],
    [3, 1280, 3],
  ])('%d answers in a %dpx window take %d columns', (n, width, columns) => {
    expect(roundColumns(n, width)).toBe(columns);
  });
});

describe('cutting texts', () => {
  const a200 = 'a'.repeat(200);
  it.each([
    ['exactly the limit', a200, a200, false],
    ['one unit over', `${a200}b`, a200, true],
    ['a pair straddling the limit', `${'a'.repeat(199)}😀b`, 'a'.repeat(199), true],
    ['a pair just inside the limit', `${'a'.repeat(198)}😀b`, `${'a'.repeat(198)}😀`, true],
    ['Chinese text', '汉'.repeat(201), '汉'.repeat(200), true],
  ])('%s', (_, text, shown, cut) => {
    expect(cutText(text, 200)).toEqual({ text: shown, cut });
  });
});
