import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { REDRAWS_PER_FRAME, useRedrawTurns } from './redrawTurns';

let frames: FrameRequestCallback[] = [];
function runFrame() {
  const due = frames;
  frames = [];
  act(() => due.forEach((run) => run(0)));
}

beforeEach(() => {
  frames = [];
  vi.stubGlobal('requestAnimationFrame', (run: FrameRequestCallback) => frames.push(run));
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function Answer({ text, streaming }: { text: string; streaming: boolean }) {
  return <p>{useRedrawTurns(text, streaming)}</p>;
}

function Answers({ texts, streaming }: { texts: string[]; streaming: boolean }) {
  return (
    <>
      {texts.map((text, index) => (
        <Answer key={index} text={text} streaming={streaming} />
      ))}
    </>
  );
}

describe('redraw turns', () => {
  it('redraws a few streaming answers per frame, each in turn, and a settled one at once', () => {
    expect(REDRAWS_PER_FRAME).toBe(1);
    const { container, rerender } = render(<Answers texts={['a', 'b', 'c']} streaming />);
    const shown = () => [...container.querySelectorAll('p')].map((p) => p.textContent);
    expect(shown()).toEqual(['a', 'b', 'c']);

    rerender(<Answers texts={['a1', 'b1', 'c1']} streaming />);
    // More pieces while waiting: the answer waits once and then shows the newest text.
    rerender(<Answers texts={['a12', 'b12', 'c12']} streaming />);
    expect(shown()).toEqual(['a', 'b', 'c']);
    runFrame();
    expect(shown()).toEqual(['a12', 'b', 'c']);
    rerender(<Answers texts={['a123', 'b12', 'c12']} streaming />);
    runFrame();
    expect(shown()).toEqual(['a12', 'b12', 'c']);
    runFrame();
    expect(shown()).toEqual(['a12', 'b12', 'c12']);
    // The first answer's new text waited behind the others.
    runFrame();
    expect(shown()).toEqual(['a123', 'b12', 'c12']);

    rerender(<Answers texts={['a1234', 'b12', 'c123']} streaming={false} />);
    expect(shown()).toEqual(['a1234', 'b12', 'c123']);

    // A retry starts from nothing: the old answer never shows again while the new one waits.
    rerender(<Answers texts={['', '', '']} streaming={false} />);
    rerender(<Answers texts={['x', 'y', 'z']} streaming />);
    expect(shown()).toEqual(['', '', '']);
    runFrame();
    expect(shown()).toEqual(['x', '', '']);
  });

  it('forgets the turn of an answer that goes away', () => {
    const { rerender } = render(<Answers texts={['a', 'b']} streaming />);
    rerender(<Answers texts={['a1', 'b1']} streaming />);
    rerender(<Answers texts={[]} streaming />);
    expect(() => runFrame()).not.toThrow();
  });
});
