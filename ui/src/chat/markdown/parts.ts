// Long lists and tables, drawn in parts while they are written.
//
// A list or a table is one block however long it grows, and models write lists and tables of
// hundreds of items; parsing such a block again at every update would cost more the longer it
// gets. While it is the block being written, its items (a table's body rows) are cut off in
// parts once the line of the item after them has come: text appended later cannot change them.
// Only the text from the first unfinished item on is parsed again, a table's rows behind its
// header and delimiter rows so that they are read against them. Each part is rendered once as
// a list (table) of its own, and the block is drawn as one list (table) holding the items (rows)
// of all its parts, which is what the whole text draws.
//
// One thing reaches across items: an empty line between two items of a list, or inside one,
// makes every item of the list loose (its text in paragraphs). Each part remembers whether it
// holds one, and every part is drawn loose or tight as the whole list is.

import type { List, ListItem, RootContent, Table, TableRow } from 'mdast';
import {
  Fragment,
  cloneElement,
  createElement,
  isValidElement,
  type ReactElement,
  type ReactNode,
} from 'react';

import { holdsBlankLine, lineComplete, lineStart } from './lines';

// Items (rows) per part.
export const PART_ITEMS = 8;

export type Growable = List | Table;

export function isGrowable(node: RootContent | undefined): node is Growable {
  return node?.type === 'list' || node?.type === 'table';
}

function members(node: Growable): (ListItem | TableRow)[] {
  return node.type === 'list' ? node.children : node.children.slice(1);
}

// The same list (table) holding only `items` (rows, behind the table's header row).
export function withMembers(node: Growable, items: (ListItem | TableRow)[]): Growable {
  if (node.type === 'list') return { ...node, children: items as ListItem[] };
  return { ...node, children: [node.children[0]!, ...(items as TableRow[])] };
}

// A table's header row with its cells emptied: a part after the first draws only its rows, and
// its header must not count the footnote calls the first part's header already made.
export function withoutHeaderText(table: Table): Table {
  const [header, ...rows] = table.children;
  if (!header) return table;
  const cells = header.children.map((cell) => ({ ...cell, children: [] }));
  return { ...table, children: [{ ...header, children: cells }, ...rows] };
}

export interface CutPart {
  // Where it begins and ends in the parsed text.
  from: number;
  to: number;
  node: Growable;
  // A list: whether an empty line lies inside its items or after any of them.
  loose: boolean;
}

export interface Cut {
  parts: CutPart[];
  // Where the members not cut off begin, and the list (table) of only those.
  resume: number;
  rest: Growable;
}

// Cuts the finished members of `node` (parsed from `text`, the block starting at `from`) off in
// parts of PART_ITEMS. Undefined while fewer than that are finished.
export function cutFinished(node: Growable, text: string, from: number): Cut | undefined {
  const all = members(node);
  const starts = all.map((m) => lineStart(text, m.position?.start.offset ?? 0));
  // A member is finished once the line of the member after it is complete.
  let finished = 0;
  for (let i = all.length - 1; i > 0; i--) {
    if (lineComplete(text, starts[i]!)) {
      finished = i;
      break;
    }
  }
  if (finished < PART_ITEMS) return undefined;

  const parts: CutPart[] = [];
  let begin = 0;
  let at = from;
  while (finished - begin >= PART_ITEMS) {
    const end = begin + PART_ITEMS;
    const to = starts[end]!;
    const loose = node.type === 'list' && isLoose(all.slice(begin, end) as ListItem[], text, to);
    parts.push({ from: at, to, node: withMembers(node, all.slice(begin, end)), loose });
    begin = end;
    at = to;
  }
  return { parts, resume: at, rest: withMembers(node, all.slice(begin)) };
}

// Whether `items`, followed by an item starting at `next`, hold or are parted by an empty line.
function isLoose(items: ListItem[], text: string, next: number): boolean {
  return items.some((item, i) => {
    if (item.spread) return true;
    const end = item.position?.end.offset ?? 0;
    const following = items[i + 1]?.position?.start.offset ?? next;
    return holdsBlankLine(text.slice(end, lineStart(text, following)));
  });
}

// Whether a list is loose as the whole text draws it.
export function listLoose(list: List): boolean {
  return Boolean(list.spread) || list.children.some((item) => Boolean(item.spread));
}

// --- Drawing

function childrenOf(element: ReactElement): ReactNode[] {
  const children = (element.props as { children?: ReactNode }).children;
  if (children === undefined || children === null) return [];
  return Array.isArray(children) ? children : [children];
}

// The list (table) element in a part's rendered block.
function blockElement(rendered: ReactElement | null): ReactElement | undefined {
  if (!rendered) return undefined;
  return childrenOf(rendered).find(isValidElement) as ReactElement | undefined;
}

function isTag(node: ReactNode, tag: string): node is ReactElement {
  return isValidElement(node) && node.type === tag;
}

// What a part adds to the list (table) of the whole block: its items (the rows of its table
// body), as one keyed group. A part after the first leaves out the line break the list puts
// before its first item: the part before it ends with one.
export function partMembers(
  rendered: ReactElement | null,
  kind: Growable['type'],
  index: number,
): ReactElement {
  const block = blockElement(rendered);
  let items: ReactNode[] = [];
  if (block && kind === 'list') {
    items = childrenOf(block);
  } else if (block) {
    const body = childrenOf(block).find((child) => isTag(child, 'tbody'));
    items = body ? childrenOf(body) : [];
  }
  if (index > 0 && items[0] === '\n') items = items.slice(1);
  return createElement(Fragment, { key: index }, ...items);
}

// The block drawn from its parts: the first part's list (table) holding the items (rows) of all.
// A list is marked as holding tasks when any of its parts is.
export function joinParts(
  first: ReactElement | null,
  kind: Growable['type'],
  groups: ReactElement[],
  taskList: boolean,
): ReactElement | null {
  const block = blockElement(first) as ReactElement<{ className?: string }> | undefined;
  if (!first || !block) return first;
  let joined: ReactElement;
  if (kind === 'list') {
    const className = taskList ? 'contains-task-list' : undefined;
    joined = cloneElement(block, className ? { className } : undefined, ...groups);
  } else {
    const sections = childrenOf(block).map((child) =>
      isTag(child, 'tbody') ? cloneElement(child, undefined, ...groups) : child,
    );
    joined = cloneElement(block, undefined, ...sections);
  }
  return cloneElement(first, undefined, joined);
}

// Whether a part's rendered list marks itself as holding tasks.
export function isTaskList(rendered: ReactElement | null): boolean {
  const block = blockElement(rendered);
  const className = (block?.props as { className?: string } | undefined)?.className;
  return typeof className === 'string' && className.split(' ').includes('contains-task-list');
}
