// Sizes of the chat's grids and the cutting of long texts.

// Columns of a speed grid: as many dots (and their 2-pixel gaps) as fit in the width.
export function gridColumns(width: number, dotSize: number): number {
  return Math.max(1, Math.floor((width + 2) / (dotSize + 2)));
}

// Columns of a round's cards, by the number of answers and the window's width.
export function roundColumns(responses: number, windowWidth: number): number {
  if (responses <= 1 || windowWidth < 768) return 1;
  if (responses === 2 || windowWidth < 1280) return 2;
  return 3;
}

export interface Cut {
  text: string;
  cut: boolean;
}

// The first `limit` UTF-16 units of `text`; a surrogate pair on the border is left out whole
// rather than split into half a character.
export function cutText(text: string, limit: number): Cut {
  if (text.length <= limit) return { text, cut: false };
  let end = limit;
  const last = text.charCodeAt(end - 1);
  if (end > 0 && last >= 0xd800 && last <= 0xdbff) end -= 1;
  return { text: text.slice(0, end), cut: true };
}
