// Rendering a streamed answer without redoing the whole text on every piece.
//
// The text is cut into its top-level blocks where the Markdown parser itself puts them (so code
// fences, `$$` blocks with blank lines, loose lists, tables and HTML blocks stay whole). A block
// that text appended later can no longer change is finished: it is never parsed again, and its
// rendered element is reused as long as nothing else in the text changes what it shows. Only the
// open tail of the text is parsed per update.
//
// Two things reach across blocks: reference definitions (a link `[x]` or a footnote call `[^x]`
// is one only if the text defines `x`, anywhere) and footnote numbers (document order). Each block
// is therefore rendered behind the definitions of the whole text that its words could use, and
// with the footnote count of the blocks before it; the footnote section is built once for the
// whole text. The result equals rendering the whole text from scratch.

import type { FootnoteDefinition, FootnoteReference, List, Nodes, RootContent } from 'mdast';
import type { ReactElement } from 'react';

import { holdsBlankLine, lineComplete, lineStart, nextLineStart } from './lines';
import {
  type CutPart,
  type Growable,
  cutFinished,
  isGrowable,
  isTaskList,
  joinParts,
  listLoose,
  partMembers,
  withoutHeaderText,
} from './parts';
import {
  type FootnoteSeed,
  type RenderedBlock,
  type Shape,
  parseMarkdown,
  renderBlock,
  renderFootnoteSection,
} from './pipeline';
import { tameText } from './tame';

interface Definition {
  // The first word of the label, normalised the way the parser matches labels: every use of
  // the label contains it (the rest may be split by a line break and a quote marker).
  match: string;
  // The definition written out again, alone on its line(s).
  source: string;
}

export interface SplitBlock {
  text: string;
  nodes: RootContent[];
  links: Definition[];
  notes: Definition[];
  // The definitions it uses, kept while the text's definitions stay the same.
  prefix?: { of: string; text: string };
  // A long list or table written in parts (see parts.ts): what is drawn is made of these.
  parts?: Part[];
}

// A part of a long list or table. Its text is what is parsed to draw it: a table's part after
// the first begins with the table's header and delimiter rows.
export interface Part extends SplitBlock {
  node: Growable;
  // A list: whether an empty line lies inside its items or after them.
  loose: boolean;
  // A table's part after the first, whose header the block draws from the first part.
  headless: boolean;
}

// The first unfinished block when it is a long list or table: its finished parts, and where the
// text parsed at each update begins.
interface Growing {
  kind: Growable['type'];
  // Where the block begins in the text, and where its unfinished items (rows) begin.
  start: number;
  resume: number;
  // Parsed before the text from `resume` on: a table's header and delimiter rows.
  context: string;
  parts: Part[];
}

function normaliseLabel(label: string): string {
  return label
    .replace(/[\t\n\r ]+/g, ' ')
    .trim()
    .toLowerCase()
    .toUpperCase();
}

function firstWord(label: string): string {
  return normaliseLabel(label).split(' ')[0]!;
}

