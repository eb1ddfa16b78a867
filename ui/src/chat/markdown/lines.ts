// Lines of a streamed text: where they start, and whether the last one has ended.

export function lineStart(text: string, offset: number): number {
  return Math.max(text.lastIndexOf('\n', offset - 1), text.lastIndexOf('\r', offset - 1)) + 1;
}

// Where the line after the one containing `offset` starts, or -1 while that line is the last.
export function nextLineStart(text: string, offset: number): number {
  for (let i = offset; i < text.length; i++) {
    const c = text[i];
    if (c === '\n') return i + 1;
    // A final CR may still become CRLF.
    if (c === '\r') return i + 1 < text.length ? (text[i + 1] === '\n' ? i + 2 : i + 1) : -1;
  }
  return -1;
}

// True when the line that starts at `offset` has ended, so appending text cannot change how
// it begins (a `***` that becomes `***b` stops being a rule and joins the paragraph above).
export function lineComplete(text: string, offset: number): boolean {
  return nextLineStart(text, offset) !== -1;
}

const BLANK_LINE = /(?:\r\n|\r|\n)[ \t]*(?:\r\n|\r|\n)/;

// Whether a stretch of text holds an empty line (one of spaces and tabs at most).
export function holdsBlankLine(text: string): boolean {
  return BLANK_LINE.test(text);
}
