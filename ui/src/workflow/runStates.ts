// The run state of each node while a trial run goes, kept apart from the canvas's nodes: a run
// of a big graph changes hundreds of states a second, and each change must redraw its own node
// only. Put into the nodes, every change would hand the canvas library a new node list (it
// re-measures and re-syncs all of them) and make the editor recompute the graph it validates.

import { createContext, useCallback, useContext, useSyncExternalStore } from 'react';

import type { NodeRunState } from './canvasModel';

export class RunStates {
  private states = new Map<string, NodeRunState>();
  // By node: a change wakes the views of its own node only, not all of them.
  private listeners = new Map<string, Set<() => void>>();

  get(nodeId: string): NodeRunState | undefined {
    return this.states.get(nodeId);
  }

  set(nodeId: string, state: NodeRunState | undefined): void {
    if (state) this.states.set(nodeId, state);
    else if (!this.states.delete(nodeId)) return;
    this.publish(nodeId);
  }

  clear(): void {
    const had = [...this.states.keys()];
    this.states = new Map();
    for (const nodeId of had) this.publish(nodeId);
  }

  subscribe(nodeId: string, listener: () => void): () => void {
    let own = this.listeners.get(nodeId);
    if (!own) this.listeners.set(nodeId, (own = new Set()));
    own.add(listener);
    return () => {
      own.delete(listener);
      if (own.size === 0) this.listeners.delete(nodeId);
    };
  }

  private publish(nodeId: string): void {
    for (const listener of [...(this.listeners.get(nodeId) ?? [])]) listener();
  }
}

export const RunStatesContext = createContext<RunStates>(new RunStates());

// The node's run state; the caller redraws when that state (not another node's) changes.
export function useNodeRunState(nodeId: string): NodeRunState | undefined {
  const states = useContext(RunStatesContext);
  const subscribe = useCallback(
    (listener: () => void) => states.subscribe(nodeId, listener),
    [states, nodeId],
  );
  return useSyncExternalStore(subscribe, () => states.get(nodeId));
}
