// Whether an element lies in, or near, the visible part of the rounds list. While many answers
// stream, every card changes every display frame; the cards nobody can see need not be drawn
// again until they come near the view.

import {
  createContext,
  startTransition,
  useContext,
  useEffect,
  useLayoutEffect,
  useState,
  type RefObject,
} from 'react';

// The rounds list that scrolls the cards (null outside it: the window is the view then).
export const RoundsListContext = createContext<RefObject<HTMLElement | null> | null>(null);

// How far beyond the visible part, in parts of the list's height, an element still counts as on
// screen: scrolling at a reader's pace reaches a card only after it has been drawn anew.
const NEAR = '50%';

export function useOnScreen(ref: RefObject<Element | null>): boolean {
  const list = useContext(RoundsListContext);
  // Until the first report (and where observing is impossible) everything counts as seen.
  const [onScreen, setOnScreen] = useState(true);
  useEffect(() => {
    const element = ref.current;
    if (!element || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver(
      (entries) => {
        const last = entries[entries.length - 1];
        if (last) setOnScreen(last.isIntersecting);
      },
      // A hidden page's list has no box: its cards count as out of sight.
      { root: list?.current ?? null, rootMargin: `${NEAR} 0px` },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref, list]);
  return onScreen;
}

// Whether the element shows in the list's visible part; undefined while neither has a box to
// measure.
function inView(element: Element, root: Element | null): boolean | undefined {
  const box = element.getBoundingClientRect();
  const view = root ? root.getBoundingClientRect() : new DOMRect(0, 0, 0, window.innerHeight);
  if (view.height === 0 && box.height === 0) return undefined;
  return box.bottom > view.top && box.top < view.bottom;
}

// The first measurements of the cards drawn together with the list itself, waiting for the list
// to be placed (see useListPlaced).
const waitingForList = new WeakMap<RefObject<HTMLElement | null>, Set<() => void>>();

// Runs `measure` once the list can be measured: at once when it already could, or else when the
// list says it has been placed. Returns what cancels it.
function whenListPlaced(list: RefObject<HTMLElement | null> | null, measure: () => void) {
  if (!list || list.current) {
    measure();
    return () => {};
  }
  let waiting = waitingForList.get(list);
  if (!waiting) waitingForList.set(list, (waiting = new Set()));
  waiting.add(measure);
  return () => waiting.delete(measure);
}

// Called by the view that owns the rounds list, in a layout effect after the one that gives the
// list its first scroll position. A list and its first cards are drawn in the same commit, in
// which React runs the cards' layout effects before their parents' and hands the list's element
// to its ref only after them: measured then, the cards would be measured against the window and
// with the list still at its top, and the cards at its end (those a long chat opens on) would
// count as far and wait for an intersection report, which comes only after the first frame has
// been drawn.
export function useListPlaced(list: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const waiting = waitingForList.get(list);
    if (!waiting || !list.current) return;
    waitingForList.delete(list);
    waiting.forEach((measure) => measure());
  });
}

// Whether the element has been in or near the visible part of the rounds list since it was
// first drawn: what is costly to draw (a long answer's Markdown) is drawn once it has. What is
// in view is measured before the first paint and drawn in full at once; what comes near later
// is drawn as a transition, which leaves the page free to answer between two answers. Where
// nothing can be measured, everything counts as seen.
export function useBeenNear(ref: RefObject<Element | null>): boolean {
  const list = useContext(RoundsListContext);
  const [near, setNear] = useState(() => typeof IntersectionObserver === 'undefined');
  useLayoutEffect(() => {
    const element = ref.current;
    if (near || !element) return;
    let observer: IntersectionObserver | undefined;
    const cancel = whenListPlaced(list, () => {
      const root = list?.current ?? null;
      if (inView(element, root) !== false) {
        setNear(true);
        return;
      }
      const watching = new IntersectionObserver(
        (entries) => {
          if (!entries.some((entry) => entry.isIntersecting)) return;
          watching.disconnect();
          startTransition(() => setNear(true));
        },
        { root, rootMargin: `${NEAR} 0px` },
      );
      watching.observe(element);
      observer = watching;
    });
    return () => {
      cancel();
      observer?.disconnect();
    };
  }, [near, ref, list]);
  return near;
}
