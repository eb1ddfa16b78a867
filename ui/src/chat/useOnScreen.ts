// Whether an element lies in, or near, the visible part of the rounds list. While many answers
// stream, every card changes every display frame; the cards nobody can see need not be drawn
// again until they come near the view.

import { createContext, useContext, useEffect, useState, type RefObject } from 'react';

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
