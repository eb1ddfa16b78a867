// The UI's side of the view protocol: `call(name, args)` answers with the host's result or
// rejects with the host's failure text (a plain string, shown to people as it is).
//
// In the desktop window the host is reached through the WebKit script message handler
// "kivotra": the page posts the JSON text {"call": name, "args": {...}} and the promise that
// postMessage returns resolves with the JSON text of the result. Texts rather than objects,
// because WebKit's own conversion of objects reorders their members, and member order is part
// of what records and exported documents mean. Other transports (the WebSocket of serve mode)
// come later and plug in behind the same `call`.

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
  if (!handler) throw NO_HOST_TEXT;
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
    // Nobody to tell outside the desktop window.
  });
}
