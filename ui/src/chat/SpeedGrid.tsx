// The dots of one answer, one per few estimated tokens, coloured by the speed they came at; the
// speed bar; and the legend of the speed classes.

import { memo, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from 'react';

import type { SpeedDot } from '../bridge/records';
import {
  DOT_GAP,
  canExtend,
  cellAt,
  dotPosition,
  drawDots,
  gridSize,
  type Drawn,
  type GridGeometry,
} from './dotCanvas';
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
import { useDevicePixelRatio } from './useDevicePixelRatio';
import { useElementWidth } from './useElementWidth';

export interface SpeedGridProps {
  dots: readonly SpeedDot[];
  // False while the card is far from the view: the canvases keep their size, undrawn.
  paintDots?: boolean;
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
// already drawn never reflow under the eye; afterwards it follows the width again. The kept
// columns are state, set while drawing only when the stream starts, when the width first
// becomes known during it, and when it ends. `cut` says the kept columns are wider than the
// width now holds.
function useColumns(width: number | undefined, dotSize: number, streaming: boolean) {
  const measured = width === undefined ? undefined : gridColumns(width, dotSize);
  const [frozen, setFrozen] = useState(streaming ? measured : undefined);
  const next = streaming ? (frozen ?? measured) : undefined;
  if (next !== frozen) setFrozen(next);
  const columns = streaming ? next : measured;
  const cut = columns !== undefined && measured !== undefined && columns > measured;
  return { columns, cut };
}

interface LiveDot {
  color: string;
  tip: string;
}

interface LiveDotProps {
  live: LiveDot;
  cell: string;
  // Where it stands on the canvas; as an element among elements it simply follows the dots.
  at?: { x: number; y: number };
}

function LiveDotMark({ live, cell, at }: LiveDotProps) {
  return (
    <span
      className="speed-dot speed-dot-live"
      data-testid="live-dot"
      data-tip={live.tip}
      style={{
        width: cell,
        height: cell,
        background: live.color,
        ...(at ? { position: 'absolute', left: at.x, top: at.y } : null),
      }}
    />
  );
}

// Before the width is known the dots simply wrap, as elements.
interface WrappingDotsProps {
  dots: readonly SpeedDot[];
  cell: string;
  live?: LiveDot;
}

function WrappingDots({ dots, cell, live }: WrappingDotsProps) {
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
      {live ? <LiveDotMark live={live} cell={cell} /> : null}
    </>
  );
}

// Rows added to a streaming grid's last canvas at a time: a new size clears a canvas, and every
// dot on it would have to be drawn again for each new row.
const ROWS_PER_GROWTH = 16;

// Rows on one canvas. Browsers refuse canvases much taller than 30,000 pixels, which the dots
// of a very long answer would need; and a full sheet is never drawn again.
export const SHEET_ROWS = 256;

interface SheetProps {
  // The sheet's dots, and the index of its first one in the answer's dots.
  dots: readonly SpeedDot[];
  from: number;
  geometry: GridGeometry;
  width: number;
  top: number;
  // The last sheet of a streaming answer: the live dot follows its dots, and it grows.
  growing: boolean;
  scale: number;
  paint: boolean;
}

function sameSheet(a: SheetProps, b: SheetProps): boolean {
  return (
    a.from === b.from &&
    a.geometry === b.geometry &&
    a.width === b.width &&
    a.top === b.top &&
    a.growing === b.growing &&
    a.scale === b.scale &&
    a.paint === b.paint &&
    a.dots.length === b.dots.length &&
    a.dots[0] === b.dots[0] &&
    a.dots[a.dots.length - 1] === b.dots[b.dots.length - 1]
  );
}

// One canvas of the grid, which only ever draws the dots it has not drawn yet.
const DotSheet = memo(function DotSheet(props: SheetProps) {
  const { dots, from, geometry, width, top, growing, scale, paint } = props;
  const canvas = useRef<HTMLCanvasElement>(null);
  const drawn = useRef<Drawn | null>(null);
  const rows = Math.max(1, Math.ceil((dots.length + (growing ? 1 : 0)) / geometry.columns));
  const canvasRows = growing ? Math.ceil(rows / ROWS_PER_GROWTH) * ROWS_PER_GROWTH : rows;
  const height = gridSize(canvasRows * geometry.columns, geometry).height;

  useLayoutEffect(() => {
    const element = canvas.current;
    if (!element || !paint) return;
    const pixelWidth = Math.ceil(width * scale);
    const pixelHeight = Math.ceil(height * scale);
    const resized = element.width !== pixelWidth || element.height !== pixelHeight;
    if (resized) {
      element.width = pixelWidth;
      element.height = pixelHeight;
    }
    const context = element.getContext('2d');
    if (!context) return;
    let start = 0;
    if (!resized && canExtend(drawn.current, dots, geometry, scale)) {
      start = drawn.current!.count;
    } else {
      context.setTransform(1, 0, 0, 1, 0, 0);
      context.clearRect(0, 0, element.width, element.height);
    }
    context.setTransform(scale, 0, 0, scale, 0, 0);
    drawDots(context, dots, start, geometry);
    drawn.current = { geometry, scale, count: dots.length, last: dots[dots.length - 1] };
  });

  return (
    <canvas ref={canvas} style={{ top, width, height }} data-from={from} data-dots={dots.length} />
  );
}, sameSheet);

// The dots in rows of `columns` on canvases of SHEET_ROWS rows; the live dot is an element on
// top of them, in the next cell, so that it can pulse.
function DotCanvas({
  dots,
  geometry,
  live,
  paint,
}: {
  dots: readonly SpeedDot[];
  geometry: GridGeometry;
  live?: LiveDot;
  paint: boolean;
}) {
  const scale = useDevicePixelRatio();
  const streaming = live !== undefined;
  const cells = dots.length + (streaming ? 1 : 0);
  const size = gridSize(cells, geometry);
  // Every canvas spans the whole row from the start, so only a new row changes its size.
  const width = gridSize(geometry.columns, geometry).width;
  const perSheet = SHEET_ROWS * geometry.columns;
  const sheets = Math.max(1, Math.ceil(cells / perSheet));
  const sheetHeight = SHEET_ROWS * (geometry.dotSize + DOT_GAP);

  const cell = `${geometry.dotSize}px`;
  return (
    <div className="speed-grid-canvas" style={{ width, height: size.height }}>
      <div className="speed-grid-canvas-clip">
        {Array.from({ length: sheets }, (_, sheet) => (
          <DotSheet
            key={sheet}
            dots={dots.slice(sheet * perSheet, (sheet + 1) * perSheet)}
            from={sheet * perSheet}
            geometry={geometry}
            width={width}
            top={sheet * sheetHeight}
            growing={streaming && sheet === sheets - 1}
            scale={scale}
            paint={paint}
          />
        ))}
      </div>
      {live ? (
        <LiveDotMark live={live} cell={cell} at={dotPosition(dots.length, geometry)} />
      ) : null}
    </div>
  );
}

// The tooltip text of what the pointer is on: the live dot or a dot of the canvas.
function tipAt(event: MouseEvent<HTMLElement>, dots: readonly SpeedDot[], geometry?: GridGeometry) {
  const target = event.target as HTMLElement;
  if (target.dataset?.tip !== undefined) return target.dataset.tip;
  if (!geometry || target.tagName !== 'CANVAS') return undefined;
  const from = Number(target.dataset.from ?? 0);
  const count = Math.min(SHEET_ROWS * geometry.columns, dots.length - from);
  const box = target.getBoundingClientRect();
  const index = cellAt(event.clientX - box.left, event.clientY - box.top, count, geometry);
  return index < 0 ? undefined : dotTooltip(dots[from + index]!.tps);
}

export function SpeedGrid({
  dots,
  paintDots = true,
  streaming,
  dotSize = 8,
  currentTps,
  avgTps,
  totalTokens,
}: SpeedGridProps) {
  const box = useRef<HTMLDivElement>(null);
  const width = useElementWidth(box);
  const { columns, cut } = useColumns(width, dotSize, streaming);
  const [tooltip, setTooltip] = useState<Tooltip | null>(null);
  const geometry = useMemo(
    () => (columns === undefined ? undefined : { columns, dotSize }),
    [columns, dotSize],
  );

  // One handler for the whole grid: a long answer has thousands of dots.
  const point = (event: MouseEvent<HTMLDivElement>) => {
    const text = tipAt(event, dots, geometry);
    if (text === undefined) {
      if (tooltip) setTooltip(null);
      return;
    }
    setTooltip({ text, x: event.clientX + 12, y: event.clientY - 24 });
  };

  const cell = `${dotSize}px`;
  // Where the width can be measured it is measured before the grid is first painted (or, in a
  // hidden page, when it is shown): the dots of a long answer are then not made as elements only
  // to be thrown away; they wrap as elements only where it cannot be measured.
  const measuring = typeof ResizeObserver !== 'undefined';
  const live = streaming
    ? { color: liveDotColor(currentTps), tip: liveDotTooltip(currentTps) }
    : undefined;

  const speed = shownSpeed(streaming, currentTps, avgTps);
  const empty = !streaming && dots.length === 0;

  return (
    <div className="speed-grid">
      <div ref={box} className="speed-grid-box">
        {empty ? (
          <div className="speed-grid-empty">暂无输出</div>
        ) : (
          <div
            // Cut off only while the card is narrower than the kept columns: a clip around the
            // pulsing live dot made the browser paint the whole grid at every frame of a stream.
            className={`speed-grid-dots${columns === undefined ? ' is-wrapping' : cut ? ' is-cut' : ''}`}
            role="img"
            aria-label={`速度网格，已输出 ${totalTokens} tokens`}
            onMouseMove={point}
            onMouseLeave={() => setTooltip(null)}
          >
            {geometry ? (
              <DotCanvas dots={dots} geometry={geometry} live={live} paint={paintDots} />
            ) : measuring ? null : (
              <WrappingDots dots={dots} cell={cell} live={live} />
            )}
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
