// The speed grid's dots drawn on a canvas. A long answer has thousands of dots; as elements each
// one is laid out, painted and layered by the browser on every frame the grid grows, which made
// the dots the largest part of a streaming page's drawing. On a canvas a new dot costs one small
// fill, and the dots already drawn stay as they are.

import type { SpeedDot } from '../bridge/records';

// Gap between dots and their corner rounding, in CSS pixels.
export const DOT_GAP = 2;
const DOT_RADIUS = 2;

export interface GridGeometry {
  columns: number;
  dotSize: number;
}

// Top-left corner of the dot at `index`, in CSS pixels from the grid's corner.
export function dotPosition(index: number, { columns, dotSize }: GridGeometry) {
  const pitch = dotSize + DOT_GAP;
  return { x: (index % columns) * pitch, y: Math.floor(index / columns) * pitch };
}

// Size of a grid holding `count` cells (dots and the live dot).
export function gridSize(count: number, { columns, dotSize }: GridGeometry) {
  const pitch = dotSize + DOT_GAP;
  const rows = Math.ceil(count / columns);
  return {
    width: Math.max(0, Math.min(count, columns) * pitch - DOT_GAP),
    height: Math.max(0, rows * pitch - DOT_GAP),
  };
}

// Index of the cell under a point (CSS pixels from the grid's corner), or -1 in a gap or
// outside the `count` cells.
export function cellAt(x: number, y: number, count: number, geometry: GridGeometry): number {
  const { columns, dotSize } = geometry;
  const pitch = dotSize + DOT_GAP;
  if (x < 0 || y < 0) return -1;
  const column = Math.floor(x / pitch);
  const row = Math.floor(y / pitch);
  if (column >= columns || x - column * pitch >= dotSize || y - row * pitch >= dotSize) return -1;
  const index = row * columns + column;
  return index < count ? index : -1;
}

// What a canvas already shows, so that the next drawing adds only the new dots.
export interface Drawn {
  geometry: GridGeometry;
  scale: number;
  count: number;
  // The last dot drawn: when the answer starts over (a retry), its dots are new objects.
  last: SpeedDot | undefined;
}

// Whether the dots drawn so far are still the first ones of `dots`, in the same places.
export function canExtend(
  drawn: Drawn | null,
  dots: readonly SpeedDot[],
  geometry: GridGeometry,
  scale: number,
): boolean {
  return (
    drawn !== null &&
    drawn.scale === scale &&
    drawn.geometry.columns === geometry.columns &&
    drawn.geometry.dotSize === geometry.dotSize &&
    drawn.count <= dots.length &&
    (drawn.count === 0 || dots[drawn.count - 1] === drawn.last)
  );
}

type Context = Pick<CanvasRenderingContext2D, 'fillStyle' | 'beginPath' | 'fill' | 'fillRect'> &
  Partial<Pick<CanvasRenderingContext2D, 'roundRect'>>;

// Draws dots `from` to the end. The context is already scaled to CSS pixels.
export function drawDots(
  context: Context,
  dots: readonly SpeedDot[],
  from: number,
  geometry: GridGeometry,
) {
  const { dotSize } = geometry;
  for (let index = from; index < dots.length; index++) {
    const { x, y } = dotPosition(index, geometry);
    context.fillStyle = dots[index]!.color;
    if (context.roundRect) {
      context.beginPath();
      context.roundRect(x, y, dotSize, dotSize, DOT_RADIUS);
      context.fill();
    } else {
      context.fillRect(x, y, dotSize, dotSize);
    }
  }
}
