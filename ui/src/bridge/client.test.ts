import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  CONNECTION_LOST_TEXT,
  NO_HOST_TEXT,
  type SocketLike,
  announceReady,
  call,
  isDesktop,
  onHostEvent,
  setSocketFactory,
  socketUrl,
} from './client';

// A host that answers like the desktop window: JSON texts in, JSON texts out.
function installHost(answer: (message: { call: string; args: unknown }) => Promise<unknown>) {
  const handler = {
    postMessage: vi.fn(async (text: unknown) =>
      JSON.stringify(await answer(JSON.parse(text as string))),
    ),
  };
  window.webkit = { messageHandlers: { kivotra: handler } };
  return handler;
}

beforeEach(() => {
  setSocketFactory(undefined);
});

afterEach(() => {
  delete window.webkit;
  setSocketFactory(undefined);
});

describe('bridge client', () => {
  it('sends the call name and its arguments, and answers with the result', async () => {
    const host = installHost(async () => ({ name: 'Kivotra', version: '0.1.0' }));

    await expect(call('app.info')).resolves.toEqual({ name: 'Kivotra', version: '0.1.0' });
    await call('config.addConfig', { name: 'm' });

    expect(host.postMessage.mock.calls).toEqual([
      ['{"call":"app.info","args":{}}'],
      ['{"call":"config.addConfig","args":{"name":"m"}}'],
    ]);
  });

  it('keeps the order of members in both directions', async () => {
    const host = installHost(async ({ args }) => args);
    const result = await call<Record<string, unknown>>('debug.echo', { z: 1, a: { y: 2, b: 3 } });

    expect(host.postMessage.mock.calls[0]?.[0]).toBe(
      '{"call":"debug.echo","args":{"z":1,"a":{"y":2,"b":3}}}',
    );
    expect(JSON.stringify(result)).toBe('{"z":1,"a":{"y":2,"b":3}}');
  });

  it.each([
    ['null', null],
    ['a list', [1, 'zwei']],
    ['a text', 'ok'],
  ])('answers with %s as the host sent it', async (_, value) => {
    installHost(async () => value);
    await expect(call('x.y')).resolves.toEqual(value);
  });

  it.each([
    ['an Error, as WebKit rejects', new Error('Call x.y not found'), 'Call x.y not found'],
    ['a bare text', '模型配置不存在', '模型配置不存在'],
    ['anything else', 42, '42'],
  ])('rejects with the failure text when the host rejects with %s', async (_, reason, text) => {
    window.webkit = { messageHandlers: { kivotra: { postMessage: () => Promise.reject(reason) } } };
    await expect(call('app.info')).rejects.toBe(text);
  });

  it('fails with a text when the host answers with no JSON text', async () => {
    window.webkit = { messageHandlers: { kivotra: { postMessage: async () => undefined } } };
    await expect(call('app.info')).rejects.toMatch(
      /^call app.info: the host answered with no JSON/,
    );
  });

  it('fails every call when no host is reachable', async () => {
    expect(isDesktop()).toBe(false);
    await expect(call('app.info')).rejects.toBe(NO_HOST_TEXT);
    expect(() => announceReady()).not.toThrow();
  });

  it('announces readiness as the call "app.ready"', async () => {
    const host = installHost(async () => null);
    expect(isDesktop()).toBe(true);
    announceReady();
    expect(host.postMessage).toHaveBeenCalledWith('{"call":"app.ready","args":{}}');
  });
});

// A WebSocket the test drives: it opens, answers and closes when told to.
class FakeSocket implements SocketLike {
  readyState = 0;
  readonly sent: string[] = [];
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(data);
  }
  close() {
    this.readyState = 3;
    this.onclose?.({});
  }
  accept() {
    this.readyState = 1;
    this.onopen?.({});
  }
  deliver(text: string) {
    this.onmessage?.({ data: text });
  }
  deliverBytes(text: string) {
    const bytes = new TextEncoder().encode(text);
    this.onmessage?.({
      data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length),
    });
  }
  fail() {
    this.readyState = 3;
    this.onerror?.({});
    this.onclose?.({});
  }
}

function installSockets(): FakeSocket[] {
  const sockets: FakeSocket[] = [];
  setSocketFactory((url) => {
    const socket = new FakeSocket(url);
    sockets.push(socket);
    return socket;
  });
  return sockets;
}

