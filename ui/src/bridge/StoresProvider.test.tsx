import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import type { StoresSource } from './mirror';
import type { StoresState } from './records';
import { StoresProvider, useStore } from './StoresProvider';
import { storesState } from '../test/storesFixture';

afterEach(cleanup);

// A source the test changes by hand.
function handSource(initial: StoresState) {
  let state = initial;
  const listeners = new Set<() => void>();
  const source: StoresSource = {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  const change = (next: Partial<StoresState>) =>
    act(() => {
      state = { ...state, ...next };
      listeners.forEach((l) => l());
    });
  return { source, change, state: () => state };
}

describe('useStore', () => {
  it('redraws a view only when the store it reads changes', () => {
    const h = handSource(storesState());
    const draws: string[] = [];
    function Theme() {
      draws.push(useStore('config').settings.theme);
      return null;
    }
    render(
      <StoresProvider source={h.source}>
        <Theme />
      </StoresProvider>,
    );
    expect(draws).toEqual(['dark']);

    // A streaming answer changes the sessions store many times a second.
    h.change({ sessions: { sessions: [], currentSessionId: 'x', currentSession: null } });
    h.change({ sessions: { sessions: [], currentSessionId: 'y', currentSession: null } });
    expect(draws).toEqual(['dark']);

    h.change({
      config: { ...h.state().config, settings: { ...h.state().config.settings, theme: 'light' } },
    });
    expect(draws).toEqual(['dark', 'light']);
  });
});
