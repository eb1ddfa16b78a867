import { describe, expect, it } from 'vitest';

import { RunStates } from './runStates';

describe('run states of the canvas nodes', () => {
  it('wakes the views of the changed node only, and every node with a state on clear', () => {
    const states = new RunStates();
    const woken: string[] = [];
    const stop = ['a', 'b', 'c'].map((id) => states.subscribe(id, () => woken.push(id)));

    states.set('a', { status: 'running' });
    states.set('b', { status: 'success', duration: 3 });
    expect(woken).toEqual(['a', 'b']);
    expect(states.get('a')).toEqual({ status: 'running' });

    woken.length = 0;
    states.set('c', undefined); // had none: nothing to tell
    states.clear();
    expect(woken.sort()).toEqual(['a', 'b']);
    expect(states.get('b')).toBeUndefined();

    woken.length = 0;
    stop.forEach((unsubscribe) => unsubscribe());
    states.set('a', { status: 'error', error: 'x' });
    expect(woken).toEqual([]);
  });
});
