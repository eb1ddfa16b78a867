// The page's copy of what an engine (the chat now; workflow runs and the coach later) is doing.
// Beside the stores mirror, because engines tell their state differently: they answer a state
// call, and they push engine events {"type": "engine", "engine": name, "run": tag, "data": …}
// that carry no sequence number. An engine's mirror asks its state call, folds every event of
// its engine into the state with the engine's reducer, and asks again when the connection was
// lost (the events sent meanwhile are gone; the engine knows the present).
//
// A page only declares its engine (name, state call, initial state, reducer) and reads the state
// with `useEngineState`; every view of one engine shares one mirror while any of them is drawn.

import { useCallback, useSyncExternalStore } from 'react';

import type { EngineStateCall } from './calls';
import type { HostEvent } from './client';
import { defaultHost, type MirrorHost } from './mirror';

// One engine event: `run` tags the run or stream it belongs to (for the chat, the round that
// started or ended streaming), `data` is the engine's own payload as the host sent it.
export interface EngineEvent<D = unknown> {
  engine: string;
  run: string;
  data: D;
}

export interface EngineDefinition<S, D = unknown> {
  // The name engine events carry in their `engine` member.
  engine: string;
  // The call that answers the engine's present state.
  stateCall: EngineStateCall;
  // The state before the first answer, and when the engine cannot tell its state.
  initial: S;
  // The state after one of the engine's events.
  reduce(state: S, event: EngineEvent<D>): S;
  // The state call's answer as a state (the answer itself when not given); a throw counts as a
  // failed call.
  read?(answer: unknown): S;
}

function engineEventOf(event: HostEvent): EngineEvent | undefined {
  if (event.type !== 'engine' || typeof event.engine !== 'string') return undefined;
  return {
    engine: event.engine,
    run: typeof event.run === 'string' ? event.run : '',
    data: event.data,
  };
}

export class EngineMirror<S, D = unknown> {
  private state: S;
  private readonly listeners = new Set<() => void>();
  private unlisten: (() => void) | undefined;
  // The number of the last state call: only its answer counts.
  private asked = 0;
  // Whether an event of the engine arrived since the last state call was made.
  private heardSinceAsked = false;

  constructor(
    private readonly definition: EngineDefinition<S, D>,
    private readonly host: MirrorHost = defaultHost,
  ) {
    this.state = definition.initial;
  }

  getState(): S {
    return this.state;
  }

  // Follows the engine while anyone listens. The events are listened to before the state is
  // asked for, so nothing falls between the two.
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    if (this.listeners.size === 1) this.start();
    return () => {
      if (!this.listeners.delete(listener)) return;
      if (this.listeners.size === 0) this.stop();
    };
  }

  private start(): void {
    this.unlisten = this.host.onEvent((event) => this.receive(event));
    this.ask();
  }

  // Nobody is left to show the state: it is forgotten, and asked for anew by the next listener
  // (what the engine did meanwhile was not heard).
  private stop(): void {
    this.unlisten?.();
    this.unlisten = undefined;
    this.asked += 1;
    this.state = this.definition.initial;
  }

  private ask(): void {
    const asking = ++this.asked;
    this.heardSinceAsked = false;
    const { read } = this.definition;
    this.host
      .call<unknown>(this.definition.stateCall)
      .then((answer) => (read ? read(answer) : (answer as S)))
      .then(
        (state) => this.answered(asking, state),
        // An engine that cannot tell its state is taken to be doing nothing.
        () => this.answered(asking, this.definition.initial),
      );
  }

  private answered(asking: number, state: S): void {
    // An event that arrived after the question was asked is newer news than the answer.
    if (asking !== this.asked || this.heardSinceAsked) return;
    this.set(state);
  }

  private receive(event: HostEvent): void {
    if (event.type === 'connection' && event.state === 'lost') {
      this.ask();
      return;
    }
    const engineEvent = engineEventOf(event);
    if (!engineEvent || engineEvent.engine !== this.definition.engine) return;
    this.heardSinceAsked = true;
    this.set(this.definition.reduce(this.state, engineEvent as EngineEvent<D>));
  }

  private set(next: S): void {
    if (Object.is(next, this.state)) return;
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }
}

// One mirror per engine definition, shared by every view that reads it. Each entry's mirror has
// the types of its key.
const sharedMirrors = new WeakMap<object, unknown>();

export function engineMirror<S, D>(definition: EngineDefinition<S, D>): EngineMirror<S, D> {
  let mirror = sharedMirrors.get(definition) as EngineMirror<S, D> | undefined;
  if (!mirror) {
    mirror = new EngineMirror(definition);
    sharedMirrors.set(definition, mirror);
  }
  return mirror;
}

// The engine's state, followed while the view is drawn. `definition` must be one object for
// the page's life (a module constant): the mirror is found by it.
export function useEngineState<S, D>(definition: EngineDefinition<S, D>): S {
  const mirror = engineMirror(definition);
  const subscribe = useCallback((listener: () => void) => mirror.subscribe(listener), [mirror]);
  return useSyncExternalStore(subscribe, () => mirror.getState());
}
