// The chat engine as the page sees it: which round is streaming, and the send, stop and retry
// requests. The engine answers the requests at once and reports the streaming round through the
// "chat" event, so the views never guess it.

import { useCallback, useEffect, useState } from 'react';

import { call, onHostEvent, type CallArgs } from '../bridge/client';

export interface ChatEngine {
  streamingRoundId: string | null;
  send: (text: string) => void;
  stop: () => void;
  retry: (roundId: string, llmId: string) => void;
}

function roundIdOf(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function request(name: string, args: CallArgs): void {
  call(name, args).catch((text: unknown) => console.error(`${name} 失败:`, text));
}

export function useChatEngine(): ChatEngine {
  const [streamingRoundId, setStreamingRoundId] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    // An event that arrived before an answer to chat.state is the newer news.
    let heardSince = 0;
    let asked = 0;
    const ask = () => {
      const asking = ++asked;
      heardSince = 0;
      call<{ streamingRoundId?: unknown } | null>('chat.state').then(
        (state) => {
          if (live && asking === asked && heardSince === 0) {
            setStreamingRoundId(roundIdOf(state?.streamingRoundId));
          }
        },
        () => {
          // An engine that cannot say streams nothing the page could stop.
          if (live && asking === asked && heardSince === 0) setStreamingRoundId(null);
        },
      );
    };
    const off = onHostEvent((event) => {
      if (event.type === 'chat') {
        heardSince += 1;
        setStreamingRoundId(roundIdOf(event.streamingRoundId));
      } else if (event.type === 'connection' && event.state === 'lost') {
        // Events sent while the connection was down are gone; the engine knows the present.
        ask();
      }
    });
    ask();
    return () => {
      live = false;
      off();
    };
  }, []);

  const send = useCallback((text: string) => request('chat.send', { text }), []);
  const stop = useCallback(() => request('chat.stop', {}), []);
  const retry = useCallback(
    (roundId: string, llmId: string) => request('chat.retry', { roundId, llmId }),
    [],
  );

  return { streamingRoundId, send, stop, retry };
}
