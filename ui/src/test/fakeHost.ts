// A desktop host for component tests: records every call the page makes and answers it with
// `answer` (null by default). Install in a test, remove with the returned function.

import { vi } from 'vitest';

export interface RecordedCall {
  call: string;
  args: Record<string, unknown>;
}

export function installFakeHost(
  answer: (call: RecordedCall) => unknown | Promise<unknown> = () => null,
) {
  const calls: RecordedCall[] = [];
  const postMessage = vi.fn(async (text: unknown) => {
    const message = JSON.parse(text as string) as RecordedCall;
    calls.push(message);
    return JSON.stringify((await answer(message)) ?? null);
  });
  window.webkit = { messageHandlers: { kivotra: { postMessage } } };
  return {
    calls,
    // The calls made so far with this name, their arguments only.
    argsOf: (name: string) => calls.filter((c) => c.call === name).map((c) => c.args),
    remove: () => {
      delete window.webkit;
    },
  };
}
