// Scrolling of the rounds list: it starts at its bottom (and stays there while what it opened on
// settles), keeps the newest text of the streaming round in view while the reader lets it, and
// goes to the bottom when the round ends.

import { useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from 'react';

// Gap kept above the streaming round's top.
const ROUND_MARGIN = 16;
// Room kept under the newest text: the end of its card and the list's bottom padding (41
// pixels together) show beneath it, so while a round's last answers grow the list stays at its
// very end, where a reader who scrolls down lands too.
const TEXT_MARGIN = 48;
// A scroll landing further than this from where the list was put is the reader's own.
const AWAY = 20;
// A reader who scrolls back down to within this of the list's end follows again, as an answer's
// own text box takes back a reader near its end.
const CATCH = 60;

// What a response card marks its text box with: "live" while its answer is still coming,
// "settled" after.
const ANSWER_BOX = 'data-answer-box';

// The lowest bottom edge, in the viewport, of the round's answers that are still coming (each
// box keeps its own end in view, so that is where the newest text is); of all its answers once
// none is coming, so the list does not leap up while the round waits for its end; null when the
// round shows no text box at all.
function newestTextBottom(round: HTMLElement): number | null {
  let boxes = round.querySelectorAll(`[${ANSWER_BOX}="live"]`);
  if (boxes.length === 0) boxes = round.querySelectorAll(`[${ANSWER_BOX}]`);
  let bottom: number | null = null;
  for (const box of boxes) {
    const edge = box.getBoundingClientRect().bottom;
    if (bottom === null || edge > bottom) bottom = edge;
  }
  return bottom;
}

// What the reader does in the list that takes it over from the program.
const READER_INPUT = ['wheel', 'pointerdown', 'touchstart', 'keydown'] as const;

// Keeps the list at its end whenever what it holds changes size, and tells when the reader
// scrolls or acts in it; returns what stops it. The heights of what a chat opens on settle only
// after the list has been put at its end: the speed grids get their canvases once their width is
// measured (in the same drawing, but after the list was placed), fonts arrive, answers drawn near
// the view take the place of their stand-ins. Chromium's scroll anchoring keeps the view on what
// it showed; WebKit has none, so there the list stayed where it was put while all this grew above
// it, and opened a round or more above its end, on cards that had been judged far and were left
// undrawn. The sizes are read in the resize observer's turn, after layout and before paint, so
// the first frame painted shows the end, and nothing is measured in frames where nothing changed.
function keepAtEnd(el: HTMLElement, shown: RefObject<boolean>, takenOver: () => void): () => void {
  if (typeof ResizeObserver === 'undefined') return () => {};
  let put = el.scrollTop;
  const toEnd = () => {
    // A hidden page has no layout; showing it again reports its sizes.
    if (!shown.current) return;
    el.scrollTop = el.scrollHeight;
    put = el.scrollTop;
  };
  // Where the list was put, or at its end (shrinking content moves the list there itself): not
  // the reader's doing.
  const onScroll = () => {
    if (!shown.current) return;
    const top = el.scrollTop;
    if (Math.abs(top - put) <= 1) return;
    if (el.scrollHeight - (top + el.clientHeight) <= 1) {
      put = top;
      return;
    }
    takenOver();
  };
  const sizes = new ResizeObserver(toEnd);
  // The list's own box and what it holds (its scroll height is theirs).
  sizes.observe(el);
  for (const child of el.children) sizes.observe(child);
  el.addEventListener('scroll', onScroll, { passive: true });
  READER_INPUT.forEach((type) => el.addEventListener(type, takenOver, { passive: true }));
  return () => {
    sizes.disconnect();
    el.removeEventListener('scroll', onScroll);
    READER_INPUT.forEach((type) => el.removeEventListener(type, takenOver));
  };
}

export function useFollowRound(
  listRef: RefObject<HTMLElement | null>,
  streamingRoundId: string | null,
  visible: boolean,
  // The session the list shows: showing another one does not move the list.
  session: string | null = null,
) {
  const placed = useRef<number | null>(null);
  const away = useRef(false);
  const shownOnce = useRef(false);
  const previousRound = useRef<string | null>(null);
  // Whether the page is shown, for the observers' callbacks; handed over as each drawing is
  // committed, before the sizes that showing the page changes are reported.
  const shown = useRef(visible);
  useLayoutEffect(() => {
    shown.current = visible;
  }, [visible]);

  // The first time the page is shown it opens at the latest round, and is kept there until the
  // reader takes the list over, another session is shown or the streaming round is followed.
  const keeping = useRef(false);
  const stopKeeping = useRef<(() => void) | null>(null);
  const release = useCallback(() => {
    keeping.current = false;
    stopKeeping.current?.();
    stopKeeping.current = null;
  }, []);
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!visible || shownOnce.current || !el) return;
    shownOnce.current = true;
    el.scrollTop = el.scrollHeight;
    keeping.current = true;
    stopKeeping.current = keepAtEnd(el, shown, release);
  }, [listRef, visible, release]);
  // Stopped while the list is gone; taken up again if it comes back still kept at its end, as
  // strict mode brings back every view of a development build at once.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (el && keeping.current && !stopKeeping.current) {
      stopKeeping.current = keepAtEnd(el, shown, release);
    }
    return () => {
      stopKeeping.current?.();
      stopKeeping.current = null;
    };
  }, [listRef, release]);
  // Before the drawing that shows the other session is laid out.
  const shownSession = useRef(session);
  useLayoutEffect(() => {
    if (session === shownSession.current) return;
    shownSession.current = session;
    release();
  }, [session, release]);

  // Puts the streaming round back in view; set while a round streams.
  const placeAgain = useRef<(() => void) | null>(null);

  // The reader's scroll that moves away from where the list was put stops the following; a
  // small nudge is undone at the next frame. Scrolling down to near the list's end follows
  // again, from the next frame on.
  useEffect(() => {
    const el = listRef.current;
    if (!el) return;
    let frame = 0;
    let lastTop = el.scrollTop;
    const onScroll = () => {
      const top = el.scrollTop;
      const down = top > lastTop;
      lastTop = top;
      if (placed.current === null) return;
      if (down && el.scrollHeight - (top + el.clientHeight) <= CATCH) {
        away.current = false;
      } else if (away.current) {
        return;
      } else if (Math.abs(top - placed.current) > AWAY) {
        away.current = true;
        return;
      }
      if (!frame && placeAgain.current) {
        frame = requestAnimationFrame(() => {
          frame = 0;
          placeAgain.current?.();
        });
      }
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      el.removeEventListener('scroll', onScroll);
      cancelAnimationFrame(frame);
    };
  }, [listRef]);

  useEffect(() => {
    const ended = previousRound.current !== null && streamingRoundId === null;
    previousRound.current = streamingRoundId;
    const el = listRef.current;
    if (!el) return;
    if (ended) {
      placed.current = null;
      // A frame later, so the answers' last changes (their final measurements) are laid out.
      const frame = requestAnimationFrame(() => {
        el.scrollTop = el.scrollHeight;
      });
      return () => cancelAnimationFrame(frame);
    }
    if (streamingRoundId === null) return;

    away.current = false;
    placed.current = null;
    // The round is placed whenever it or the list changes size, its position read in the resize
    // observer's turn, when the page is laid out anyway: measuring it at every frame made the
    // browser lay the page out an extra time per frame while answers stream. Each frame only
    // checks, measuring nothing, that the round drawn is still the one observed (it may belong
    // to a session that is not shown, or be drawn anew when its session is shown again).
    let frame = 0;
    let round: HTMLElement | null = null;
    const sizes = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => place());
    const watch = () => {
      frame = requestAnimationFrame(watch);
      if (round?.isConnected) return;
      sizes?.disconnect();
      round = el.querySelector<HTMLElement>(`[data-round-id="${CSS.escape(streamingRoundId)}"]`);
      if (!round) return;
      // Placing the round takes over from keeping the list at its end, which goes on while the
      // round is not drawn (it belongs to a session not shown).
      release();
      sizes?.observe(round);
      sizes?.observe(el);
      place();
    };
    // The round's top 16 pixels below the list's top, unless the newest text would then lie
    // below the list's visible part (a long answer): that text's bottom then sits at the
    // bottom of the visible part, with a little room under it.
    const place = () => {
      // A hidden page has no layout to measure; its sizes change when it is shown again.
      if (!round?.isConnected || away.current || !shown.current) return;
      const origin = el.getBoundingClientRect().top - el.scrollTop;
      let wanted = round.getBoundingClientRect().top - origin - ROUND_MARGIN;
      const newest = newestTextBottom(round);
      if (newest !== null) {
        wanted = Math.max(wanted, newest - origin + TEXT_MARGIN - el.clientHeight);
      }
      const target = Math.max(0, Math.round(wanted));
      if (Math.abs(el.scrollTop - target) >= 1) el.scrollTop = target;
      // Where the list really went: near its end it cannot go as far as asked.
      placed.current = el.scrollTop;
    };
    placeAgain.current = place;
    frame = requestAnimationFrame(watch);
    return () => {
      cancelAnimationFrame(frame);
      sizes?.disconnect();
      placeAgain.current = null;
    };
  }, [listRef, streamingRoundId, release]);
}
