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

import type { FootnoteDefinition, FootnoteReference, Nodes, RootContent } from 'mdast';
import type { ReactElement } from 'react';

import {
  type FootnoteSeed,
  type RenderedBlock,
  parseMarkdown,
  renderBlock,
  renderFootnoteSection,
} from './pipeline';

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

function lineStart(text: string, offset: number): number {
  return Math.max(text.lastIndexOf('\n', offset - 1), text.lastIndexOf('\r', offset - 1)) + 1;
}

// Where the line after the one containing `offset` starts, or -1 while that line is the last.
function nextLineStart(text: string, offset: number): number {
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
function lineComplete(text: string, offset: number): boolean {
  return nextLineStart(text, offset) !== -1;
}

const BLANK_LINE = /(?:\r\n|\r|\n)[ \t]*(?:\r\n|\r|\n)/;

// Whether the parser reads the text from `next` on alone as it reads it after `node`. A
// definition colours the line after it unless a blank line ends it (that line may still be its
// title, or continue the paragraph the definition was read from). Indented code is never cut
// from its neighbours: how the parser reads the line after one (an empty list item there may
// become a paragraph) depends on what came before the code.
function isCut(tail: string, node: RootContent, start: number, next: number): boolean {
  if (node.type === 'definition') {
    const end = node.position?.end.offset ?? next;
    return BLANK_LINE.test(tail.slice(end, next + 1));
  }
  return !isIndentedCode(tail, node, start);
}

function isIndentedCode(tail: string, node: RootContent, start: number): boolean {
  if (node.type !== 'code' || node.lang != null) return false;
  const offset = node.position?.start.offset ?? start;
  return /^(?: {4}| {0,3}\t)/.test(tail.slice(lineStart(tail, offset), offset + 4));
}

// Cuts a growing text into top-level blocks; finished blocks are kept from update to update.
export class BlockSplitter {
  private text = '';
  private finished: SplitBlock[] = [];
  private finishedEnd = 0;

  // Blocks at the start of the last split text that text appended later cannot change.
  get finishedCount(): number {
    return this.finished.length;
  }

  split(text: string): SplitBlock[] {
    if (!text.startsWith(this.text.slice(0, this.finishedEnd))) {
      this.finished = [];
      this.finishedEnd = 0;
    }
    this.text = text;

    const tail = text.slice(this.finishedEnd);
    const children = parseMarkdown(tail).children;
    const starts = children.map((child, i) =>
      i === 0 ? 0 : lineStart(tail, child.position?.start.offset ?? 0),
    );

    const open: SplitBlock[] = [];
    let blockStart = 0;
    let blockNodes: RootContent[] = [];
    let stillFinishing = true;
    const close = (end: number) => {
      const block = this.makeBlock(tail.slice(blockStart, end), blockNodes);
      blockStart = end;
      blockNodes = [];
      return block;
    };

    for (let i = 0; i < children.length; i++) {
      blockNodes.push(children[i]!);
      const next = starts[i + 1];
      if (next === undefined || next <= blockStart) continue;
      if (!isCut(tail, children[i]!, starts[i]!, next)) continue;
      if (isIndentedCode(tail, children[i + 1]!, next)) continue;
      const block = close(next);
      if (stillFinishing && this.isSettled(tail, children[i + 1]!, next)) {
        this.finished.push(block);
        this.finishedEnd += block.text.length;
      } else {
        stillFinishing = false;
        open.push(block);
      }
    }
    if (blockStart < tail.length || blockNodes.length) open.push(close(tail.length));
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
}

// Splits, renders each block once per distinct input, and keeps only what the last update used.
export class IncrementalRenderer {
  private splitter = new BlockSplitter();
  private cache = new Map<string, CacheEntry>();
  private footnoteCache: { key: string; element: ReactElement | null } | undefined;

  render(text: string): RenderedAnswer {
    const blocks = this.splitter.split(text);
    const links = blocks.flatMap((b) => b.links);
    const notes = blocks.flatMap((b) => b.notes);

    const used = new Map<string, CacheEntry>();
    const elements: (ReactElement | null)[] = [];
    const kinds = blocks.map((b) => ({ first: b.nodes[0]?.type, last: b.nodes.at(-1)?.type }));
    const allCalls: FootnoteReference[] = [];
    const allNotes: FootnoteDefinition[] = [];
    const noteKeys: string[] = [];
    const seed: FootnoteSeed = { order: [], counts: new Map() };

    const definitions = [...links, ...notes].map((d) => d.source).join('\n');
    for (const block of blocks) {
      if (block.prefix?.of !== definitions) {
        const wanted = definitions ? definitionsFor(block.text, links, notes) : '';
        block.prefix = { of: definitions, text: wanted };
      }
      const prefix = block.prefix.text;
      const numbered = prefix.includes('[^');
      const seedKey = numbered ? JSON.stringify([seed.order, [...seed.counts]]) : '';
      const key = `${prefix}\u0000${seedKey}\u0000${block.text}`;

      let entry = used.get(key) ?? this.cache.get(key);
      if (!entry) {
        const seedCopy = numbered
          ? { order: [...seed.order], counts: new Map(seed.counts) }
          : undefined;
        entry = { key, ...renderBlock(block.text, prefix, seedCopy, block.nodes) };
      }
      used.set(key, entry);
      elements.push(entry.element);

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
    }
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
