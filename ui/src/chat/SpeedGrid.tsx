// The dots of one answer, one per few estimated tokens, coloured by the speed they came at; the
// speed bar; and the legend of the speed classes.

import { memo, useRef, useState, type MouseEvent, type ReactNode } from 'react';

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

// Before the width is known the dots simply wrap, in runs of this many.
const DOTS_PER_RUN = 128;

// The dots in rows of `columns` (or in runs while the width is not known yet). Rows are laid out
// one below the other rather than as one CSS grid: a grid of thousands of dots is laid out whole
// again for every dot added, a stack of rows only in its last row.
function dotRows(dots: readonly SpeedDot[], columns: number | undefined): SpeedDot[][] {
  const size = columns ?? DOTS_PER_RUN;
  const rows: SpeedDot[][] = [];
  for (let start = 0; start < dots.length; start += size) {
    rows.push(dots.slice(start, start + size));
  }
  return rows;
}

interface DotRowProps {
  dots: readonly SpeedDot[];
  cell: string;
  // The live dot drawn after the row's dots.
  live?: ReactNode;
  wrapping: boolean;
}

// The mirror keeps a dot's identity while later dots are added, so comparing the dots one by
// one tells whether a row changed: finished rows are not drawn again.
function sameRow(a: DotRowProps, b: DotRowProps): boolean {
  return (
    a.cell === b.cell &&
    a.wrapping === b.wrapping &&
    a.live === b.live &&
    a.dots.length === b.dots.length &&
    a.dots.every((dot, index) => dot === b.dots[index])
  );
}

const DotRow = memo(function DotRow({ dots, cell, live, wrapping }: DotRowProps) {
  const cells = dots.map((dot, index) => (
    <span
      key={index}
      className="speed-dot"
      data-tip={dotTooltip(dot.tps)}
      style={{ width: cell, height: cell, background: dot.color }}
    />
  ));
  if (wrapping) {
    return (
      <>
        {cells}
        {live}
      </>
    );
  }
  return (
    <div className="speed-grid-row" style={{ height: cell }}>
      {cells}
      {live}
    </div>
  );
}, sameRow);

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

  const cell = `${dotSize}px`;
  const rows = dotRows(dots, columns);
  // The live dot follows the last dot: in the last row while it has room, else in a row of its
  // own.
  const lastRow = rows[rows.length - 1];
  const lastHasRoom = lastRow !== undefined && (columns === undefined || lastRow.length < columns);
  let liveRow = -1;
  if (streaming) liveRow = lastHasRoom ? rows.length - 1 : rows.length;
  const live = streaming ? (
    <span
      className="speed-dot speed-dot-live"
      data-testid="live-dot"
      data-tip={liveDotTooltip(currentTps)}
      style={{ width: cell, height: cell, background: liveDotColor(currentTps) }}
    />
  ) : undefined;

  const speed = shownSpeed(streaming, currentTps, avgTps);
  const empty = !streaming && dots.length === 0;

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
            onMouseMove={point}
            onMouseLeave={() => setTooltip(null)}
          >
            {rows.map((row, index) => (
              <DotRow
                key={index}
                dots={row}
                cell={cell}
                wrapping={columns === undefined}
                live={index === liveRow ? live : undefined}
              />
            ))}
            {liveRow === rows.length ? (
              <DotRow dots={[]} cell={cell} wrapping={columns === undefined} live={live} />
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
