// Scrolling of the rounds list: it starts at its bottom, keeps the streaming round's top in view
// while the reader lets it, and goes to the bottom when the round ends.

import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';

// Gap kept above the streaming round's top.
const ROUND_MARGIN = 16;
// A scroll landing further than this from where the list was put is the reader's own.
const AWAY = 20;

export function useFollowRound(
  list: RefObject<HTMLElement | null>,
  streamingRoundId: string | null,
  visible: boolean,
) {
  const placed = useRef<number | null>(null);
  const away = useRef(false);
  const shownOnce = useRef(false);
  const previousRound = useRef<string | null>(null);
  const shown = useRef(visible);
  shown.current = visible;

  // The first time the page is shown it opens at the latest round.
  useLayoutEffect(() => {
    const el = list.current;
    if (!visible || shownOnce.current || !el) return;
    shownOnce.current = true;
    el.scrollTop = el.scrollHeight;
  }, [list, visible]);

  // The reader's scroll that moves away from where the list was put stops the following.
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const onScroll = () => {
      if (placed.current !== null && Math.abs(el.scrollTop - placed.current) > AWAY) {
        away.current = true;
      }
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => el.removeEventListener('scroll', onScroll);
  }, [list]);

  useEffect(() => {
    const ended = previousRound.current !== null && streamingRoundId === null;
    previousRound.current = streamingRoundId;
    const el = list.current;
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
    let frame = 0;
    const follow = () => {
      frame = requestAnimationFrame(follow);
      // A hidden page has no layout to measure; following resumes when it is shown again.
      if (away.current || !shown.current) return;
      // A round of a session that is not shown has nothing here to follow.
      const round = el.querySelector<HTMLElement>(
        `[data-round-id="${CSS.escape(streamingRoundId)}"]`,
      );
      if (!round) return;
      const top =
        round.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
      const target = Math.max(0, Math.round(top - ROUND_MARGIN));
      if (Math.abs(el.scrollTop - target) >= 1) el.scrollTop = target;
      // Where the list really went: near its end it cannot go as far as asked.
      placed.current = el.scrollTop;
    };
    frame = requestAnimationFrame(follow);
    return () => {
      cancelAnimationFrame(frame);
    };
  }, [list, streamingRoundId]);
}
