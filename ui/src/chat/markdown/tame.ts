// Bounds on the work a model's answer can give the Markdown parser.
//
// micromark opens a container (list item, block quote) for every mark at the start of a line and
// walks the events of a whole paragraph again for every emphasis or link delimiter in it; hostile
// text (thousands of nested containers, tens of thousands of `*` or `[` in one paragraph, a table
// ten thousand columns wide, a hundred thousand footnotes) costs it minutes, and the trees such
// text makes overflow the stack of the recursive steps after it. `tame` rewrites the text before
// it is parsed so that none of the bounds below is passed. Where a line would pass the bound on
// containers, table cells or marks, its paragraph ends there and the rest of it, up to the next
// blank line, becomes a fenced code block at the top level: its text is shown as it is, costs the
// parser next to nothing, and nothing begun before it can reach into it (a backslash before each
// further mark would cost the parser more than the marks themselves). Footnotes and definitions
// past their bound lose their meaning by a backslash before their `[`. Ordinary Markdown stays
// far below every bound and passes through unchanged.
//
// Lines are read in order and each is rewritten from the lines before it only: a streamed text is
// rewritten piece by piece as it is whole, except its last line (the block renderer relies on it).
//
// The code of fenced blocks is left alone: its marks cost the parser nothing. A fence is followed
// only where its container is known for certain (at the top level or inside list items whose
// start was unmistakable), because a line wrongly taken for code would escape the bounds; code in
// a fence that is not followed is counted as text, which only matters to code that itself passes
// a bound. Table rows are counted apart (the parser reads each cell apart) under the same rule.

// Container marks (list markers and `>`) a line may open; the parser's nesting depth is bounded by
// these, and by the column a mark may stand at (the containers a line continues take at least one
// column each).
export const MAX_CONTAINER_MARKS = 32;
export const MAX_CONTAINER_COLUMN = 64;
// Leading whitespace past this column is cut (outside followed fences).
export const MAX_INDENT = 256;
// Emphasis, link, code, math and entity marks in one paragraph (counted across lines until a
// blank line or the start of a list item, which surely begins a new paragraph).
export const INLINE_MARKS = 500;
// Cells of a table row; a line with more makes no table.
export const MAX_TABLE_COLUMNS = 128;
// Footnote calls and definitions (`[^`) in a text, and link reference definitions.
export const MAX_FOOTNOTE_MARKS = 200;
export const MAX_DEFINITIONS = 200;

import type { RootContent } from 'mdast';

const codes = (chars: string) => new Set([...chars].map((c) => c.charCodeAt(0)));
const MARKS = codes('*_~[]`<$&');
const RUNS = codes('*_~$`');
// The fence of the code block that holds the rest of a paragraph with too many marks.
const SPILL = '~'.repeat(16);
// What the parser sees of its code: one line that names it (code in `code`, see tameText); the
// parser's time per line is then spent on none of it.
const CODE_MARK = '\uE000';
const BRACKET = 91;
const BACKSLASH = 92;
const SPACE = 32;
const TAB = 9;

function isPunctuation(code: number): boolean {
  return (
    (code >= 33 && code <= 47) ||
    (code >= 58 && code <= 64) ||
    (code >= 91 && code <= 96) ||
    (code >= 123 && code <= 126)
  );
}

interface Spot {
  pos: number;
  col: number;
}

// Skips spaces and tabs from `pos` (at column `col`).
function skipSpace(line: string, pos: number, col: number): Spot {
  for (; pos < line.length; pos++) {
    const c = line.charCodeAt(pos);
    if (c === SPACE) col++;
    else if (c === TAB) col += 4 - (col % 4);
    else break;
  }
  return { pos, col };
}

