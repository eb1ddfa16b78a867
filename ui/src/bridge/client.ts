// The UI's side of the view protocol: `call(name, args)` answers with the host's result or
// rejects with the host's failure text (a plain string, shown to people as it is).
//
// In the desktop window the host is reached through the WebKit script message handler
// "kivotra": the page posts the JSON text {"call": name, "args": {...}} and the promise that
// postMessage returns resolves with the JSON text of the result. Texts rather than objects,
// because WebKit's own conversion of objects reorders their members, and member order is part
// of what records and exported documents mean.
//
// In a browser (the page served by `kivotra serve`) the host is reached through the WebSocket
// ws(s)://<the page's host>/ws, opened on the first call: each call is the text frame
// {"id": n, "call": name, "args": {...}}, answered by {"id": n, "ok": true, "value": …} or
// {"id": n, "ok": false, "error": "text"}. The page load left the access token in a cookie,
// which the browser sends with the upgrade request.

export type CallArgs = Record<string, unknown>;

// What the desktop host installs as window.webkit.messageHandlers.kivotra.
export interface ReplyingMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyingMessageHandler | undefined> };
  }
}

// The failure of every call made where no host is reachable (a plain browser tab in development).
export const NO_HOST_TEXT = '未连接到主程序';

function desktopHandler(): ReplyingMessageHandler | undefined {
  return window.webkit?.messageHandlers?.kivotra;
}

// The failure of calls still on their way when the WebSocket to the host closes.
export const CONNECTION_LOST_TEXT = '与主程序的连接已断开';

// What the WebSocket transport needs of a WebSocket (tests give a fake).
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
}
export type SocketFactory = (url: string) => SocketLike;

const OPEN = 1;

const browserSocket: SocketFactory = (url) => {
  const socket = new WebSocket(url);
  // Large answers (a long history's snapshot) come as the bytes of their JSON text.
  socket.binaryType = 'arraybuffer';
  return socket as unknown as SocketLike;
};

const utf8 = new TextDecoder();

// A message's JSON text: sent as text, or as its UTF-8 bytes when it is large.
function messageText(data: unknown): string {
  return data instanceof ArrayBuffer ? utf8.decode(data) : String(data);
}

