// Streaming answers take turns to redraw their text. Every answer gets new text every display
// frame; drawing all of them each frame (Markdown of the open block, layout, the text box's
// scroll, paint) is more than one frame of work once several models stream at once. One answer
// per frame, in turn, keeps the page nearer the display's pace while every text in sight still
// moves many times a second (cards out of sight do not take turns: they wait until they come
// near the view); the speed grids and measurements redraw every frame.

import { useEffect, useRef, useState } from 'react';

// Answers whose text is redrawn in one display frame.
export const TEXT_TURNS_PER_FRAME = 1;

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
  for (let i = 0; i < TEXT_TURNS_PER_FRAME && waiting.length > 0; i++) waiting.shift()!();
  schedule();
}

// Queues `take` for a coming frame, behind the answers already waiting; returns its cancel.
export function requestTextTurn(take: () => void): () => void {
  waiting.push(take);
  schedule();
  return () => {
    const index = waiting.indexOf(take);
    if (index >= 0) waiting.splice(index, 1);
  };
}

// The text to draw for an answer: while it streams, the text as of its last turn (an answer
// with new text waits in line once, however many pieces arrive meanwhile); otherwise the text
// itself, at once.
export function useTextTurns(text: string, streaming: boolean): string {
  const [shown, setShown] = useState(text);
  const latest = useRef(text);
  latest.current = text;
  const cancel = useRef<(() => void) | null>(null);

  useEffect(() => {
    // Settled text is drawn at once; kept, so that a retried answer does not start from the old.
    if (!streaming) {
      if (shown !== text) setShown(text);
      return;
    }
    if (shown === text || cancel.current) return;
    let taken = false;
    const cancelTurn = requestTextTurn(() => {
      taken = true;
      cancel.current = null;
      setShown(latest.current);
    });
    // A loop that runs frame callbacks at once (as tests may) has taken the turn already.
    if (!taken) cancel.current = cancelTurn;
  }, [text, streaming, shown]);

  useEffect(
    () => () => {
      cancel.current?.();
      cancel.current = null;
    },
    [],
  );

  return streaming ? shown : text;
}
