import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { useRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { useFollowRound } from './useFollowRound';

// Frames run only when the test says so.
let frames = new Map<number, FrameRequestCallback>();
let nextFrame = 1;
function runFrame() {
  const due = [...frames.values()];
  frames = new Map();
  act(() => due.forEach((callback) => callback(0)));
}

beforeEach(() => {
  frames = new Map();
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => {
    frames.set(nextFrame, callback);
    return nextFrame++;
  });
  vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id));
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function List({ streaming, visible = true }: { streaming: string | null; visible?: boolean }) {
  const list = useRef<HTMLDivElement>(null);
  useFollowRound(list, streaming, visible);
  return (
    <div ref={list} data-testid="list">
      <div data-round-id="r1" />
      <div data-round-id="r2" />
    </div>
  );
}

// Lays the list out by hand: rounds at the given places (300 and 900 unless told) in a content
// 2000 pixels high.
function layOut(list: HTMLElement, firstTop: () => number = () => 300) {
  const place = (el: Element, top: () => number) =>
    Object.defineProperty(el, 'getBoundingClientRect', { value: () => ({ top: top() }) });
  Object.defineProperty(list, 'scrollHeight', { value: 2000 });
  place(list, () => 0);
  place(list.children[0]!, () => firstTop() - list.scrollTop);
  place(list.children[1]!, () => 900 - list.scrollTop);
}

function userScrolls(list: HTMLElement, to: number) {
  list.scrollTop = to;
  fireEvent.scroll(list);
}

describe('following the streaming round', () => {
  it('keeps its top 16 pixels below the list top until the reader scrolls away', () => {
    const { getByTestId, rerender } = render(<List streaming={null} />);
    const list = getByTestId('list');
    layOut(list);
    rerender(<List streaming="r1" />);
    runFrame();
    expect(list.scrollTop).toBe(284);

    // A small nudge is not leaving: the next frame puts the list back.
    userScrolls(list, 300);
    runFrame();
    expect(list.scrollTop).toBe(284);

    userScrolls(list, 200);
    runFrame();
    expect(list.scrollTop).toBe(200);

    // The next round follows afresh.
    rerender(<List streaming="r2" />);
    runFrame();
    expect(list.scrollTop).toBe(884);
  });

  it('places the round again when the layout changes, without measuring at every frame', () => {
    const resized: (() => void)[] = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(private readonly callback: () => void) {}
        observe() {
          resized.push(() => this.callback());
        }
        disconnect() {}
      },
    );
    const { getByTestId, rerender } = render(<List streaming={null} />);
    const list = getByTestId('list');
    let roundTop = 300;
    layOut(list, () => roundTop);
    rerender(<List streaming="r1" />);
    runFrame();
    expect(list.scrollTop).toBe(284);
    // Something above the round grew: the round's observer notices it, not a frame loop.
    roundTop = 500;
    runFrame();
    expect(list.scrollTop).toBe(284);
    act(() => resized.forEach((notify) => notify()));
    expect(list.scrollTop).toBe(484);
  });

  it('leaves a hidden page where it is, and places the round once the page is shown again', () => {
    const resized: (() => void)[] = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(private readonly callback: () => void) {}
        observe() {
          resized.push(() => this.callback());
        }
        disconnect() {}
      },
    );
    const { getByTestId, rerender } = render(<List streaming={null} />);
    const list = getByTestId('list');
    layOut(list);
    rerender(<List streaming="r1" visible={false} />);
    runFrame();
    act(() => resized.forEach((notify) => notify()));
    expect(list.scrollTop).toBe(0);
    // Shown again, the page is laid out and its sizes reported.
    rerender(<List streaming="r1" />);
    act(() => resized.forEach((notify) => notify()));
    expect(list.scrollTop).toBe(284);
  });

  it('goes to the bottom once the round ends', () => {
    const { getByTestId, rerender } = render(<List streaming={null} />);
    const list = getByTestId('list');
    layOut(list);
    rerender(<List streaming="r1" />);
    runFrame();
    rerender(<List streaming={null} />);
    runFrame();
    expect(list.scrollTop).toBe(2000);
  });
});
