// The run state of each node while a trial run goes, kept apart from the canvas's nodes: a run
// of a big graph changes hundreds of states a second, and each change must redraw its own node
// only. Put into the nodes, every change would hand the canvas library a new node list (it
// re-measures and re-syncs all of them) and make the editor recompute the graph it validates.

import { createContext, useContext, useSyncExternalStore } from 'react';

import type { NodeRunState } from './canvasModel';

export class RunStates {
  private states = new Map<string, NodeRunState>();
  private listeners = new Set<() => void>();

  get(nodeId: string): NodeRunState | undefined {
    return this.states.get(nodeId);
  }

  set(nodeId: string, state: NodeRunState | undefined): void {
    if (state) this.states.set(nodeId, state);
    else this.states.delete(nodeId);
    this.publish();
  }

  clear(): void {
    if (this.states.size === 0) return;
    this.states = new Map();
    this.publish();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private publish(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

export const RunStatesContext = createContext<RunStates>(new RunStates());

// The node's run state; the caller redraws when that state (not another node's) changes.
export function useNodeRunState(nodeId: string): NodeRunState | undefined {
  const states = useContext(RunStatesContext);
  return useSyncExternalStore(states.subscribe, () => states.get(nodeId));
}
