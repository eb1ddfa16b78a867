// Whether this page run has already looked for its first chat session. Kept outside React: the
// question is asked once per run, however often the root view is mounted (StrictMode mounts it
// twice; a lost host connection may redraw the frame), so that deleting every session later
// leaves the chat without one until the user asks for a new one.

let claimed = false;

// True exactly once per page run.
export function claimFirstStart(): boolean {
  if (claimed) return false;
  claimed = true;
  return true;
}

// For tests, which start many "runs" in one page.
export function resetFirstStart(): void {
  claimed = false;
}
