// The rules the C++ core keeps too, held to the cases in tests/shared_cases/ that its gtests
// read as well: speed classes, the ranks of a round's answers, which answers read as stopped,
// how the mirror applies store patches, and the file names exports suggest.
import { describe, expect, it } from 'vitest';

import patchesText from '../../../tests/shared_cases/patches.json?raw';
import ranksText from '../../../tests/shared_cases/ranks.json?raw';
import safeFileNamesText from '../../../tests/shared_cases/safe_file_names.json?raw';
import speedTiersText from '../../../tests/shared_cases/speed_tiers.json?raw';
import stoppedText from '../../../tests/shared_cases/stopped.json?raw';
import { applyOps, PatchMismatch, type StoreOp } from '../bridge/patch';
import type { ModelResponse } from '../bridge/records';
import { isStopped, rankResponses } from '../chat/metrics';
import { safeFileName } from '../components/files';
import { SPEED_TIERS, speedTier, tierColor } from '../chat/speed';

interface SpeedTierCases {
  legend: { tier: string; color: string; label: string }[];
  cases: { tps: number; tier: string }[];
}
interface RankCases {
  cases: { name: string; responses: Partial<ModelResponse>[]; ranks: number[] }[];
}
interface PatchCases {
  cases: { name: string; before: unknown; ops: StoreOp[]; after?: unknown; fails?: boolean }[];
}

const speedTiers = JSON.parse(speedTiersText) as SpeedTierCases;
const ranks = JSON.parse(ranksText) as RankCases;
const patches = JSON.parse(patchesText) as PatchCases;
const stopped = JSON.parse(stoppedText) as {
  cases: { status: ModelResponse['status']; error: string | null; stopped: boolean }[];
};

const safeFileNames = JSON.parse(safeFileNamesText) as {
  cases: { name: string; fallback: string; safe: string }[];
};

describe('cases shared with the core', () => {
  it('makes the names users give into plain file names', () => {
    for (const c of safeFileNames.cases) {
      expect(safeFileName(c.name, c.fallback), JSON.stringify(c.name)).toBe(c.safe);
    }
  });

  it('gives each speed its class and colour, and the legend in order', () => {
    for (const c of speedTiers.cases) {
      expect(speedTier(c.tps), `${c.tps} t/s`).toBe(c.tier);
      expect(tierColor(c.tps)).toBe(speedTiers.legend.find((l) => l.tier === c.tier)!.color);
    }
    expect(SPEED_TIERS).toEqual(speedTiers.legend);
  });

  it.each(ranks.cases.map((c) => [c.name, c] as const))('ranks %s', (_, c) => {
    const got = rankResponses(c.responses as ModelResponse[]);
    expect(c.responses.map((r) => got.get(r.llmId!))).toEqual(c.ranks);
  });

  it('reads a stored answer as stopped only when the core stopped it', () => {
    for (const c of stopped.cases) {
      const answer = { status: c.status, error: c.error ?? undefined } as ModelResponse;
      expect(isStopped(answer), JSON.stringify(c)).toBe(c.stopped);
    }
  });

  it.each(patches.cases.map((c) => [c.name, c] as const))('patch: %s', (_, c) => {
    const before = structuredClone(c.before);
    if (c.fails) {
      expect(() => applyOps(c.before, c.ops)).toThrow(PatchMismatch);
    } else {
      expect(applyOps(c.before, c.ops)).toEqual(c.after);
    }
    expect(c.before, 'applied copy-on-write').toEqual(before);
  });
});
