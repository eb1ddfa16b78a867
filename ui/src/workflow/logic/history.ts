// The editor's undo and redo stacks. An entry is a snapshot of the canvas (its nodes and edges,
// run states included) taken before a change; configuration edits take none.

export const UNDO_LIMIT = 30;

export interface EditHistory<T> {
  undo: readonly T[]; // oldest first
  redo: readonly T[]; // the next redo first
}

export function emptyHistory<T>(): EditHistory<T> {
  return { undo: [], redo: [] };
}

// A snapshot taken before a change: the oldest entry gives way beyond UNDO_LIMIT, and the redo
// stack is emptied.
export function takeSnapshot<T>(history: EditHistory<T>, snapshot: T): EditHistory<T> {
  const undo = [...history.undo, snapshot];
  return { undo: undo.length > UNDO_LIMIT ? undo.slice(undo.length - UNDO_LIMIT) : undo, redo: [] };
}

// What undo or redo gives: the history after it and the snapshot to restore; null when there is
// nothing to undo or redo.
export interface Restore<T> {
  history: EditHistory<T>;
  restored: T;
}

export function undo<T>(history: EditHistory<T>, current: T): Restore<T> | null {
  if (history.undo.length === 0) return null;
  return {
    history: { undo: history.undo.slice(0, -1), redo: [current, ...history.redo] },
    restored: history.undo[history.undo.length - 1]!,
  };
}

// The current state goes back onto the undo stack as it is, without the limit's cut.
export function redo<T>(history: EditHistory<T>, current: T): Restore<T> | null {
  if (history.redo.length === 0) return null;
  return {
    history: { undo: [...history.undo, current], redo: history.redo.slice(1) },
    restored: history.redo[0]!,
  };
}
