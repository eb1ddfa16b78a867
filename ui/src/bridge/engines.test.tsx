import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { installFakeHost } from '../test/fakeHost';
import { type EngineDefinition, useEngineState } from './engines';

// An engine whose state is the log of the events folded into it, each as "run:data"; its state
// call answers {"log": [...]}. A fresh definition per test is a fresh mirror.
function loggingEngine(engine = 'chat'): EngineDefinition<string[], string> {
  return {
    engine,
    stateCall: 'chat.state',
    initial: ['initial'],
    read: (answer) => (answer as { log: string[] }).log,
    reduce: (log, { run, data }) => [...log, `${run}:${data}`],
  };
}

// State call answers that the test gives (or refuses) by hand, in the order they were asked.
function heldAnswers() {
  const waiting: Array<{ resolve(value: unknown): void; reject(reason: unknown): void }> = [];
  const host = installFakeHost(
    ({ call }) =>
      new Promise((resolve, reject) => {
        expect(call).toBe('chat.state');
        waiting.push({ resolve, reject });
      }),
  );
  const settle = async (run: (answer: (typeof waiting)[number]) => void) => {
    await act(async () => run(waiting.shift()!));
  };
  return {
    host,
    asked: () => host.argsOf('chat.state').length,
    answer: (log: string[]) => settle((a) => a.resolve({ log })),
    refuse: (text: string) => settle((a) => a.reject(new Error(text))),
  };
}

const engineEvent = (engine: string, run: string, data: unknown) => ({
  type: 'engine',
  engine,
  run,
  data,
});

function push(events: unknown) {
  act(() => window.__kivotraEvent?.(events));
}

let removeHost: (() => void) | undefined;

afterEach(() => {
  cleanup();
  removeHost?.();
  removeHost = undefined;
});

function renderEngine(definition: EngineDefinition<string[], string>) {
  const answers = heldAnswers();
  removeHost = answers.host.remove;
  function View() {
    return <p>{useEngineState(definition).join(' ')}</p>;
  }
  const view = render(<View />);
  const shown = () => view.container.querySelector('p')!.textContent;
  return { ...answers, ...view, View, shown };
}

describe('engine mirror', () => {
  it('starts from the state call and folds the events of its engine, in order', async () => {
    const e = renderEngine(loggingEngine());
    expect(e.shown()).toBe('initial');
    expect(e.asked()).toBe(1);
    await e.answer(['a']);
    expect(e.shown()).toBe('a');

    push(engineEvent('chat', 'r1', 'started'));
    // Other engines and other kinds of event are not this engine's news.
    push(engineEvent('workflow', 'w1', 'running'));
    push({ type: 'store', store: 'sessions', seq: 1, ops: [] });
    push({ type: 'engine', run: 'r1', data: 'no engine named' });
    push(engineEvent('chat', 'r1', 'ended'));
    expect(e.shown()).toBe('a r1:started r1:ended');
  });

  it('takes the events of one host turn, given as one array, in their order', async () => {
    const e = renderEngine(loggingEngine());
    await e.answer([]);
    push([
      engineEvent('chat', 'r1', 'ended'),
      { type: 'store', store: 'sessions', seq: 2, ops: [] },
      engineEvent('coach', 'c1', 'progress'),
      engineEvent('chat', 'r2', 'started'),
    ]);
    expect(e.shown()).toBe('r1:ended r2:started');
  });

  it.each([
    ['an answer', async (e: Engine) => e.answer(['answered']), 'answered'],
    ['a failure', async (e: Engine) => e.refuse('Call chat.state not found'), 'initial'],
    [
      'an answer, a lost connection and a failure',
      async (e: Engine) => {
        await e.answer(['answered']);
        push({ type: 'connection', state: 'lost' });
        await e.refuse('与主程序的连接已断开');
      },
      'initial',
    ],
    [
      'an event, then the answer (the event is the newer news)',
      async (e: Engine) => {
        push(engineEvent('chat', 'r1', 'started'));
        await e.answer(['stale']);
      },
      'initial r1:started',
    ],
    [
      'an event, then a failure',
      async (e: Engine) => {
        push(engineEvent('chat', 'r1', 'started'));
        await e.refuse('断开');
      },
      'initial r1:started',
    ],
    [
      'an answer, then an event',
      async (e: Engine) => {
        await e.answer(['answered']);
        push(engineEvent('chat', 'r1', 'ended'));
      },
      'answered r1:ended',
    ],
  ])('after %s shows the right state', async (_, happen, shown) => {
    const e = renderEngine(loggingEngine());
    await happen(e);
    expect(e.shown()).toBe(shown);
  });

  it('asks again when the connection was lost, and heeds only the newest question', async () => {
    const e = renderEngine(loggingEngine());
    await e.answer(['a']);
    push({ type: 'connection', state: 'lost' });
    expect(e.asked()).toBe(2);
    // Lost again before the answer: only the third question's answer counts.
    push({ type: 'connection', state: 'lost' });
    expect(e.asked()).toBe(3);
    await e.answer(['old']);
    expect(e.shown()).toBe('a');
    await e.answer(['now']);
    expect(e.shown()).toBe('now');

    // An event heard while asking again beats that answer too.
    push({ type: 'connection', state: 'lost' });
    push(engineEvent('chat', 'r3', 'started'));
    await e.answer(['before r3']);
    expect(e.shown()).toBe('now r3:started');
  });

  it('shares one mirror between the views of an engine while any is drawn', async () => {
    const definition = loggingEngine();
    const e = renderEngine(definition);
    const second = render(<e.View />);
    expect(e.asked()).toBe(1);
    await e.answer(['a']);
    expect(second.container.textContent).toBe('a');

    e.unmount();
    second.unmount();
    push(engineEvent('chat', 'r1', 'unheard'));
    // Drawn again: the engine is asked anew, and what it did meanwhile is not assumed.
    const again = render(<e.View />);
    expect(again.container.textContent).toBe('initial');
    expect(e.asked()).toBe(2);
    await e.answer(['b']);
    expect(again.container.textContent).toBe('b');
  });
});

type Engine = ReturnType<typeof renderEngine>;
