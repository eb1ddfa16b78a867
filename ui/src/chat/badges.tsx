// The status and rank marks in a response card's header.

import { AlertCircle } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import type { ResponseStatus } from '../bridge/records';
import { rankLabel } from './metrics';

const STATUS_TEXT: Record<ResponseStatus, string> = {
  streaming: '流式输出',
  pending: '等待中',
  done: '完成',
  error: '错误',
};

export function StatusBadge({ status }: { status: string }) {
  const text = STATUS_TEXT[status as ResponseStatus];
  if (!text) return null;
  return (
    <span className={`status-badge status-${status}`}>
      {status === 'error' ? (
        <AlertCircle size={12} strokeWidth={2.2} aria-hidden />
      ) : (
        <span className="status-dot" aria-hidden />
      )}
      {text}
    </span>
  );
}

function rankClass(rank: number): string {
  return rank >= 1 && rank <= 3 ? `rank-${rank}` : 'rank-other';
}

// Pops when its rank changes (not when first drawn). Answers streaming at about the same speed
// swap ranks several times a second: a change during a pop lets that pop play out instead of
// starting it again, so the badge stays readable (and the page is not redrawn for each swap).
export function RankBadge({ rank }: { rank: number }) {
  const previous = useRef(rank);
  const [popping, setPopping] = useState(false);
  useEffect(() => {
    if (previous.current === rank) return;
    previous.current = rank;
    setPopping(true);
  }, [rank]);
  return (
    <span
      className={`rank-badge ${rankClass(rank)}${popping ? ' is-popping' : ''}`}
      data-testid="rank-badge"
      onAnimationEnd={() => setPopping(false)}
    >
      {rankLabel(rank)}
    </span>
  );
}
