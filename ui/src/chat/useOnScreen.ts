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
    const root = list?.current ?? null;
    if (inView(element, root) !== false) {
      setNear(true);
      return;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        if (!entries.some((entry) => entry.isIntersecting)) return;
        observer.disconnect();
        startTransition(() => setNear(true));
      },
      { root, rootMargin: `${NEAR} 0px` },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [near, ref, list]);
  return near;
}