// The length of a list marker at `pos` (`-`, `+`, `*`, or up to nine digits and `.` or `)`)
// followed by whitespace or the end of the line, or 0.
function listMarker(line: string, pos: number): number {
  const c = line[pos];
  let end = pos;
  if (c === '-' || c === '+' || c === '*') {
    end = pos + 1;
  } else {
    while (end < line.length && end - pos < 9 && line[end]! >= '0' && line[end]! <= '9') end++;
    if (end === pos || (line[end] !== '.' && line[end] !== ')')) return 0;
    end++;
  }
  const next = line.charCodeAt(end);
  return end === line.length || next === SPACE || next === TAB ? end - pos : 0;
}

const THEMATIC_BREAK = /^(?:(?:\*[ \t]*){3,}|(?:-[ \t]*){3,}|(?:_[ \t]*){3,})$/;
const HEADING = /^#{1,6}(?:[ \t]|$)/;
const FENCE = /^(`{3,}|~{3,}|\${2,})(.*)$/;
const HTML_UNTIL = [
  [/^<(?:script|pre|style|textarea)(?:[\s>]|$)/i, /<\/(?:script|pre|style|textarea)>/i],
  [/^<!--/, /-->/],
  [/^<\?/, /\?>/],
  [/^<![a-z]/i, />/],
  [/^<!\[CDATA\[/, /\]\]>/],
] as const;
const DELIMITER_ROW = /^\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
const DEFINITION = /^\[(?:[^\]\\]|\\.){1,999}\]:/;

interface Item {
  // Where its content starts (lines indented at least this much continue it).
  content: number;
  // `.` or `)` for an ordered item.
  delimiter?: string;
}

interface Fence {
  mark: string;
  length: number;
  // The content column of its container.
  base: number;
}

type Start = 'item' | 'first' | 'numbered' | 'heading' | 'break' | 'fence' | 'html' | undefined;

class Tamer {
  private fence: Fence | undefined;
  // List items certainly open at the top level, innermost last.
  private items: Item[] = [];
  // The smallest content column of items that may still be open but are not in `items` (a line
  // that did not continue them may have been a lazy continuation of their paragraph).
  private hidden = Infinity;
  private htmlEnd: RegExp | undefined;
  private htmlUntilBlank = false;
  private blankBefore = true;
  // Marks in the paragraph so far; the lines of the code block that holds the rest of it.
  private marks = 0;
  private spill: string[] | undefined;
  // The text of each such code block.
  readonly code: string[] = [];
  private footnoteMarks = 0;
  private definitions = 0;
  // Cells of the line before, when it could head a table at the top level; whether the lines
  // are the rows of such a table (the parser reads each cell's marks apart).
  private headerCells = 0;
  private table = false;

  private newParagraph() {
    this.marks = 0;
  }

  line(line: string, ending: string, out: string[]) {
    if (this.spill) {
      this.spilled(line, ending, out);
      return;
    }
    this.read(line, out);
    // A line whose rest went into a code block ends with it.
    if (!this.spill) out.push(ending);
  }

  // The code block still open at the end of the text.
  finish(out: string[]) {
    if (this.spill) out.push(this.codeLine());
  }

  private read(line: string, out: string[]) {
    if (this.fence && this.inFence(line)) {
      out.push(line);
      return;
    }
    if (this.htmlEnd?.test(line)) this.htmlEnd = undefined;
    if (/^[ \t]*$/.test(line)) {
      this.newParagraph();
      this.blankBefore = true;
      this.htmlUntilBlank = false;
      this.table = false;
      this.headerCells = 0;
      out.push(line);
      return;
    }
    if (this.follow(line)) {
      out.push(line);
      return;
    }
    this.rewrite(line, out);
  }

  // Ends the paragraph at `at` in `line` (whose text before `from` is written already) and opens
  // the code block that holds the rest of it.
  private spillFrom(line: string, from: number, at: number, out: string[]) {
    out.push(line.slice(from, at), '\n\n', SPILL, '\n');
    this.spill = [];
    this.code.push('');
    this.spilled(line.slice(at), undefined, out);
  }

  // A line (`ending` undefined: the rest of one) of a paragraph that went into a code block: the
  // code block ends at the paragraph's end, the first blank line. It began at the top level, so
  // no container is open after it.
  private spilled(line: string, ending: string | undefined, out: string[]) {
    const spill = this.spill!;
    const blank = /^[ \t]*$/.test(line);
    // An empty last line may yet be followed by more of the block.
    if (blank && ending === '') return;
    if (!blank || ending === undefined) {
      const { pos, col } = skipSpace(line, 0, 0);
      spill.push(col > MAX_INDENT ? ' '.repeat(MAX_INDENT) + line.slice(pos) : line);
      return;
    }
    out.push(this.codeLine(), '\n', SPILL, '\n', line, ending);
    this.spill = undefined;
    this.table = false;
    this.headerCells = 0;
    this.items = [];
    this.hidden = Infinity;
    this.htmlUntilBlank = false;
    this.blankBefore = true;
    this.newParagraph();
  }

  // The line standing for the last code block: its number, and its length and hash so that a
  // block that changes is drawn again.
  private codeLine(): string {
    const text = this.spill!.join('\n');
    this.code[this.code.length - 1] = text;
    let hash = 0x811c9dc5;
    for (let i = 0; i < text.length; i++) hash = Math.imul(hash ^ text.charCodeAt(i), 0x01000193);
    return `${CODE_MARK}${this.code.length - 1} ${text.length} ${(hash >>> 0).toString(36)}`;
  }

  // Whether a line belongs to the fence being followed (its code, or its closing line).
  private inFence(line: string): boolean {
    const fence = this.fence!;
    const { pos, col } = skipSpace(line, 0, 0);
    if (pos === line.length) return true;
    if (col < fence.base) {
      this.fence = undefined;
      return false;
    }
    const closing = FENCE.exec(line.slice(pos));
    if (
      col - fence.base <= 3 &&
      closing &&
      closing[1]![0] === fence.mark &&
      closing[1]!.length >= fence.length &&
      /^[ \t]*$/.test(closing[2]!)
    ) {
      this.fence = undefined;
      this.newParagraph();
    }
    return true;
  }

  // Follows the list items and fences of a line that is not a fence's code; true when the line
  // opens a followed fence (it is then left as it is).
  private follow(line: string): boolean {
    const quoted = /^ {0,3}>/.test(line);
    if (quoted) {
      // Items of quoted lines are not followed; those open before may go on after them.
      if (this.items.length) this.hidden = Math.min(this.hidden, this.items[0]!.content);
      this.items = [];
      const inner = line.replace(/^(?: {0,3}> ?)+/, '');
      const { pos, col } = skipSpace(inner, 0, 0);
      const start = col <= 3 ? startOf(inner, pos) : undefined;
      if (start === 'item' || start === 'first' || start === 'fence') this.newParagraph();
      this.blankBefore = false;
      this.table = false;
      this.headerCells = 0;
      return false;
    }

    const { pos, col } = skipSpace(line, 0, 0);
    let popped: Item | undefined;
    while (this.items.length && this.items.at(-1)!.content > col) popped = this.items.pop();
    const base = this.items.at(-1)?.content ?? 0;
    let start = col - base <= 3 ? startOf(line, pos) : undefined;
    if (
      start === 'numbered' &&
      popped?.delimiter &&
      popped.delimiter === numberDelimiter(line, pos)
    ) {
      start = 'item';
    }
    // An HTML block may not interrupt a paragraph: a line starting with `<` may still be a lazy
    // continuation of one.
    const interrupts = start !== undefined && start !== 'numbered' && start !== 'html';
    if (popped && !interrupts && !this.blankBefore) {
      this.hidden = Math.min(this.hidden, popped.content);
    }
    if (col < this.hidden && (interrupts || this.blankBefore)) this.hidden = Infinity;

    if (start === 'html') {
      const until = HTML_UNTIL.find(([open]) => open.test(line.slice(pos)));
      if (!until) this.htmlUntilBlank = true;
      else if (!until[1].test(line.slice(pos + 2))) this.htmlEnd = until[1];
    }
    if (start === 'heading' || start === 'break') this.newParagraph();
    if (start === 'fence') {
      this.newParagraph();
      const fence = FENCE.exec(line.slice(pos))!;
      const followed =
        this.hidden === Infinity &&
        !this.htmlEnd &&
        !this.htmlUntilBlank &&
        // The info of a backtick or dollar fence holds none of its marks (`$$x$$` is inline).
        !((fence[1]![0] === '`' || fence[1]![0] === '$') && fence[2]!.includes(fence[1]![0]!));
      if (followed) {
        this.fence = { mark: fence[1]![0]!, length: fence[1]!.length, base };
        this.blankBefore = false;
        return true;
      }
    }
    if (start === 'item' || start === 'first') {
      this.newParagraph();
      const marker = listMarker(line, pos);
      const after = skipSpace(line, pos + marker, col + marker);
      const gap = after.col - col - marker;
      const content = gap >= 1 && gap <= 4 ? after.col : col + marker + 1;
      const delimiter = /[.)]/.test(line[pos + marker - 1]!) ? line[pos + marker - 1] : undefined;
      this.items.push({ content, delimiter });
      // A second container on the same line is not followed.
      if (/^(?:>|[-+*][ \t]|\d{1,9}[.)][ \t])/.test(line.slice(after.pos))) {
        this.hidden = Math.min(this.hidden, content);
      }
    }
    this.followTable(line, pos, col, start);
    // No paragraph goes on after a heading or a rule: the next line cannot be a lazy one.
    this.blankBefore = start === 'heading' || start === 'break';
    return false;
  }

  // A table starts on a delimiter row with as many cells as the line before; its rows go on
  // until a blank line or a line that starts another block. Only tables at the top level are
  // followed.
  private followTable(line: string, pos: number, col: number, start: Start) {
    const topLevel = !this.items.length && this.hidden === Infinity && col <= 3;
    if (this.table && start === undefined) {
      this.newParagraph();
      return;
    }
    this.table = false;
    if (topLevel && start === undefined && this.headerCells) {
      const rest = line.slice(pos);
      if (DELIMITER_ROW.test(rest) && cellsOf(rest) === this.headerCells) {
        this.table = true;
        this.headerCells = 0;
        this.newParagraph();
        return;
      }
    }
    this.headerCells = topLevel && start === undefined ? cellsOf(line.slice(pos)) : 0;
  }

  // The line within the bounds: cut where it passes one, its marks counted.
  private rewrite(line: string, out: string[]) {
    let from = 0;
    let pos = 0;
    let col = 0;
    let count = 0;
    // Container marks.
    for (;;) {
      const space = skipSpace(line, pos, col);
      if (space.col > MAX_INDENT) {
        out.push(line.slice(from, pos), ' '.repeat(Math.max(0, MAX_INDENT - col)));
        from = space.pos;
      }
      pos = space.pos;
      col = space.col;
      if (pos >= line.length) break;
      const length = line[pos] === '>' ? 1 : listMarker(line, pos);
      if (!length) break;
      if (count >= MAX_CONTAINER_MARKS || col >= MAX_CONTAINER_COLUMN) {
        // From here on the line, and the rest of its paragraph, is shown as code: the lines
        // after it would each go through every container open (a millisecond a line).
        this.spillFrom(line, from, pos, out);
        return;
      }
      count++;
      pos += length;
      col += length;
    }

    const rest = line.slice(pos);
    if (rest.length > 2 * MAX_TABLE_COLUMNS && cellsOf(rest) > MAX_TABLE_COLUMNS) {
      // The parser tries each line with pipes as the head of a table, event by event; one this
      // wide heads none, and it and the rest of its paragraph are shown as code.
      this.spillFrom(line, from, pos, out);
      return;
    } else if (line[pos] === '[' && line[pos + 1] !== '^' && DEFINITION.test(rest)) {
      if (++this.definitions > MAX_DEFINITIONS) {
        out.push(line.slice(from, pos), '\\');
        from = pos;
        this.marks++;
        pos++;
      }
    }

    // Inline marks.
    for (let i = pos; i < line.length; i++) {
      const c = line.charCodeAt(i);
      if (c === BACKSLASH && isPunctuation(line.charCodeAt(i + 1))) {
        i++;
        continue;
      }
      if (!MARKS.has(c)) continue;
      let end = i + 1;
      while (line.charCodeAt(end) === c) end++;
      // A run of `*`, `_`, `~`, `$` or backticks is one delimiter to the parser; brackets,
      // `<` and `&` each begin something of their own.
      this.marks += RUNS.has(c) ? 1 : end - i;
      if (this.marks > INLINE_MARKS) {
        // The paragraph ends here; the rest of it is shown as code (cheap to parse, and nothing
        // begun before can reach into it).
        this.spillFrom(line, from, i, out);
        return;
      }
      if (c === BRACKET && line[end] === '^' && ++this.footnoteMarks > MAX_FOOTNOTE_MARKS) {
        out.push(line.slice(from, end - 1), '\\');
        from = end - 1;
      }
      i = end - 1;
    }
    out.push(line.slice(from));
  }
}

