import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { StrictMode, useRef, type ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { ModelResponse } from '../bridge/records';
import { modelConfig, modelResponse } from '../test/storesFixture';
import { fakeResizeObservers } from '../test/resizeObservers';
import { RoundView } from './RoundView';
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
  vi.restoreAllMocks();
});

function List({
  streaming,
  visible = true,
  session = 's1',
}: {
  streaming: string | null;
  visible?: boolean;
  session?: string;
}) {
  const list = useRef<HTMLDivElement>(null);
  useFollowRound(list, streaming, visible, session);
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

// The page opened on a list 700 pixels high, put at its end before what it holds was laid out;
// then laid out, its content `height` pixels high, and the sizes reported. The list scrolls as
// far as its content lets it. In strict mode React brings the views back at once, as a
// development build does.
function openedList(height: number, strict = false) {
  const resized = fakeResizeObservers();
  const drawn = (list: ReactElement) => (strict ? <StrictMode>{list}</StrictMode> : list);
  const view = render(drawn(<List streaming={null} />));
  const list = view.getByTestId('list');
  let top = 0;
  const end = () => Math.max(0, height - 700);
  Object.defineProperties(list, {
    scrollHeight: { get: () => height },
    clientHeight: { value: 700 },
    scrollTop: {
      get: () => top,
      set: (to: number) => (top = Math.min(Math.max(0, to), end())),
    },
  });
  resized();
  return {
    list,
    rerender: (list: ReactElement) => view.rerender(drawn(list)),
    // What the list holds settles to a new height, as the browser reports it.
    settle: (to: number) => {
      height = to;
      // Shorter content takes the list up to its new end, which the list hears as a scroll.
      if (top > end()) userScrolls(list, end());
      resized();
      return list.scrollTop;
    },
  };
}

type Opened = ReturnType<typeof openedList>;

describe('opening at the end', () => {
  it.each([
    ['', false],
    [' (strict mode)', true],
  ])('stays at its end while the heights of what it opened on settle%s', (_, strict) => {
    // Grids get their canvases and fonts arrive after the list was first put at its end.
    const { list, settle } = openedList(1500, strict);
    expect(list.scrollTop).toBe(800);
    expect(settle(2300)).toBe(1600);
    // Shorter content moves the list to its new end: it is kept there all the same.
    expect(settle(1800)).toBe(1100);
    expect(settle(2500)).toBe(1800);
  });

  it.each([
    ['the reader scrolls up', ({ list }: Opened) => userScrolls(list, 400), 400],
    ['the reader turns the wheel', ({ list }: Opened) => fireEvent.wheel(list), 800],
    ['the reader presses in the list', ({ list }: Opened) => fireEvent.pointerDown(list), 800],
    ['the reader touches the list', ({ list }: Opened) => fireEvent.touchStart(list), 800],
    [
      'a key is pressed in the list',
      ({ list }: Opened) => fireEvent.keyDown(list, { key: 'PageUp' }),
      800,
    ],
    [
      'another session is shown',
      ({ rerender }: Opened) => rerender(<List streaming={null} session="s2" />),
      800,
    ],
  ] as const)('stops keeping it there once %s', (_, takeOver, top) => {
    const view = openedList(1500);
    takeOver(view);
    expect(view.settle(2300)).toBe(top);
  });

  it('does not move a hidden page, and takes it to its end when it is shown again', () => {
    const { rerender, settle } = openedList(1500);
    rerender(<List streaming={null} visible={false} />);
    expect(settle(2300)).toBe(800);
    rerender(<List streaming={null} />);
    expect(settle(2300)).toBe(1600);
  });

  it('keeps it there while the streaming round is not drawn, then follows the round', () => {
    const { list, rerender, settle } = openedList(1500);
    // A round of a session that is not shown.
    rerender(<List streaming="elsewhere" />);
    runFrame();
    expect(settle(2300)).toBe(1600);
    rerender(<List streaming="r1" />);
    Object.defineProperty(list.children[0]!, 'getBoundingClientRect', {
      value: () => ({ top: 300 - list.scrollTop }),
    });
    Object.defineProperty(list, 'getBoundingClientRect', { value: () => ({ top: 0 }) });
    runFrame();
    expect(list.scrollTop).toBe(284);
    expect(settle(2600)).toBe(284);
  });
});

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
    const resized = fakeResizeObservers();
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
    resized();
    expect(list.scrollTop).toBe(484);
  });

  it('leaves a hidden page where it is, and places the round once the page is shown again', () => {
    const resized = fakeResizeObservers();
    const { getByTestId, rerender } = render(<List streaming={null} />);
    const list = getByTestId('list');
    layOut(list);
    rerender(<List streaming="r1" visible={false} />);
    runFrame();
    resized();
    expect(list.scrollTop).toBe(0);
    // Shown again, the page is laid out and its sizes reported.
    rerender(<List streaming="r1" />);
    resized();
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

// A round of answers in a list that shows 700 pixels of its 2000: the round's top at 300 and
// each answer's text box ending where the test says (in the list's content), with the answer
// still coming ("live") or not ("settled").
function AnswersList({ streaming, boxes }: { streaming: string; boxes: [string, number][] }) {
  const list = useRef<HTMLDivElement>(null);
  useFollowRound(list, streaming, true);
  return (
    <div ref={list} data-testid="list">
      <div data-round-id="r1">
        {boxes.map(([state], index) => (
          <div key={index} data-answer-box={state} />
        ))}
      </div>
    </div>
  );
}

// Sizes as the browser reports them, and their changes told as the resize observer does.
function measuredAnswers(boxes: [string, number][]) {
  const resized = fakeResizeObservers();
  const view = render(<AnswersList streaming="r1" boxes={boxes} />);
  const list = view.getByTestId('list');
  const bottoms = boxes.map(([, bottom]) => bottom);
  Object.defineProperties(list, {
    scrollHeight: { value: 2000 },
    clientHeight: { value: 700 },
    getBoundingClientRect: { value: () => ({ top: 0 }) },
  });
  Object.defineProperty(list.firstElementChild, 'getBoundingClientRect', {
    value: () => ({ top: 300 - list.scrollTop }),
  });
  [...list.querySelectorAll('[data-answer-box]')].forEach((box, index) =>
    Object.defineProperty(box, 'getBoundingClientRect', {
      value: () => ({ bottom: bottoms[index]! - list.scrollTop }),
    }),
  );
  runFrame();
  return {
    list,
    // The answers' boxes end lower: the round has grown.
    grow: (...to: number[]) => {
      to.forEach((bottom, index) => (bottoms[index] = bottom));
      resized();
      return list.scrollTop;
    },
  };
}

describe('following the newest text of the streaming round', () => {
  // The newest text's bottom sits 48 pixels above the list's visible bottom (700 high) once it
  // would otherwise fall below it; the round's top 16 pixels below the list's top before that.
  it.each([
    ['short answers: the round top', [['live', 800]], 284],
    ['a long answer: its newest text', [['live', 1500]], 848],
    [
      'the lowest box of the answers still coming',
      [
        ['live', 1200],
        ['live', 1500],
        ['settled', 1900],
      ],
      848,
    ],
    [
      'every answer settled, the round not yet ended: the lowest box',
      [
        ['settled', 1200],
        ['settled', 1500],
      ],
      848,
    ],
  ] as [string, [string, number][], number][])('keeps in view %s', (_, boxes, top) => {
    expect(measuredAnswers(boxes).list.scrollTop).toBe(top);
  });

  it('goes along as the text grows, and lets a reader who scrolled up read', () => {
    const { list, grow } = measuredAnswers([['live', 1500]]);
    expect(grow(1600)).toBe(948);
    userScrolls(list, 500);
    expect(grow(1650)).toBe(500);
    // Down again, but not near the end (1300): still reading.
    userScrolls(list, 1200);
    expect(grow(1700)).toBe(1200);
  });

  it('catches a reader who scrolls back down to within 60 pixels of the end', () => {
    const { list, grow } = measuredAnswers([['live', 1900]]);
    expect(list.scrollTop).toBe(1248);
    userScrolls(list, 400);
    expect(grow(1920)).toBe(400);
    // The list ends at 1300 (2000 high, 700 shown).
    userScrolls(list, 1241);
    runFrame();
    expect(list.scrollTop).toBe(1268);
    expect(grow(1952)).toBe(1300);
  });
});

describe('following the answer cards of the streaming round', () => {
  const answer = (llmId: string, status: ModelResponse['status']): ModelResponse =>
    modelResponse({ llmId, content: 'text', status });

  function Rounds({ responses }: { responses: ModelResponse[] }) {
    const list = useRef<HTMLDivElement>(null);
    useFollowRound(list, 'r1', true);
    const configs = new Map(
      responses.map(({ llmId }) => [llmId, modelConfig({ id: llmId, name: llmId })]),
    );
    return (
      <div ref={list} data-testid="list">
        <RoundView
          round={{ id: 'r1', userMessage: 'q', timestamp: 0, responses }}
          configs={configs}
          dotSize={8}
        />
      </div>
    );
  }

  // The text boxes of the cards end at the given places in the list's content.
  it.each([
    ['the streaming answer, not a taller finished one', 'streaming', 848],
    ['the answer still waiting for its first text', 'pending', 848],
    ['the lowest answer once none is coming', 'done', 1248],
  ] as const)('follows %s', (_, status, top) => {
    const bottoms: Record<string, number> = { coming: 1500, finished: 1900 };
    const { getByTestId } = render(
      <Rounds responses={[answer('coming', status), answer('finished', 'done')]} />,
    );
    const list = getByTestId('list');
    Object.defineProperties(list, {
      scrollHeight: { value: 2000 },
      clientHeight: { value: 700 },
    });
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (
      this: Element,
    ) {
      const card = this.closest('article')?.getAttribute('aria-label');
      if (card && this.classList.contains('response-content')) {
        return new DOMRect(0, 0, 300, bottoms[card]! - list.scrollTop);
      }
      if (this.hasAttribute('data-round-id')) return new DOMRect(0, 300 - list.scrollTop, 900, 0);
      return new DOMRect(0, 0, 900, 700);
    });
    runFrame();
    expect(list.scrollTop).toBe(top);
  });
});
