import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';

import { useBoundValue } from './useBoundValue';

// A stored text whose calls the test answers by hand; `store` decides what the store keeps.
function harness(store: (typed: string) => string) {
  const answers: Array<() => void> = [];
  let setStored: (value: string) => void = () => {};
  function Field() {
    const [stored, set] = useState('');
    setStored = set;
    const [value, change] = useBoundValue(stored, (typed: string) => {
      return new Promise<void>((resolve) => {
        answers.push(() => {
          set(store(typed)); // the store event comes first, then the answer
          resolve();
        });
      });
    });
    return <input aria-label="field" value={value} onChange={(e) => change(e.target.value)} />;
  }
  render(<Field />);
  const input = screen.getByLabelText<HTMLInputElement>('field');
  return {
    input,
    answers,
    type: (text: string) => fireEvent.change(input, { target: { value: text } }),
    answerNext: async () => {
      await act(async () => answers.shift()!());
    },
    storeChangedElsewhere: (value: string) => act(() => setStored(value)),
  };
}

afterEach(cleanup);

describe('useBoundValue', () => {
  it('keeps every keystroke while earlier answers come back', async () => {
    const h = harness((typed) => typed);
    h.type('a');
    h.type('ab');
    h.type('abc');
    await h.answerNext(); // the store now holds "a"; two calls still on their way
    expect(h.input.value).toBe('abc');
    await h.answerNext();
    expect(h.input.value).toBe('abc');
    await h.answerNext();
    expect(h.input.value).toBe('abc');
  });

  it('shows the stored value once answered when the store changed what was typed', async () => {
    const h = harness((typed) => typed.slice(0, 3)); // a store that cuts to three characters
    h.type('abcdef');
    expect(h.input.value).toBe('abcdef');
    await h.answerNext();
    expect(h.input.value).toBe('abc');
  });

  it('follows changes made elsewhere while nothing is on its way', () => {
    const h = harness((typed) => typed);
    h.storeChangedElsewhere('from another window');
    expect(h.input.value).toBe('from another window');
  });
});
