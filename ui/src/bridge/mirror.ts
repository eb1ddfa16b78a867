// The page's read-only copy of the five stores. It starts from `stores.snapshot` and applies
// the host's store events in sequence order. Anything that breaks the sequence — a gap, an
// operation that does not fit, a lost connection — makes it take a fresh snapshot: the host's
// state is the truth, the mirror only follows it.

import { type CallArgs, type HostEvent, call as hostCall, onHostEvent } from './client';
import { PatchMismatch, type StoreOp, applyOps } from './patch';
import { STORE_NAMES, type StoreName, type StoresState } from './records';
import { expandSpeedDots } from './speedDots';

interface Snapshot {
  seq: number;
  stores: StoresState;
}

interface StoreEvent {
  type: 'store';
  store: StoreName;
  seq: number;
  ops?: StoreOp[];
  reset?: boolean;
  state?: unknown;
}

export interface MirrorHost {
  call<T>(name: string, args?: CallArgs): Promise<T>;
  onEvent(listener: (event: HostEvent) => void): () => void;
}

export const defaultHost: MirrorHost = { call: hostCall, onEvent: onHostEvent };

// What the views read: the state (undefined until the first snapshot) and change notification.
export interface StoresSource {
  getState(): StoresState | undefined;
  subscribe(listener: () => void): () => void;
  // The failure of the last snapshot attempt, while there is no state to show.
  getError?(): string | undefined;
}

// How long to wait before asking again after a snapshot failed.
const RETRY_MS = 1000;

// Runs `tell` once, a little later; store events arriving meanwhile are told together.
export type NotifyScheduler = (tell: () => void) => void;

// Longest wait for a display frame: a hidden page gets none, and its views still catch up.
const HIDDEN_PAGE_MS = 250;

// While answers stream, every one of them changes its store once per host frame, each change
// its own event. Telling the views once per display frame keeps the page to one redraw per frame
// however many answers stream.
export const nextDisplayFrame: NotifyScheduler = (tell) => {
  let told = false;
  const once = () => {
    if (told) return;
    told = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    tell();
  };
  const frame = requestAnimationFrame(once);
  const timer = setTimeout(once, HIDDEN_PAGE_MS);
};

// Tells at once: for tests that count notifications.
export const immediately: NotifyScheduler = (tell) => tell();

// Whether the op puts a whole chat in place as the current one.
function setsCurrentSession(op: StoreOp): boolean {
  return (
    op.op === 'set' &&
    (op.path.length === 0 || (op.path.length === 1 && op.path[0] === 'currentSession'))
  );
}

function isStoreEvent(event: HostEvent): event is StoreEvent & HostEvent {
  return (
    event.type === 'store' &&
    typeof event.seq === 'number' &&
    STORE_NAMES.includes(event.store as StoreName)
  );
}

export class StoresMirror implements StoresSource {
  private state: StoresState | undefined;
  private seq = -1;
  private error: string | undefined;
  private readonly listeners = new Set<() => void>();
  // Events that arrived while a snapshot was on its way; applied once it is in.
  private waiting: StoreEvent[] = [];
  private fetching = false;
  private fetchAgain = false;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private unlisten: (() => void) | undefined;
  private stopped = false;
  private notifyScheduled = false;

  constructor(
    private readonly host: MirrorHost = defaultHost,
    private readonly schedule: NotifyScheduler = nextDisplayFrame,
  ) {}

  // Starts following the host. Events are listened to before the snapshot is asked for, so no
  // change can fall between the two.
  start(): void {
    this.stopped = false;
    this.unlisten ??= this.host.onEvent((event) => this.receive(event));
    this.refresh();
  }

  stop(): void {
    this.stopped = true;
    this.unlisten?.();
    this.unlisten = undefined;
    clearTimeout(this.retryTimer);
  }

  getState(): StoresState | undefined {
    return this.state;
  }

  getError(): string | undefined {
    return this.error;
  }

  // The sequence number of the last change the mirror holds.
  getSeq(): number {
    return this.seq;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  // Takes a fresh snapshot (one at a time; a request during one takes another after it).
  refresh(): void {
    if (this.stopped) return;
    if (this.fetching) {
      this.fetchAgain = true;
      return;
    }
    this.fetching = true;
    this.fetchAgain = false;
    clearTimeout(this.retryTimer);
    this.host.call<Snapshot>('stores.snapshot').then(
      (snapshot) => this.adopt(snapshot),
      (text: unknown) => this.failed(typeof text === 'string' ? text : String(text)),
    );
  }

  private adopt(snapshot: Snapshot): void {
    this.fetching = false;
    if (this.stopped) return;
    if (this.fetchAgain) {
      this.refresh();
      return;
    }
    expandSpeedDots(snapshot.stores?.sessions);
    this.state = snapshot.stores;
    this.seq = snapshot.seq;
    this.error = undefined;
    const waiting = this.waiting;
    this.waiting = [];
    // Events older than the snapshot are already in it.
    const ok = waiting.filter((event) => event.seq > this.seq).every((event) => this.apply(event));
    this.notify();
    if (!ok) this.refresh();
  }

  private failed(text: string): void {
    this.fetching = false;
    if (this.stopped) return;
    if (this.fetchAgain) {
      this.refresh();
      return;
    }
    this.error = text;
    this.notify();
    this.retryTimer = setTimeout(() => this.refresh(), RETRY_MS);
  }

  private receive(event: HostEvent): void {
    if (event.type === 'connection') {
      this.refresh();
      return;
    }
    if (!isStoreEvent(event)) return;
    if (this.fetching || this.state === undefined) {
      this.waiting.push(event);
      return;
    }
    if (event.seq <= this.seq) return;
    if (this.apply(event)) this.notify();
    else this.refresh();
  }

  // Applies one event in sequence; false when the mirror has lost the thread.
  private apply(event: StoreEvent): boolean {
    if (!this.state || event.seq !== this.seq + 1) return false;
    try {
      let next: unknown;
      if (event.reset) {
        next = event.state;
        if (event.store === 'sessions') expandSpeedDots(next);
      } else {
        const ops = event.ops ?? [];
        next = applyOps(this.state[event.store], ops);
        // A chat that becomes current comes whole, with its dots in the compact form.
        if (event.store === 'sessions' && ops.some(setsCurrentSession)) expandSpeedDots(next);
      }
      this.state = { ...this.state, [event.store]: next };
      this.seq = event.seq;
      return true;
    } catch (error) {
      if (error instanceof PatchMismatch) return false;
      throw error;
    }
  }

  private notify(): void {
    if (this.notifyScheduled) return;
    this.notifyScheduled = true;
    this.schedule(() => {
      this.notifyScheduled = false;
      if (this.stopped) return;
      for (const listener of [...this.listeners]) listener();
    });
  }
}

// A source that never changes: for tests and previews of views.
export function fixedStores(state: StoresState): StoresSource {
  return { getState: () => state, subscribe: () => () => {} };
}
