// Scrolling of the rounds list: it starts at its bottom, keeps the streaming round's top in view
// while the reader lets it, and goes to the bottom when the round ends.

import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';

// Gap kept above the streaming round's top.
const ROUND_MARGIN = 16;
// A scroll landing further than this from where the list was put is the reader's own.
const AWAY = 20;

export function useFollowRound(
  listRef: RefObject<HTMLElement | null>,
  streamingRoundId: string | null,
  visible: boolean,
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

  // The first time the page is shown it opens at the latest round.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!visible || shownOnce.current || !el) return;
    shownOnce.current = true;
    el.scrollTop = el.scrollHeight;
  }, [listRef, visible]);

  // Puts the streaming round's top back in view; set while a round streams.
  const placeAgain = useRef<(() => void) | null>(null);

  // The reader's scroll that moves away from where the list was put stops the following; a
  // small nudge is undone at the next frame.
  useEffect(() => {
    const el = listRef.current;
    if (!el) return;
    let frame = 0;
    const onScroll = () => {
      if (placed.current === null) return;
      if (Math.abs(el.scrollTop - placed.current) > AWAY) {
        away.current = true;
      } else if (!frame && placeAgain.current) {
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
      sizes?.observe(round);
      sizes?.observe(el);
      place();
    };
    const place = () => {
      // A hidden page has no layout to measure; its sizes change when it is shown again.
      if (!round?.isConnected || away.current || !shown.current) return;
      const top = round.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
      const target = Math.max(0, Math.round(top - ROUND_MARGIN));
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
  }, [listRef, streamingRoundId]);
}