// What a line (from `pos`, at most three columns into its container) starts that the parser
// would start there whatever came before: `numbered` (an ordered item not numbered 1) only
// continues a list, everything else also interrupts a paragraph.
function startOf(line: string, pos: number): Start {
  const rest = line.slice(pos);
  if (THEMATIC_BREAK.test(rest)) return 'break';
  if (FENCE.test(rest)) return 'fence';
  if (HEADING.test(rest)) return 'heading';
  if (rest.startsWith('<')) return 'html';
  const marker = listMarker(line, pos);
  if (!marker || /^[ \t]*$/.test(line.slice(pos + marker))) return undefined;
  if (marker === 1) return 'item';
  return /^0*1[.)]$/.test(line.slice(pos, pos + marker)) ? 'first' : 'numbered';
}

// The cells of a table row (split at pipes not escaped), or 0 for a line without pipes.
function cellsOf(line: string): number {
  let pipes = 0;
  for (let i = 0; i < line.length; i++) {
    if (line[i] === '\\') i++;
    else if (line[i] === '|') pipes++;
  }
  if (!pipes) return 0;
  const trimmed = line.trim();
  return pipes + 1 - (trimmed.startsWith('|') ? 1 : 0) - (trimmed.endsWith('|') ? 1 : 0);
}

