import { afterEach, describe, expect, it, vi } from 'vitest';

import { NO_HOST_TEXT, announceReady, call, isDesktop } from './client';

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

afterEach(() => {
  delete window.webkit;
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
    await expect(call('app.info')).rejects.toMatch(/^call app.info: the host answered with no JSON/);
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