describe('bridge client over the WebSocket (serve mode)', () => {
  it.each([
    [{ protocol: 'http:', host: '127.0.0.1:8123' }, 'ws://127.0.0.1:8123/ws'],
    [{ protocol: 'https:', host: 'example.test' }, 'wss://example.test/ws'],
    [{ protocol: 'http:', host: '[::1]:80' }, 'ws://[::1]:80/ws'],
  ])('connects to the page host: %o → %s', (location, url) => {
    expect(socketUrl(location)).toBe(url);
  });

  it('sends numbered calls over one socket and settles each by its id', async () => {
    const sockets = installSockets();
    const info = call('app.info');
    const echo = call<Record<string, unknown>>('debug.echo', { z: 1, a: { y: 2, b: 3 } });
    const missing = call('no.such');
    expect(sockets).toHaveLength(1);
    expect(sockets[0]?.url).toBe(socketUrl(window.location));
    sockets[0]?.accept();
    await vi.waitFor(() => expect(sockets[0]?.sent).toHaveLength(3));
    expect(sockets[0]?.sent).toEqual([
      '{"id":1,"call":"app.info","args":{}}',
      '{"id":2,"call":"debug.echo","args":{"z":1,"a":{"y":2,"b":3}}}',
      '{"id":3,"call":"no.such","args":{}}',
    ]);

    // Answers in any order; stray frames change nothing.
    sockets[0]?.deliver('{"id":3,"ok":false,"error":"Call no.such not found"}');
    sockets[0]?.deliver('not json');
    sockets[0]?.deliver('{"id":99,"ok":true,"value":1}');
    sockets[0]?.deliver('{"id":2,"ok":true,"value":{"z":1,"a":{"y":2,"b":3}}}');
    sockets[0]?.deliver('{"id":1,"ok":true,"value":{"name":"Kivotra","version":"0.1.0"}}');
    await expect(info).resolves.toEqual({ name: 'Kivotra', version: '0.1.0' });
    expect(JSON.stringify(await echo)).toBe('{"z":1,"a":{"y":2,"b":3}}');
    await expect(missing).rejects.toBe('Call no.such not found');

    // A large answer comes as the bytes of its text.
    const large = call('stores.snapshot');
    await vi.waitFor(() => expect(sockets[0]?.sent).toHaveLength(4));
    sockets[0]?.deliverBytes('{"id":4,"ok":true,"value":{"title":"流式渲染 ✓"}}');
    await expect(large).resolves.toEqual({ title: '流式渲染 ✓' });

    // Later calls reuse the open socket.
    const later = call('app.info');
    await vi.waitFor(() => expect(sockets[0]?.sent).toHaveLength(5));
    sockets[0]?.deliver('{"id":5,"ok":true,"value":null}');
    await expect(later).resolves.toBeNull();
    expect(sockets).toHaveLength(1);
  });

  it('fails with the no-host text when the socket never opens, and tries again on the next call', async () => {
    const sockets = installSockets();
    const first = call('app.info');
    sockets[0]?.fail();
    await expect(first).rejects.toBe(NO_HOST_TEXT);

    const second = call('app.info');
    expect(sockets).toHaveLength(2);
    sockets[1]?.accept();
    await vi.waitFor(() => expect(sockets[1]?.sent).toHaveLength(1));
    sockets[1]?.deliver('{"id":1,"ok":true,"value":"ok"}');
    await expect(second).resolves.toBe('ok');
  });

  it('fails the calls on their way when the socket closes, and reconnects', async () => {
    const sockets = installSockets();
    const waiting = call('chat.send');
    sockets[0]?.accept();
    await vi.waitFor(() => expect(sockets[0]?.sent).toHaveLength(1));
    sockets[0]?.close();
    await expect(waiting).rejects.toBe(CONNECTION_LOST_TEXT);

    const next = call('app.info');
    expect(sockets).toHaveLength(2);
    sockets[1]?.accept();
    await vi.waitFor(() => expect(sockets[1]?.sent).toHaveLength(1));
    sockets[1]?.deliver('{"id":2,"ok":true,"value":1}');
    await expect(next).resolves.toBe(1);
  });

  it('hands frames without a call id to event listeners, and tells them when the socket drops', async () => {
    const sockets = installSockets();
    const events: unknown[] = [];
    const unlisten = onHostEvent((event) => events.push(event));
    const first = call('stores.snapshot');
    sockets[0]?.fail(); // never open: nothing was missed
    await expect(first).rejects.toBe(NO_HOST_TEXT);
    expect(events).toEqual([]);

    const snapshot = call('stores.snapshot');
    sockets[1]?.accept();
    await vi.waitFor(() => expect(sockets[1]?.sent).toHaveLength(1));
    sockets[1]?.deliver('{"type":"store","store":"config","seq":3,"ops":[]}');
    sockets[1]?.deliver('{"id":1,"ok":true,"value":{"seq":2}}');
    await snapshot;
    sockets[1]?.deliver('{"no":"type"}');
    // The events of one turn of the host's loop, in one frame.
    sockets[1]?.deliver(
      '[{"type":"store","store":"config","seq":4,"ops":[]},7,{"type":"engine","engine":"chat"}]',
    );
    sockets[1]?.close();
    expect(events).toEqual([
      { type: 'store', store: 'config', seq: 3, ops: [] },
      { type: 'store', store: 'config', seq: 4, ops: [] },
      { type: 'engine', engine: 'chat' },
      { type: 'connection', state: 'lost' },
    ]);
    unlisten();
  });

  it('lets the desktop window push events through window.__kivotraEvent, one or a turn of them', () => {
    const events: unknown[] = [];
    const unlisten = onHostEvent((event) => events.push(event));
    window.__kivotraEvent?.({ type: 'store', store: 'agents', seq: 1, ops: [] });
    window.__kivotraEvent?.('not an event');
    window.__kivotraEvent?.([
      { type: 'store', store: 'agents', seq: 2, ops: [] },
      null,
      { type: 'engine', engine: 'chat', run: 'r1', data: { streamingRoundId: null } },
      { type: 'store', store: 'agents', seq: 3, ops: [] },
    ]);
    expect(events).toEqual([
      { type: 'store', store: 'agents', seq: 1, ops: [] },
      { type: 'store', store: 'agents', seq: 2, ops: [] },
      { type: 'engine', engine: 'chat', run: 'r1', data: { streamingRoundId: null } },
      { type: 'store', store: 'agents', seq: 3, ops: [] },
    ]);
    unlisten();
  });

  it('leaves the desktop window on its script messages', async () => {
    const sockets = installSockets();
    installHost(async () => 'desktop');
    await expect(call('app.info')).resolves.toBe('desktop');
    expect(sockets).toHaveLength(0);
  });
});