function numberDelimiter(line: string, pos: number): string | undefined {
  return line[pos + listMarker(line, pos) - 1];
}

const LINE = /\r\n|\r|\n/g;

export interface Tamed {
  // The text within the bounds.
  text: string;
  // The code blocks it holds as one line each (see `withCode`).
  code: string[];
}

// The text within the bounds; ordinary Markdown comes out unchanged.
export function tameText(text: string): Tamed {
  const tamer = new Tamer();
  const out: string[] = [];
  let start = 0;
  LINE.lastIndex = 0;
  for (let m = LINE.exec(text); m; m = LINE.exec(text)) {
    tamer.line(text.slice(start, m.index), m[0], out);
    start = m.index + m[0].length;
  }
  tamer.line(text.slice(start), '', out);
  tamer.finish(out);
  return { text: out.join(''), code: tamer.code };
}

export function tame(text: string): string {
  return tameText(text).text;
}

// Top-level nodes of a tamed text with the code of its code blocks put back.
export function withCode<T extends RootContent>(nodes: T[], code: string[]): T[] {
  if (!code.length) return nodes;
  return nodes.map((node) => {
    if (node.type !== 'code' || !node.value.startsWith(CODE_MARK)) return node;
    const value = code[parseInt(node.value.slice(1), 10)];
    return value === undefined ? node : { ...node, value };
  });
}
