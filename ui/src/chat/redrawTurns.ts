// Streaming answers take turns to redraw their cards. Every answer changes every display frame
// (new text, its speed dots and measurements); drawing every card in sight each frame (Markdown
// of the open block, the grid, the numbers, layout, the text box's scroll, paint) is more than
// one frame of work once several models stream at once. One card per frame, in turn, keeps the
// page nearer the display's pace while every card in sight still moves many times a second
// (cards out of sight do not take turns: they wait until they come near the view).

import { useEffect, useLayoutEffect, useRef, useState } from 'react';

// Cards redrawn in one display frame.
export const REDRAWS_PER_FRAME = 1;

const waiting: Array<() => void> = [];
let scheduled = false;

function nextFrame(run: () => void): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  else setTimeout(run, 16);
}

function schedule(): void {
  if (scheduled || waiting.length === 0) return;
  scheduled = true;
  nextFrame(runFrame);
}

function runFrame(): void {
  scheduled = false;
  for (let i = 0; i < REDRAWS_PER_FRAME && waiting.length > 0; i++) waiting.shift()!();
  schedule();
}

// Queues `take` for a coming frame, behind the answers already waiting; returns its cancel.
export function requestRedrawTurn(take: () => void): () => void {
  waiting.push(take);
  schedule();
  return () => {
    const index = waiting.indexOf(take);
    if (index >= 0) waiting.splice(index, 1);
  };
}

// What to draw of an answer: while it streams, the answer as of its card's last turn (an answer
// that changed waits in line once, however many changes arrive meanwhile); otherwise the answer
// itself, at once.
export function useRedrawTurns<T>(value: T, streaming: boolean): T {
  const [shown, setShown] = useState<T>(() => value);
  // A settled answer is drawn at once; kept, so that a retried answer does not start from the
  // old one. Adjusted while drawing: React draws the card again at once, before anything below.
  if (!streaming && shown !== value) setShown(() => value);

  // The answer as of the last committed drawing, for the turn to draw when it comes. Handed over
  // as each drawing is committed, before any frame can run a turn.
  const latest = useRef(value);
  useLayoutEffect(() => {
    latest.current = value;
  }, [value]);
  const cancel = useRef<(() => void) | null>(null);

  useEffect(() => {
    if (!streaming || shown === value || cancel.current) return;
    let taken = false;
    const cancelTurn = requestRedrawTurn(() => {
      taken = true;
      cancel.current = null;
      setShown(() => latest.current);
    });
    // A loop that runs frame callbacks at once (as tests may) has taken the turn already.
    if (!taken) cancel.current = cancelTurn;
  }, [value, streaming, shown]);

  useEffect(
    () => () => {
      cancel.current?.();
      cancel.current = null;
    },
    [],
  );

  return streaming ? shown : value;
}
