// Status and rank marks: a response card's header has both, and a workflow run or a coach
// comparison can show the same.

import { AlertCircle, Square } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import './badges.css';

// "stopped": ended by the user, neither finished nor failed.
export type BadgeStatus = 'pending' | 'streaming' | 'done' | 'error' | 'stopped';

const STATUS_TEXT: Record<BadgeStatus, string> = {
  streaming: '流式输出',
  pending: '等待中',
  done: '完成',
  error: '错误',
  stopped: '已停止',
};

function StatusMark({ status }: { status: string }) {
  if (status === 'error') return <AlertCircle size={12} strokeWidth={2.2} aria-hidden />;
  if (status === 'stopped') return <Square size={9} strokeWidth={2.6} aria-hidden />;
  return <span className="status-dot" aria-hidden />;
}

// The status's colour and mark with its own text, or `label` instead; an unknown status shows
// nothing.
export function StatusBadge({ status, label }: { status: string; label?: string }) {
  if (!Object.hasOwn(STATUS_TEXT, status)) return null;
  const text = label ?? STATUS_TEXT[status as BadgeStatus];
  return (
    <span className={`status-badge status-${status}`}>
      <StatusMark status={status} />
      {text}
    </span>
  );
}

export function rankLabel(rank: number): string {
  switch (rank) {
    case 1:
      return '🥇 #1';
    case 2:
      return '🥈 #2';
    case 3:
      return '🥉 #3';
    default:
      return `#${rank}`;
  }
}

function rankClass(rank: number): string {
  return rank >= 1 && rank <= 3 ? `rank-${rank}` : 'rank-other';
}

// Pops when its rank changes (not when first drawn). Answers streaming at about the same speed
// swap ranks several times a second: a change during a pop lets that pop play out instead of
// starting it again, so the badge stays readable (and the page is not redrawn for each swap).
// An answer out of the race (failed or stopped) wears the grey badge with its bare number.
export function RankBadge({ rank, outOfRace = false }: { rank: number; outOfRace?: boolean }) {
  const previous = useRef(rank);
  const [popping, setPopping] = useState(false);
  useEffect(() => {
    if (previous.current === rank) return;
    previous.current = rank;
    setPopping(true);
  }, [rank]);
  return (
    <span
      className={`rank-badge ${outOfRace ? 'rank-other' : rankClass(rank)}${popping ? ' is-popping' : ''}`}
      data-testid="rank-badge"
      onAnimationEnd={() => setPopping(false)}
    >
      {outOfRace ? `#${rank}` : rankLabel(rank)}
    </span>
  );
}