// The address of the host's WebSocket for a page at `location`.
export function socketUrl(location: { protocol: string; host: string }): string {
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/ws`;
}

interface Pending {
  resolve(value: unknown): void;
  reject(text: string): void;
}

// One WebSocket to the host, opened on the first call and again on the first call after it
// closed.
class SocketTransport {
  private socket: SocketLike | undefined;
  private opened: Promise<SocketLike> | undefined;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  // Whether the current socket got as far as opening (only then can pushes have been missed).
  private wasOpen = false;

  constructor(private readonly open: SocketFactory) {}

  async call(name: string, args: CallArgs): Promise<unknown> {
    const socket = await this.connect();
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        socket.send(JSON.stringify({ id, call: name, args }));
      } catch (error) {
        this.pending.delete(id);
        reject(failureText(error));
      }
    });
  }

  close(): void {
    const socket = this.socket;
    this.drop(CONNECTION_LOST_TEXT);
    socket?.close();
  }

  private connect(): Promise<SocketLike> {
    if (this.opened) return this.opened;
    this.opened = new Promise<SocketLike>((resolve, reject) => {
      let socket: SocketLike;
      try {
        socket = this.open(socketUrl(window.location));
      } catch {
        this.opened = undefined;
        reject(NO_HOST_TEXT);
        return;
      }
      this.socket = socket;
      let isOpen = false;
      socket.onopen = () => {
        isOpen = true;
        this.wasOpen = true;
        resolve(socket);
      };
      socket.onmessage = (event) => this.receive(event.data);
      const ended = () => {
        if (this.socket !== socket) return;
        if (!isOpen) reject(NO_HOST_TEXT);
        this.drop(CONNECTION_LOST_TEXT);
      };
      socket.onclose = ended;
      socket.onerror = ended;
      if (socket.readyState === OPEN) socket.onopen(undefined);
    });
    return this.opened;
  }

  // Forgets the socket; every call on its way fails with `text`, and event listeners learn that
  // whatever the host pushed meanwhile is lost.
  private drop(text: string): void {
    const missedPushes = this.wasOpen;
    this.wasOpen = false;
    this.socket = undefined;
    this.opened = undefined;
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const call of waiting) call.reject(text);
    if (missedPushes) deliverEvent({ type: 'connection', state: 'lost' });
  }

  private receive(data: unknown): void {
    let answer: { id?: unknown; ok?: unknown; value?: unknown; error?: unknown };
    try {
      answer = JSON.parse(messageText(data));
    } catch {
      return; // not an answer: nothing to settle
    }
    // Frames without a call id are events the host pushes (store changes, engine events); the
    // events of one turn of the host's loop come as one array.
    if (Array.isArray(answer) || typeof answer?.id !== 'number') {
      deliverEvents(answer);
      return;
    }
    const call = this.pending.get(answer.id);
    if (!call) return;
    this.pending.delete(answer.id);
    if (answer.ok === true) call.resolve(answer.value ?? null);
    else call.reject(typeof answer.error === 'string' ? answer.error : String(answer.error));
  }
}

let socketFactory: SocketFactory | undefined =
  typeof WebSocket === 'undefined' ? undefined : browserSocket;
let socketTransport: SocketTransport | undefined;

// Replaces how the WebSocket is opened (tests), or turns the WebSocket off (undefined).
// Closes the current one.
export function setSocketFactory(factory: SocketFactory | undefined): void {
  socketTransport?.close();
  socketTransport = undefined;
  socketFactory = factory;
}

function socketReachable(): boolean {
  const protocol = window.location?.protocol;
  return socketFactory !== undefined && (protocol === 'http:' || protocol === 'https:');
}

// True inside the desktop window.
export function isDesktop(): boolean {
  return desktopHandler() !== undefined;
}

// WebKit rejects a reply with an Error carrying the host's text; other paths may hand over
// the text itself. Callers always get the bare text.
export function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

// Calls the host's named call `area.operation`.
export async function call<T = unknown>(name: string, args: CallArgs = {}): Promise<T> {
  const handler = desktopHandler();
  if (!handler) {
    if (!socketReachable() || !socketFactory) throw NO_HOST_TEXT;
    socketTransport ??= new SocketTransport(socketFactory);
    try {
      return (await socketTransport.call(name, args)) as T;
    } catch (reason) {
      throw failureText(reason);
    }
  }
  let reply: unknown;
  try {
    reply = await handler.postMessage(JSON.stringify({ call: name, args }));
  } catch (reason) {
    throw failureText(reason);
  }
  try {
    return JSON.parse(reply as string) as T;
  } catch (error) {
    // Only a host that breaks the protocol gets here; the caller still gets a text.
    throw `call ${name}: the host answered with no JSON text (${failureText(error)})`;
  }
}

// Tells the host that the page has loaded and answered its first call. The host's load events
// can come before a module script has run, so only the page itself knows when it is ready.
export function announceReady(): void {
  call('app.ready').catch(() => {
    // Nobody to tell without a host.
  });
}

// --- Events the host pushes ---
//
// Store changes ({"type": "store", …}) and engine events ({"type": "engine", …}) reach the page
// without being asked for. In the desktop window the host calls window.__kivotraEvent(event); in a
// browser they arrive as WebSocket frames without a call id. Either way the events of one turn of
// the host's loop may come together as one array, in the order they happened. When the WebSocket closes, listeners get
// {"type": "connection", "state": "lost"}: pushes made while it was down are gone, so whoever
// mirrors host state must ask for it again.

export interface HostEvent {
  type: string;
  [member: string]: unknown;
}
export type HostEventListener = (event: HostEvent) => void;

declare global {
  interface Window {
    __kivotraEvent?: (events: unknown) => void;
  }
}

const eventListeners = new Set<HostEventListener>();

function deliverEvent(event: unknown): void {
  if (!event || typeof event !== 'object' || typeof (event as HostEvent).type !== 'string') return;
  for (const listener of [...eventListeners]) {
    try {
      listener(event as HostEvent);
    } catch (error) {
      console.error('事件处理失败:', error);
    }
  }
}

// One event, or the events of one turn of the host's loop as an array, delivered in order.
function deliverEvents(events: unknown): void {
  if (Array.isArray(events)) for (const event of events) deliverEvent(event);
  else deliverEvent(events);
}

// Subscribes to host events; returns the unsubscribe function.
export function onHostEvent(listener: HostEventListener): () => void {
  eventListeners.add(listener);
  if (typeof window !== 'undefined') window.__kivotraEvent = deliverEvents;
  return () => {
    eventListeners.delete(listener);
  };
}
