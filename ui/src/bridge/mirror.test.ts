import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { HostEvent } from './client';
import { type MirrorHost, type NotifyScheduler, StoresMirror, immediately } from './mirror';
import type { ChatSession, StoresState } from './records';
import { chats, storesState } from '../test/storesFixture';

// A host whose snapshot answers the test releases by hand, and whose events the test sends.
function scriptedHost() {
  const listeners = new Set<(event: HostEvent) => void>();
  const snapshots: Array<{ resolve(value: unknown): void; reject(text: string): void }> = [];
  const host: MirrorHost = {
    call: vi.fn(
      (name: string) =>
        new Promise((resolve, reject) => {
          expect(name).toBe('stores.snapshot');
          snapshots.push({ resolve, reject });
        }),
    ) as MirrorHost['call'],
    onEvent(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return {
    host,
    snapshots,
    emit: (event: object) => listeners.forEach((l) => l(event as HostEvent)),
    answerSnapshot: async (seq: number, stores: StoresState) => {
      snapshots.shift()!.resolve({ seq, stores });
      await Promise.resolve();
      await Promise.resolve();
    },
    listenerCount: () => listeners.size,
  };
}

const titleEvent = (seq: number, title: string) => ({
  type: 'store',
  store: 'sessions',
  seq,
  ops: [{ op: 'set', path: ['sessions', 0, 'title'], value: title }],
});

const oneSession = () =>
  storesState({
    sessions: chats([{ id: 's', title: '新对话', createdAt: 1, updatedAt: 1, rounds: [] }], 's'),
  });

const titleOf = (mirror: StoresMirror) => mirror.getState()?.sessions.sessions[0]?.title;

describe('store mirror', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('starts from the snapshot and applies events in order', async () => {
    const h = scriptedHost();
    const mirror = new StoresMirror(h.host, immediately);
    const heard = vi.fn();
    mirror.subscribe(heard);
    mirror.start();
    expect(mirror.getState()).toBeUndefined();

    await h.answerSnapshot(4, oneSession());
    expect(titleOf(mirror)).toBe('新对话');
    h.emit(titleEvent(5, 'eins'));
    h.emit(titleEvent(6, 'zwei'));
    expect(titleOf(mirror)).toBe('zwei');
    expect(mirror.getSeq()).toBe(6);
    expect(heard).toHaveBeenCalledTimes(3);
    // Another store's fields keep their identity.
    const config = mirror.getState()!.config;
    h.emit(titleEvent(7, 'drei'));
    expect(mirror.getState()!.config).toBe(config);
  });

  it('keeps events that arrive while the snapshot is on its way, and drops those already in it', async () => {
    const h = scriptedHost();
    const mirror = new StoresMirror(h.host, immediately);
    mirror.start();
    h.emit(titleEvent(4, 'already in the snapshot'));
    h.emit(titleEvent(5, 'after the snapshot'));
    await h.answerSnapshot(4, oneSession());
    expect(titleOf(mirror)).toBe('after the snapshot');
    expect(mirror.getSeq()).toBe(5);
    expect(h.snapshots).toHaveLength(0);
  });

  it.each([
    ['a gap in the numbers', titleEvent(6, 'x')],
    [
      'an operation that does not fit',
      {
        type: 'store',
        store: 'sessions',
        seq: 5,
        ops: [{ op: 'append', path: ['sessions', 3, 'title'], value: 'x' }],
      },
    ],
    ['a lost connection', { type: 'connection', state: 'lost' }],
  ])('takes a fresh snapshot after %s', async (_name, event) => {
    const h = scriptedHost();
    const mirror = new StoresMirror(h.host, immediately);
    mirror.start();
    await h.answerSnapshot(4, oneSession());
    h.emit(event);
    expect(h.snapshots).toHaveLength(1);
    expect(titleOf(mirror)).toBe('新对话'); // nothing half-applied meanwhile

    const fresh = oneSession();
    fresh.sessions.sessions[0]!.title = 'fresh';
    await h.answerSnapshot(9, fresh);
    expect(titleOf(mirror)).toBe('fresh');
    h.emit(titleEvent(10, 'next'));
    expect(titleOf(mirror)).toBe('next');
  });

  it('reads the compact speed dots of a snapshot as dot objects and applies later dots to them', async () => {
    const h = scriptedHost();
    const mirror = new StoresMirror(h.host, immediately);
    mirror.start();
    const response = (speedDots: unknown) => ({
      llmId: 'm',
      content: '',
      status: 'done',
      speedDots,
    });
    const chat = (id: string) => ({
      id,
      title: 't',
      createdAt: 1,
      updatedAt: 1,
      rounds: [
        {
          id: 'r',
          userMessage: 'q',
          timestamp: 1,
          responses: [
            response({ palette: ['#10b981', '#ef4444'], dots: [0, 97, 1, null, 0, 85] }),
            response([{ color: '#f59e0b', tps: 30, note: 'own member' }]),
            response({ palette: [], dots: [] }),
          ],
        },
      ],
    });
    const stores = storesState({
      sessions: chats([chat('s') as unknown as ChatSession], 's'),
    } as unknown as Partial<StoresState>);
    await h.answerSnapshot(0, stores);
    const dots = () =>
      mirror.getState()!.sessions.currentSession!.rounds[0]!.responses.map((r) => r.speedDots);
    expect(dots()).toEqual([
      [{ color: '#10b981', tps: 97 }, { color: '#ef4444' }, { color: '#10b981', tps: 85 }],
      [{ color: '#f59e0b', tps: 30, note: 'own member' }],
      [],
    ]);
    const path = ['currentSession', 'rounds', 0, 'responses', 0, 'speedDots'];
    h.emit({
      type: 'store',
      store: 'sessions',
      seq: 1,
      ops: [{ op: 'push', path, value: [{ color: '#ef4444', tps: 20 }] }],
    });
    expect(dots()[0]).toHaveLength(4);
    expect(dots()[0]![3]).toEqual({ color: '#ef4444', tps: 20 });
  });

  it('reads the compact dots of a chat that becomes current', async () => {
    const h = scriptedHost();
    const mirror = new StoresMirror(h.host, immediately);
    mirror.start();
    await h.answerSnapshot(0, oneSession());
    const opened = {
      id: 't',
      title: '另一个',
      createdAt: 2,
      updatedAt: 2,
      rounds: [
        {
          id: 'r',
          userMessage: 'q',
          timestamp: 2,
          responses: [{ llmId: 'm', speedDots: { palette: ['#10b981'], dots: [0, 50] } }],
        },
      ],
    };
    h.emit({
      type: 'store',
      store: 'sessions',
      seq: 1,
      ops: [
        { op: 'set', path: ['currentSessionId'], value: 't' },
        { op: 'set', path: ['currentSession'], value: opened },
      ],
    });
    const current = mirror.getState()!.sessions.currentSession!;
    expect(current.id).toBe('t');
    expect(current.rounds[0]!.responses[0]!.speedDots).toEqual([{ color: '#10b981', tps: 50 }]);
  });

  it('replaces a store whole on a reset event', async () => {
    const h = scriptedHost();
    const mirror = new StoresMirror(h.host, immediately);
    mirror.start();
    await h.answerSnapshot(0, oneSession());
    h.emit({
      type: 'store',
      store: 'sessions',
      seq: 1,
      reset: true,
      state: { sessions: [], currentSessionId: null, currentSession: null },
    });
    expect(mirror.getState()!.sessions).toEqual({
      sessions: [],
      currentSessionId: null,
      currentSession: null,
    });
  });

  it('shows why the host is unreachable and asks again', async () => {
    const h = scriptedHost();
    const mirror = new StoresMirror(h.host, immediately);
    mirror.start();
    h.snapshots.shift()!.reject('与主程序的连接已断开');
    await Promise.resolve();
    await Promise.resolve();
    expect(mirror.getError()).toBe('与主程序的连接已断开');
    expect(h.snapshots).toHaveLength(0);

    vi.advanceTimersByTime(1000);
    expect(h.snapshots).toHaveLength(1);
    await h.answerSnapshot(0, oneSession());
    expect(mirror.getError()).toBeUndefined();
    expect(titleOf(mirror)).toBe('新对话');
  });

  it('stops listening when stopped', async () => {
    const h = scriptedHost();
    const mirror = new StoresMirror(h.host, immediately);
    mirror.start();
    expect(h.listenerCount()).toBe(1);
    mirror.stop();
    expect(h.listenerCount()).toBe(0);
    await h.answerSnapshot(0, oneSession());
    expect(mirror.getState()).toBeUndefined();
  });

  it('tells its views once for all the events of one frame, and never after it stopped', async () => {
    const h = scriptedHost();
    const due: Array<() => void> = [];
    const perFrame: NotifyScheduler = (tell) => due.push(tell);
    const mirror = new StoresMirror(h.host, perFrame);
    const heard = vi.fn(() => titleOf(mirror));
    mirror.subscribe(heard);
    mirror.start();
    await h.answerSnapshot(4, oneSession());
    h.emit(titleEvent(5, 'eins'));
    h.emit(titleEvent(6, 'zwei'));
    // The state is current at once; only the telling waits.
    expect(titleOf(mirror)).toBe('zwei');
    expect(heard).not.toHaveBeenCalled();
    expect(due).toHaveLength(1);
    due.shift()!();
    expect(heard).toHaveBeenCalledTimes(1);
    expect(heard).toHaveLastReturnedWith('zwei');

    h.emit(titleEvent(7, 'drei'));
    mirror.stop();
    due.shift()!();
    expect(heard).toHaveBeenCalledTimes(1);
  });
});
