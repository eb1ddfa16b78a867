import { describe, expect, it } from 'vitest';

import { PatchMismatch, type StoreOp, applyOps } from './patch';

const base = () => ({
  sessions: [
    { id: 'a', rounds: [{ responses: [{ content: 'Hel', speedDots: [{ color: 'x' }] }] }] },
    { id: 'b', rounds: [] },
  ],
  currentSessionId: 'a' as string | null,
});

describe('store patches', () => {
  it.each<[string, StoreOp[], (s: ReturnType<typeof base>) => unknown, unknown]>([
    [
      'set a member',
      [{ op: 'set', path: ['currentSessionId'], value: 'b' }],
      (s) => s.currentSessionId,
      'b',
    ],
    [
      'set null',
      [{ op: 'set', path: ['currentSessionId'], value: null }],
      (s) => s.currentSessionId,
      null,
    ],
    [
      'set an existing index',
      [{ op: 'set', path: ['sessions', 1], value: { id: 'c' } }],
      (s) => s.sessions[1],
      { id: 'c' },
    ],
    [
      'remove an index',
      [{ op: 'remove', path: ['sessions', 0] }],
      (s) => s.sessions.map((x) => x.id),
      ['b'],
    ],
    [
      'remove a member',
      [{ op: 'remove', path: ['currentSessionId'] }],
      (s) => 'currentSessionId' in s,
      false,
    ],
    [
      'insert at the front',
      [{ op: 'insert', path: ['sessions'], index: 0, value: { id: 'n' } }],
      (s) => s.sessions.map((x) => x.id),
      ['n', 'a', 'b'],
    ],
    [
      'insert at the end',
      [{ op: 'insert', path: ['sessions'], index: 2, value: { id: 'n' } }],
      (s) => s.sessions.map((x) => x.id),
      ['a', 'b', 'n'],
    ],
    [
      'append to a text',
      [
        {
          op: 'append',
          path: ['sessions', 0, 'rounds', 0, 'responses', 0, 'content'],
          value: 'lo 世界',
        },
      ],
      (s) => s.sessions[0]!.rounds[0]!.responses[0]!.content,
      'Hello 世界',
    ],
    [
      'push several',
      [
        {
          op: 'push',
          path: ['sessions', 0, 'rounds', 0, 'responses', 0, 'speedDots'],
          value: [{ color: 'y' }, { color: 'z' }],
        },
      ],
      (s) => s.sessions[0]!.rounds[0]!.responses[0]!.speedDots.length,
      3,
    ],
    [
      'replace the whole',
      [{ op: 'set', path: [], value: { sessions: [], currentSessionId: null } }],
      (s) => s.sessions,
      [],
    ],
    [
      'ops in order',
      [
        { op: 'insert', path: ['sessions'], index: 0, value: { id: 'n' } },
        { op: 'set', path: ['currentSessionId'], value: 'n' },
      ],
      (s) => [s.sessions[0]!.id, s.currentSessionId],
      ['n', 'n'],
    ],
  ])('%s', (_name, ops, read, expected) => {
    const before = base();
    const frozen = JSON.stringify(before);
    const after = applyOps(before, ops);
    expect(read(after)).toEqual(expected);
    expect(JSON.stringify(before)).toBe(frozen); // the old state is never changed in place
  });

  it('copies only along the path: everything else keeps its identity', () => {
    const before = base();
    const after = applyOps(before, [
      { op: 'append', path: ['sessions', 0, 'rounds', 0, 'responses', 0, 'content'], value: '!' },
    ]);
    expect(after.sessions).not.toBe(before.sessions);
    expect(after.sessions[0]).not.toBe(before.sessions[0]);
    expect(after.sessions[1]).toBe(before.sessions[1]);
    expect(after.sessions[0]!.rounds[0]!.responses[0]!.speedDots).toBe(
      before.sessions[0]!.rounds[0]!.responses[0]!.speedDots,
    );
  });

  it.each<[string, StoreOp]>([
    ['a path that names nothing', { op: 'append', path: ['sessions', 5, 'title'], value: 'x' }],
    ['append to a non-text', { op: 'append', path: ['sessions'], value: 'x' }],
    ['push to a non-list', { op: 'push', path: ['currentSessionId'], value: [1] }],
    ['set beyond the end of a list', { op: 'set', path: ['sessions', 2], value: {} }],
    ['insert beyond the end', { op: 'insert', path: ['sessions'], index: 3, value: {} }],
    ['remove beyond the end', { op: 'remove', path: ['sessions', 2] }],
    ['a member step on a list', { op: 'set', path: ['sessions', 'x'], value: 1 }],
  ])('refuses %s (the mirror then takes a fresh snapshot)', (_name, op) => {
    expect(() => applyOps(base(), [op])).toThrow(PatchMismatch);
  });
});
