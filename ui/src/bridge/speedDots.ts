// The views' snapshot writes each answer's speed dots compactly, because they are most of a long
// history's bytes: { palette: [colour, ...], dots: [palette index, tps or null, ...] } instead of
// one { color, tps } object per dot. The mirror turns them back into the objects the views read
// (an answer whose dots have members of their own comes as objects and is left as it is).

import type { SpeedDot } from './records';

interface CompactDots {
  palette: unknown[];
  dots: unknown[];
}

function isCompact(value: unknown): value is CompactDots {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const { palette, dots } = value as Partial<CompactDots>;
  return Array.isArray(palette) && Array.isArray(dots);
}

function expand({ palette, dots }: CompactDots): SpeedDot[] {
  const out: SpeedDot[] = new Array(dots.length >> 1);
  for (let i = 0; i + 1 < dots.length; i += 2) {
    const entry = palette[dots[i] as number];
    const color = typeof entry === 'string' ? entry : '';
    const tps = dots[i + 1];
    out[i >> 1] = typeof tps === 'number' ? { color, tps } : { color };
  }
  return out;
}

// Replaces, in place, the compact dots of every answer of a chat.
export function expandSessionDots(session: unknown): void {
  const rounds = (session as { rounds?: unknown } | null)?.rounds;
  if (!Array.isArray(rounds)) return;
  for (const round of rounds) {
    const responses = (round as { responses?: unknown } | null)?.responses;
    if (!Array.isArray(responses)) continue;
    for (const response of responses) {
      const record = response as { speedDots?: unknown } | null;
      if (record && isCompact(record.speedDots)) record.speedDots = expand(record.speedDots);
    }
  }
}

// The same for the current chat of a sessions store's fields (the only chat they hold whole).
export function expandSpeedDots(sessionsFields: unknown): void {
  expandSessionDots((sessionsFields as { currentSession?: unknown } | null)?.currentSession);
}
