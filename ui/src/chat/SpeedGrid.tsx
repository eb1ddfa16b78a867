// The dots of one answer, one per few estimated tokens, coloured by the speed they came at; the
// speed bar; and the legend of the speed classes.

import { memo, useRef, useState, type MouseEvent } from 'react';

import type { SpeedDot } from '../bridge/records';
import { gridColumns } from './layout';
import {
  SPEED_TIERS,
  barFraction,
  dotTooltip,
  liveDotColor,
  liveDotTooltip,
  shownSpeed,
  speedText,
  tierColor,
} from './speed';
import { useElementWidth } from './useElementWidth';

export interface SpeedGridProps {
  dots: readonly SpeedDot[];
  streaming: boolean;
  dotSize?: number;
  currentTps: number;
  avgTps: number;
  totalTokens: number;
}

interface Tooltip {
  text: string;
  x: number;
  y: number;
}

// While an answer streams the grid keeps the columns it had when the stream began, so rows
// already drawn never reflow under the eye; afterwards it follows the width again.
function useColumns(width: number | undefined, dotSize: number, streaming: boolean) {
  const frozen = useRef<number | undefined>(undefined);
  const measured = width === undefined ? undefined : gridColumns(width, dotSize);
  if (!streaming) {
    frozen.current = undefined;
    return measured;
  }
  if (frozen.current === undefined) frozen.current = measured;
  return frozen.current;
}

// Dots are drawn in runs of this many, each redrawn only when its dots change: a streaming
// answer adds dots at the end, and the thousands before them stay as they are.
const DOTS_PER_RUN = 128;

function dotRuns(dots: readonly SpeedDot[]): SpeedDot[][] {
  const runs: SpeedDot[][] = [];
  for (let start = 0; start < dots.length; start += DOTS_PER_RUN) {
    runs.push(dots.slice(start, start + DOTS_PER_RUN));
  }
  return runs;
}

// The mirror keeps a dot's identity while later dots are added, so comparing the dots one by
// one tells whether a run changed.
function sameRun(
  a: { dots: readonly SpeedDot[]; cell: string },
  b: { dots: readonly SpeedDot[]; cell: string },
): boolean {
  return (
    a.cell === b.cell &&
    a.dots.length === b.dots.length &&
    a.dots.every((dot, index) => dot === b.dots[index])
  );
}

const DotRun = memo(function DotRun({ dots, cell }: { dots: readonly SpeedDot[]; cell: string }) {
  return (
    <>
      {dots.map((dot, index) => (
        <span
          key={index}
          className="speed-dot"
          data-tip={dotTooltip(dot.tps)}
          style={{ width: cell, height: cell, background: dot.color }}
        />
      ))}
    </>
  );
}, sameRun);

export function SpeedGrid({
  dots,
  streaming,
  dotSize = 8,
  currentTps,
  avgTps,
  totalTokens,
}: SpeedGridProps) {
  const box = useRef<HTMLDivElement>(null);
  const width = useElementWidth(box);
  const columns = useColumns(width, dotSize, streaming);
  const [tooltip, setTooltip] = useState<Tooltip | null>(null);

  // One handler for all dots: a long answer has thousands of them.
  const point = (event: MouseEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    const text = target.dataset?.tip;
    if (text === undefined) {
      if (tooltip) setTooltip(null);
      return;
    }
    setTooltip({ text, x: event.clientX + 12, y: event.clientY - 24 });
  };

  const speed = shownSpeed(streaming, currentTps, avgTps);
  const empty = !streaming && dots.length === 0;
  const cell = `${dotSize}px`;

  return (
    <div className="speed-grid">
      <div ref={box} className="speed-grid-box">
        {empty ? (
          <div className="speed-grid-empty">暂无输出</div>
        ) : (
          <div
            className={`speed-grid-dots${columns === undefined ? ' is-wrapping' : ''}`}
            role="img"
            aria-label={`速度网格，已输出 ${totalTokens} tokens`}
            style={
              columns === undefined
                ? undefined
                : { gridTemplateColumns: `repeat(${columns}, ${cell})` }
            }
            onMouseMove={point}
            onMouseLeave={() => setTooltip(null)}
          >
            {dotRuns(dots).map((run, index) => (
              <DotRun key={index} dots={run} cell={cell} />
            ))}
            {streaming ? (
              <span
                className="speed-dot speed-dot-live"
                data-testid="live-dot"
                data-tip={liveDotTooltip(currentTps)}
                style={{ width: cell, height: cell, background: liveDotColor(currentTps) }}
              />
            ) : null}
          </div>
        )}
      </div>
      {tooltip ? (
        <div className="speed-tooltip" role="tooltip" style={{ left: tooltip.x, top: tooltip.y }}>
          {tooltip.text}
        </div>
      ) : null}
      <div className="speed-bar">
        <div className="speed-bar-track">
          <div
            className="speed-bar-fill"
            data-testid="speed-bar-fill"
            style={{ width: `${barFraction(speed) * 100}%`, background: tierColor(speed) }}
          />
        </div>
        <span className="speed-bar-value">{speedText(speed)}</span>
      </div>
      <ul className="speed-legend">
        {SPEED_TIERS.map((info) => (
          <li key={info.tier}>
            <span className="speed-legend-swatch" style={{ background: info.color }} />
            {info.label}
          </li>
        ))}
      </ul>
    </div>
  );
}
