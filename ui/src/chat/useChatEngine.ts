// The chat engine as the page sees it: which round is streaming, and the send, stop and retry
// requests. The engine answers the requests at once and reports the streaming round through its
// engine events, so the views never guess it.

import { useCallback } from 'react';

import { callHost } from '../bridge/calls';
import { useEngineState, type EngineDefinition } from '../bridge/engines';
import { failureReporter } from '../components/failures';

export interface ChatEngine {
  streamingRoundId: string | null;
  send: (text: string) => void;
  stop: () => void;
  retry: (roundId: string, llmId: string) => void;
}

export interface ChatEngineState {
  streamingRoundId: string | null;
}

function roundIdOf(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

// `chat.state` answers, and each chat event carries, the round streaming now (null when none).
function readState(value: unknown): ChatEngineState {
  const id = roundIdOf((value as { streamingRoundId?: unknown } | null)?.streamingRoundId);
  return { streamingRoundId: id };
}

export const CHAT_ENGINE: EngineDefinition<ChatEngineState> = {
  engine: 'chat',
  stateCall: 'chat.state',
  initial: { streamingRoundId: null },
  read: readState,
  reduce: (state, { data }) => {
    const next = readState(data);
    // The same round again leaves the page as it is.
    return next.streamingRoundId === state.streamingRoundId ? state : next;
  },
};

export function useChatEngine(): ChatEngine {
  const { streamingRoundId } = useEngineState(CHAT_ENGINE);

  const send = useCallback((text: string) => {
    callHost('chat.send', { text }).catch(failureReporter('发送消息失败'));
  }, []);
  const stop = useCallback(() => {
    callHost('chat.stop').catch(failureReporter('停止生成失败'));
  }, []);
  const retry = useCallback((roundId: string, llmId: string) => {
    callHost('chat.retry', { roundId, llmId }).catch(failureReporter('重试失败'));
  }, []);

  return { streamingRoundId, send, stop, retry };
}
