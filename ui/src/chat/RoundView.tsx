// One round of the chat: the user's message on the right and the models' answers below it.

import { memo, useEffect, useState } from 'react';

import type { ChatRound, ModelConfig } from '../bridge/records';
import { roundColumns } from './layout';
import { rankResponses } from './metrics';
import { ResponseCard } from './ResponseCard';
import { UserMessageBubble } from './UserMessageBubble';

export interface RoundViewProps {
  round: ChatRound;
  configs: ReadonlyMap<string, ModelConfig>;
  dotSize: number;
  onRetry?: (roundId: string, llmId: string) => void;
}

function windowWidth(): number {
  return typeof window === 'undefined' ? 1280 : window.innerWidth;
}

// The window's width, following resizes.
export function useWindowWidth(): number {
  const [width, setWidth] = useState(windowWidth);
  useEffect(() => {
    const update = () => setWidth(windowWidth());
    window.addEventListener('resize', update);
    return () => window.removeEventListener('resize', update);
  }, []);
  return width;
}

// Rounds that did not change keep their identity in the mirror, so a streaming round redraws
// alone.
export const RoundView = memo(function RoundView({
  round,
  configs,
  dotSize,
  onRetry,
}: RoundViewProps) {
  const width = useWindowWidth();
  const ranks = rankResponses(round.responses);
  const columns = roundColumns(round.responses.length, width);

  return (
    <div className="round-view" data-round-id={round.id}>
      <div className="round-user">
        <UserMessageBubble text={round.userMessage} timestamp={round.timestamp} />
      </div>
      <div
        className="round-cards"
        style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}
      >
        {round.responses.map((response) => {
          const config = configs.get(response.llmId);
          // A model deleted since: its answer still counted in the ranking, but has no card.
          if (!config) return null;
          return (
            <ResponseCard
              key={response.llmId}
              config={config}
              response={response}
              rank={ranks.get(response.llmId) ?? 0}
              dotSize={dotSize}
              onRetry={onRetry ? () => onRetry(round.id, response.llmId) : undefined}
            />
          );
        })}
      </div>
    </div>
  );
});