// Escapes what would end or change a destination or title written between `<>` or quotes.
function escapeDefinitionPart(text: string): string {
  return text.replace(/[\\<>&"]/g, (c) => '\\' + c);
}

function collectDefinitions(node: Nodes, links: Definition[], notes: Definition[]) {
  if (node.type === 'definition') {
    const label = node.label ?? node.identifier;
    const title = node.title == null ? '' : ` "${escapeDefinitionPart(node.title)}"`;
    links.push({
      match: firstWord(label),
      source: `[${label}]: <${escapeDefinitionPart(node.url)}>${title}`,
    });
  } else if (node.type === 'footnoteDefinition') {
    const label = node.label ?? node.identifier;
    // Only its existence matters to the parser; its content is drawn in the footnote section.
    notes.push({ match: firstWord(label), source: `[^${label}]: .` });
  }
  if ('children' in node) {
    for (const child of node.children) collectDefinitions(child, links, notes);
  }
}

// Whether the parser reads the text from `next` on alone as it reads it after `node`. A
// definition colours the line after it unless a blank line ends it (that line may still be its
// title, or continue the paragraph the definition was read from). Indented code is never cut
// from its neighbours: how the parser reads the line after one (an empty list item there may
// become a paragraph) depends on what came before the code.
function isCut(tail: string, node: RootContent, start: number, next: number): boolean {
  if (node.type === 'definition') {
    const end = node.position?.end.offset ?? next;
    return holdsBlankLine(tail.slice(end, next + 1));
  }
  return !isIndentedCode(tail, node, start);
}

function isIndentedCode(tail: string, node: RootContent, start: number): boolean {
  if (node.type !== 'code' || node.lang != null) return false;
  const offset = node.position?.start.offset ?? start;
  return /^(?: {4}| {0,3}\t)/.test(tail.slice(lineStart(tail, offset), offset + 4));
}

// Cuts a growing text into top-level blocks; finished blocks are kept from update to update,
// and so are the finished parts of a long list or table being written.
export class BlockSplitter {
  private text = '';
  private finished: SplitBlock[] = [];
  private finishedEnd = 0;
  private growing: Growing | undefined;

  // Blocks at the start of the last split text that text appended later cannot change.
  get finishedCount(): number {
    return this.finished.length;
  }

  split(text: string): SplitBlock[] {
    const kept = this.growing?.resume ?? this.finishedEnd;
    if (!text.startsWith(this.text.slice(0, kept))) {
      this.finished = [];
      this.finishedEnd = 0;
      this.growing = undefined;
    }
    this.text = text;

    const growing = this.growing;
    const context = growing?.context ?? '';
    const tail = context + text.slice(growing?.resume ?? this.finishedEnd);
    // Where the text's offsets are, counted from the start of `tail`.
    const base = (growing?.resume ?? this.finishedEnd) - context.length;
    const children = parseMarkdown(tail).children;
    const starts = children.map((child, i) =>
      i === 0 ? 0 : lineStart(tail, child.position?.start.offset ?? 0),
    );
    if (growing && !continues(growing, tail, children, starts)) {
      // Not expected to happen: the block is then parsed whole again.
      this.growing = undefined;
      return this.split(text);
    }

    const open: SplitBlock[] = [];
    let blockStart = 0;
    let blockNodes: RootContent[] = [];
    let stillFinishing = true;
    const close = (end: number) => {
      const block =
        growing && blockStart === 0
          ? this.grownBlock(growing, tail, base, blockNodes[0] as Growable, end)
          : this.makeBlock(tail.slice(blockStart, end), blockNodes);
      blockStart = end;
      blockNodes = [];
      return block;
    };
    const leaveOpen = (block: SplitBlock, start: number) => {
      // The first unfinished block: a long list or table there is cut in parts from now on.
      if (stillFinishing && !this.growing) block = this.startGrowing(block, tail, base, start);
      stillFinishing = false;
      open.push(block);
    };

    for (let i = 0; i < children.length; i++) {
      blockNodes.push(children[i]!);
      const next = starts[i + 1];
      if (next === undefined || next <= blockStart) continue;
      if (!isCut(tail, children[i]!, starts[i]!, next)) continue;
      if (isIndentedCode(tail, children[i + 1]!, next)) continue;
      const start = blockStart;
      const block = close(next);
      if (stillFinishing && this.isSettled(tail, children[i + 1]!, next)) {
        this.finished.push(block);
        this.finishedEnd += block.text.length;
        if (block.parts) this.growing = undefined;
      } else {
        leaveOpen(block, start);
      }
    }
    if (blockStart < tail.length || blockNodes.length) {
      const start = blockStart;
      leaveOpen(close(tail.length), start);
    }
    return [...this.finished, ...open];
  }

  private makeBlock(text: string, nodes: RootContent[]): SplitBlock {
    const block: SplitBlock = { text, nodes, links: [], notes: [] };
    for (const node of nodes) collectDefinitions(node, block.links, block.notes);
    return block;
  }

  private isSettled(tail: string, following: RootContent, next: number) {
    if (!lineComplete(tail, next)) return false;
    // A table starts on its header line only once the delimiter row below it has come.
    if (following.type === 'table') {
      const delimiterRow = nextLineStart(tail, next);
      return delimiterRow !== -1 && lineComplete(tail, delimiterRow);
    }
    return true;
  }

  // The first unfinished block, at `start` in `tail` (whose offsets are `base` less than the
  // text's): a list or table long enough to hold finished parts starts growing.
  private startGrowing(block: SplitBlock, tail: string, base: number, start: number): SplitBlock {
    const node = block.nodes[0];
    if (block.nodes.length !== 1 || !isGrowable(node)) return block;
    const cut = cutFinished(node, tail, start);
    if (!cut) return block;
    let context = '';
    if (node.type === 'table') {
      const header = lineStart(tail, node.position?.start.offset ?? start);
      context = tail.slice(header, lineStart(tail, node.children[1]!.position?.start.offset ?? 0));
    }
    const growing: Growing = {
      kind: node.type,
      start: base + start,
      resume: base + cut.resume,
      context,
      parts: [],
    };
    cut.parts.forEach((p, index) => {
      growing.parts.push(makePart(growing, tail, p, index === 0));
    });
    this.growing = growing;
    const end = start + block.text.length;
    return this.grownFrom(growing, tail, cut.resume, end, cut.rest, block.text, node);
  }

  // The growing block, parsed again from its first unfinished item (row) up to `end`: newly
  // finished items are cut off in parts, the rest make its last part.
  private grownBlock(
    growing: Growing,
    tail: string,
    base: number,
    node: Growable,
    end: number,
  ): SplitBlock {
    let from = growing.context.length;
    let rest = node;
    const cut = cutFinished(node, tail, from);
    if (cut) {
      for (const p of cut.parts) growing.parts.push(makePart(growing, tail, p, false));
      growing.resume = base + cut.resume;
      from = cut.resume;
      rest = cut.rest;
    }
    const text = this.text.slice(growing.start, base + end);
    return this.grownFrom(growing, tail, from, end, rest, text, node);
  }

  private grownFrom(
    growing: Growing,
    tail: string,
    from: number,
    end: number,
    rest: Growable,
    text: string,
    node: Growable,
  ): SplitBlock {
    const loose = rest.type === 'list' && listLoose(rest);
    const last = makePart(growing, tail, { from, to: end, node: rest, loose }, false);
    const parts = [...growing.parts, last];
    return {
      text,
      nodes: [node],
      links: parts.flatMap((p) => p.links),
      notes: parts.flatMap((p) => p.notes),
      parts,
    };
  }
}

// A part of the growing block, cut from `tail`; the first one of a table holds its header.
function makePart(growing: Growing, tail: string, cut: CutPart, first: boolean): Part {
  const { from, to, node, loose } = cut;
  const headless = growing.kind === 'table' && !first;
  const text = (headless ? growing.context : '') + tail.slice(from, to);
  const part: Part = { text, nodes: [node], links: [], notes: [], node, loose, headless };
  collectDefinitions(node, part.links, part.notes);
  return part;
}

// Whether the text parsed from the growing block's first unfinished item (row) on begins with
// the rest of that block, as it must: its lines before were not touched.
function continues(
  growing: Growing,
  tail: string,
  children: RootContent[],
  starts: number[],
): boolean {
  const first = children[0];
  if (!first || first.type !== growing.kind) return false;
  if (lineStart(tail, first.position?.start.offset ?? 0) !== 0) return false;
  // Indented code right below would be drawn with the block.
  const next = children[1];
  if (next && isIndentedCode(tail, next, starts[1]!)) return false;
  if (first.type === 'list') return first.ordered === (growing.parts[0]?.node as List).ordered;
  const row = first.children[1];
  return !row || (row.position?.start.offset ?? 0) >= growing.context.length;
}

export interface RenderedAnswer {
  blocks: (ReactElement | null)[];
  // What each block begins and ends with (the types of its first and last Markdown nodes).
  kinds: { first?: string; last?: string }[];
  // How many blocks, from the first, can no longer change with text appended later.
  finished: number;
  footnotes: ReactElement | null;
}

interface CacheEntry extends RenderedBlock {
  key: string;
  // What it adds to its list (table) as part number N of a growing block.
  members?: Map<number, ReactElement>;
}

// How a part is drawn beyond its text: loose or tight as its whole list, and a table's part
// after the first without the header text the first part draws.
function partShape(part: Part, loose: boolean): { flags: string; shape: Shape } {
  if (part.node.type === 'list') {
    return {
      flags: loose ? 'loose' : 'tight',
      shape: (node) => (node.type === 'list' ? { ...node, spread: loose } : node),
    };
  }
  if (!part.headless) return { flags: 'table', shape: (node) => node };
  return {
    flags: 'rows',
    shape: (node) => (node.type === 'table' ? withoutHeaderText(node) : node),
  };
}

// Splits, renders each block once per distinct input, and keeps only what the last update used.
export class IncrementalRenderer {
  private splitter = new BlockSplitter();
  private cache = new Map<string, CacheEntry>();
  private footnoteCache: { key: string; element: ReactElement | null } | undefined;

  // `text` as the model wrote it: it is tamed (tame.ts) here, as renderDocument tames it.
  render(text: string): RenderedAnswer {
    const tamed = tameText(text);
    const blocks = this.splitter.split(tamed.text);
    const links = blocks.flatMap((b) => b.links);
    const notes = blocks.flatMap((b) => b.notes);

    const used = new Map<string, CacheEntry>();
    const kinds = blocks.map((b) => ({ first: b.nodes[0]?.type, last: b.nodes.at(-1)?.type }));
    const allCalls: FootnoteReference[] = [];
    const allNotes: FootnoteDefinition[] = [];
    const noteKeys: string[] = [];
    const seed: FootnoteSeed = { order: [], counts: new Map() };
    const definitions = [...links, ...notes].map((d) => d.source).join('\n');

    // One block, or one part of a growing block, rendered or taken from the cache.
    const draw = (unit: SplitBlock, flags = '', shape?: Shape): CacheEntry => {
      if (unit.prefix?.of !== definitions) {
        const wanted = definitions ? definitionsFor(unit.text, links, notes) : '';
        unit.prefix = { of: definitions, text: wanted };
      }
      const prefix = unit.prefix.text;
      const numbered = prefix.includes('[^');
      const seedKey = numbered ? JSON.stringify([seed.order, [...seed.counts]]) : '';
      const key = `${prefix}\u0000${seedKey}\u0000${flags}\u0000${unit.text}`;

      let entry = used.get(key) ?? this.cache.get(key);
      if (!entry) {
        const seedCopy = numbered
          ? { order: [...seed.order], counts: new Map(seed.counts) }
          : undefined;
        entry = {
          key,
          ...renderBlock(unit.text, prefix, seedCopy, unit.nodes, shape, tamed.code),
        };
      }
      used.set(key, entry);

      for (const call of entry.calls) {
        const id = call.identifier.toUpperCase();
        const count = seed.counts.get(id);
        if (count === undefined) seed.order.push(id);
        seed.counts.set(id, (count ?? 0) + 1);
      }
      allCalls.push(...entry.calls);
      if (entry.notes.length) {
        allNotes.push(...entry.notes);
        noteKeys.push(key);
      }
      return entry;
    };

    const elements = blocks.map((block) => {
      const parts = block.parts;
      if (!parts) return draw(block).element;
      const loose = parts.some((part) => part.loose);
      const kind = parts[0]!.node.type;
      const drawn = parts.map((part) => {
        const { flags, shape } = partShape(part, loose);
        return draw(part, flags, shape);
      });
      const members = drawn.map((entry, index) => {
        entry.members ??= new Map();
        let group = entry.members.get(index);
        if (!group) {
          group = partMembers(entry.element, kind, index);
          entry.members.set(index, group);
        }
        return group;
      });
      const tasks = drawn.some((entry) => isTaskList(entry.element));
      return joinParts(drawn[0]!.element, kind, members, tasks);
    });
    this.cache = used;

    let footnotes: ReactElement | null = null;
    if (allCalls.length && allNotes.length) {
      const key = JSON.stringify([allCalls.map((c) => c.identifier), noteKeys]);
      if (this.footnoteCache?.key !== key) {
        this.footnoteCache = { key, element: renderFootnoteSection(allCalls, allNotes) };
      }
      footnotes = this.footnoteCache.element;
    }
    return { blocks: elements, kinds, finished: this.splitter.finishedCount, footnotes };
  }
}

// The definitions of the whole text whose labels occur in `text`, in document order (the first
// definition of a label wins), closed by a line that ends any footnote definition before the
// block itself begins.
function definitionsFor(text: string, links: Definition[], notes: Definition[]): string {
  const words = normaliseLabel(text);
  const parts: string[] = [];
  for (const d of links) if (words.includes(d.match)) parts.push(d.source);
  for (const d of notes) if (words.includes(d.match)) parts.push(d.source);
  if (!parts.length) return '';
  return parts.join('\n\n') + '\n\n<!---->\n\n';
}
