// The chat mode's page. It stays mounted while other modes are shown (hidden, not removed), so
// streams and what is typed survive a change of mode.

import { useMemo, useRef } from 'react';

import { useStore } from '../bridge/StoresProvider';
import type { ChatRound, ModelConfig } from '../bridge/records';
import { InputBar } from './InputBar';
import { RoundView } from './RoundView';
import { useChatEngine } from './useChatEngine';
import { useFollowRound } from './useFollowRound';
import { RoundsListContext, useListPlaced } from './useOnScreen';
import './ChatPage.css';
import './rounds.css';

export interface ChatPageProps {
  visible: boolean;
  onOpenConfig: () => void;
}

function NoModels({ onOpenConfig }: { onOpenConfig: () => void }) {
  return (
    <div className="chat-empty">
      <div className="chat-empty-emoji" aria-hidden>
        ⚙️
      </div>
      <h2>先配置模型</h2>
      <p>点击左侧「模型配置」添加至少一个 LLM，然后即可开始对话</p>
      <button type="button" className="chat-empty-button" onClick={onOpenConfig}>
        打开模型配置
      </button>
    </div>
  );
}

function Ready({ models }: { models: ModelConfig[] }) {
  return (
    <div className="chat-empty">
      <div className="chat-empty-emoji" aria-hidden>
        ⚡
      </div>
      <h2>开始对话</h2>
      <p>{`已启用 ${models.length} 个模型。输入消息，同时测试所有模型的速度与质量。`}</p>
      <ul className="chat-model-chips" aria-label="已启用的模型">
        {models.map((model) => (
          <li key={model.id} className="chat-model-chip" style={{ borderLeftColor: model.color }}>
            <span className="chat-model-chip-icon" aria-hidden>
              {model.icon}
            </span>
            <span>{model.name}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Rounds({
  rounds,
  configs,
  dotSize,
  onRetry,
}: {
  rounds: ChatRound[];
  configs: ModelConfig[];
  dotSize: number;
  onRetry: (roundId: string, llmId: string) => void;
}) {
  // Every configuration, enabled or not: a disabled model's earlier answers keep their cards.
  const byId = useMemo(() => new Map(configs.map((c) => [c.id, c])), [configs]);
  return (
    <ol className="chat-rounds">
      {rounds.map((round) => (
        <li key={round.id} className="chat-round">
          <RoundView round={round} configs={byId} dotSize={dotSize} onRetry={onRetry} />
        </li>
      ))}
    </ol>
  );
}

export function ChatPage({ visible, onOpenConfig }: ChatPageProps) {
  const { currentSession, currentSessionId } = useStore('sessions');
  const { configs, settings } = useStore('config');
  const engine = useChatEngine();
  const list = useRef<HTMLDivElement>(null);
  useFollowRound(list, engine.streamingRoundId, visible, currentSessionId);
  // After the list has its first scroll position (a layout effect of useFollowRound).
  useListPlaced(list);
  const session = currentSession?.id === currentSessionId ? currentSession : undefined;
  const enabled = configs.filter((c) => c.enabled);

  let body;
  if (session && session.rounds.length > 0) {
    body = (
      <Rounds
        rounds={session.rounds}
        configs={configs}
        dotSize={settings.dotSize}
        onRetry={engine.retry}
      />
    );
  } else if (enabled.length === 0) body = <NoModels onOpenConfig={onOpenConfig} />;
  else body = <Ready models={enabled} />;

  return (
    <section className="chat-page" hidden={!visible} data-testid="chat-page">
      <div ref={list} className="chat-scroll">
        <RoundsListContext.Provider value={list}>{body}</RoundsListContext.Provider>
      </div>
      <InputBar
        onSend={engine.send}
        onStop={engine.stop}
        streaming={engine.streamingRoundId !== null}
        disabled={enabled.length === 0}
      />
    </section>
  );
}
