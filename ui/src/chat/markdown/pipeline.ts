// The Markdown pipeline of a model's answer, built once per page: GFM + TeX math parsed by
// micromark, turned into a hast tree, highlighted, typeset, made safe, and finally handed to React.
//
// Two processors share every step. `documentProcessor` is the library's ordinary pipeline and
// renders a whole text. `blockProcessor` renders one top-level block of a longer text: its only
// difference is that footnote calls continue the numbering of the blocks before it (see
// `FootnoteSeed`); the footnote section of the whole text is built separately.

import type { Element, ElementContent, Root as HastRoot, RootContent as HastContent } from 'hast';
import { toJsxRuntime, type Components } from 'hast-util-to-jsx-runtime';
import type {
  FootnoteDefinition,
  FootnoteReference,
  Nodes as MdastNodes,
  Root as MdastRoot,
  RootContent,
} from 'mdast';
import { defaultHandlers, type State } from 'mdast-util-to-hast';
import type { ReactElement } from 'react';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';
import { defaultUrlTransform } from 'react-markdown';
import rehypeHighlight from 'rehype-highlight';
import rehypeKatex from 'rehype-katex';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';

import { setAsideCodeLines } from './codeLines';
import { markdownComponents } from './elements';
import { tameText, withCode } from './tame';

// Elements nested deeper than this in the tree handed to React are drawn as their text: React,
// and every step that walks the tree, recurse once per level.
export const MAX_TREE_DEPTH = 400;
// A formula longer than this, or nesting groups (`{}`, `\left`, `\begin`) deeper than this, is
// shown as its source in code: KaTeX's time and the depth of what it draws grow with both.
export const MAX_FORMULA_LENGTH = 20000;
export const MAX_FORMULA_NESTING = 100;
// Code blocks longer than this are drawn without highlighting.
export const MAX_HIGHLIGHTED = 100000;

// The text of a subtree, without recursion.
function textOf(node: ElementContent): string {
  const parts: string[] = [];
  const stack: ElementContent[] = [node];
  while (stack.length) {
    const next = stack.pop()!;
    if (next.type === 'text') parts.push(next.value);
    else if (next.type === 'element') {
      for (let i = next.children.length - 1; i >= 0; i--) stack.push(next.children[i]!);
    }
  }
  return parts.join('');
}

function classesOf(element: Element): string[] {
  const classes = element.properties.className;
  return Array.isArray(classes) ? classes.map(String) : [];
}

// The deepest nesting of groups in a TeX formula.
function formulaNesting(tex: string): number {
  let depth = 0;
  let deepest = 0;
  for (let i = 0; i < tex.length; i++) {
    const c = tex[i];
    if (c === '\\') {
      const name = /^[a-zA-Z]+/.exec(tex.slice(i + 1, i + 8))?.[0];
      if (name === 'left' || name === 'begin') depth++;
      else if (name === 'right' || name === 'end') depth--;
      i += name ? name.length : 1;
    } else if (c === '{') {
      depth++;
    } else if (c === '}') {
      depth--;
    }
    if (depth > deepest) deepest = depth;
  }
  return deepest;
}

const MATH_CLASSES = ['language-math', 'math-inline', 'math-display'];

// Formulas past the bounds become code (KaTeX then leaves them alone); long code blocks are
// marked to be left unhighlighted.
function rehypeBounds() {
  return (tree: HastRoot) => {
    const stack: (HastRoot | Element)[] = [tree];
    while (stack.length) {
      const parent = stack.pop()!;
      for (const child of parent.children) {
        if (child.type !== 'element') continue;
        const classes = classesOf(child);
        if (child.tagName === 'code' && classes.some((c) => MATH_CLASSES.includes(c))) {
          const tex = textOf(child);
          if (tex.length > MAX_FORMULA_LENGTH || formulaNesting(tex) > MAX_FORMULA_NESTING) {
            child.properties.className = classes.filter((c) => !MATH_CLASSES.includes(c));
          }
          continue;
        }
        if (child.tagName === 'code' && parent.type === 'element' && parent.tagName === 'pre') {
          if (textOf(child).length > MAX_HIGHLIGHTED) {
            child.properties.className = [...classes, 'no-highlight'];
          }
          continue;
        }
        stack.push(child);
      }
    }
  };
}

const KATEX_OPTIONS = {
  // Sizes (\rule, \kern, ...) above 50 em are drawn at 50 em.
  maxSize: 50,
  // Macro expansions per formula: `\def\a{\a\a}\a` stops here with an error.
  maxExpand: 1000,
  // No \href, \url, \includegraphics, \htmlClass and the like.
  trust: false,
  strict: 'ignore' as const,
};

// Raw HTML is shown as what it is, text; link targets and image sources with a scheme other
// than http(s), irc(s), mailto and xmpp are emptied (the elements then draw them as plain text).
// Elements deeper than MAX_TREE_DEPTH become their text.
function rehypeSafeOutput() {
  return (tree: HastRoot) => {
    const stack: [HastRoot | Element, number][] = [[tree, 0]];
    while (stack.length) {
      const [parent, depth] = stack.pop()!;
      const children = parent.children;
      for (let i = 0; i < children.length; i++) {
        const child = children[i]!;
        if (child.type === 'raw') {
          children[i] = { type: 'text', value: child.value };
        } else if (child.type === 'element') {
          if (depth + 1 > MAX_TREE_DEPTH) {
            children[i] = { type: 'text', value: textOf(child) };
            continue;
          }
          const props = child.properties;
          for (const name of ['href', 'src', 'xLinkHref'] as const) {
            if (props[name] !== undefined && props[name] !== null) {
              props[name] = defaultUrlTransform(String(props[name]));
            }
          }
          stack.push([child, depth + 1]);
        }
      }
    }
  };
}

// Footnote numbering where a block starts: the footnotes called before it, in order of first
// call, and how often each was called (repeat calls get ids "-2", "-3", ...).
export interface FootnoteSeed {
  order: string[];
  counts: Map<string, number>;
}

let activeSeed: FootnoteSeed | undefined;
const seededStates = new WeakSet<State>();

function seededFootnoteReference(state: State, node: FootnoteReference) {
  if (activeSeed && !seededStates.has(state)) {
    seededStates.add(state);
    state.footnoteOrder.push(...activeSeed.order);
    for (const [id, count] of activeSeed.counts) state.footnoteCounts.set(id, count);
  }
  return defaultHandlers.footnoteReference(state, node);
}

function buildProcessor(blockMode: boolean) {
  return unified()
    .use(remarkParse)
    .use(remarkGfm)
    .use(remarkMath)
    .use(remarkRehype, {
      allowDangerousHtml: true,
      handlers: blockMode ? { footnoteReference: seededFootnoteReference } : undefined,
    })
    .use(rehypeBounds)
    .use(rehypeHighlight)
    .use(rehypeKatex, KATEX_OPTIONS)
    .use(rehypeSafeOutput)
    .freeze();
}

const documentProcessor = buildProcessor(false);
const blockProcessor = buildProcessor(true);

export function parseMarkdown(text: string): MdastRoot {
  return blockProcessor.parse(text);
}

function toReact(tree: HastRoot): ReactElement {
  setAsideCodeLines(tree);
  return toJsxRuntime(tree, {
    Fragment,
    jsx,
    jsxs,
    components: markdownComponents as Components,
    ignoreInvalidStyle: true,
    passKeys: true,
    passNode: true,
  }) as ReactElement;
}

// The whole text from scratch: the reference the block renderer must match.
export function renderDocument(text: string): ReactElement {
  const tamed = tameText(text);
  const mdast = documentProcessor.parse(tamed.text);
  mdast.children = withCode(mdast.children, tamed.code);
  const tree = documentProcessor.runSync(mdast, tamed.text);
  return toReact(tree);
}

function isFootnoteSection(node: HastContent | undefined): boolean {
  return node?.type === 'element' && node.tagName === 'section' && !!node.properties.dataFootnotes;
}

export interface RenderedBlock {
  // Null when the block draws nothing (definitions only).
  element: ReactElement | null;
  // Footnote calls of the block outside footnote definitions, in order.
  calls: FootnoteReference[];
  // Footnote definitions of the block, in order (nested ones included).
  notes: FootnoteDefinition[];
}

// Changes a block's own top-level node before it is drawn.
export type Shape = (node: RootContent) => RootContent;

// One top-level block. `prefix` holds the definitions of the rest of the text that this block
// may use (they draw nothing and are dropped from the tree); `seed` continues footnote numbers.
// `parsed`, the block's nodes from a parse of the text it stands in, saves parsing it again
// when there is no prefix. `shape` adjusts the block's own nodes (see parts.ts). `code` holds the
// code blocks of the tamed text (see tame.ts).
export function renderBlock(
  text: string,
  prefix: string,
  seed: FootnoteSeed | undefined,
  parsed?: RootContent[],
  shape?: Shape,
  code: string[] = [],
): RenderedBlock {
  const source = prefix + text;
  const mdast: MdastRoot =
    parsed && !prefix ? { type: 'root', children: parsed } : blockProcessor.parse(source);
  // The prefix's definitions stay in the tree (the block's references are resolved against
  // them, and they draw nothing); whatever else the prefix produced goes.
  const own = (child: RootContent) =>
    (child.position?.start.offset ?? prefix.length) >= prefix.length;
  if (prefix) {
    mdast.children = mdast.children.filter(
      (child) => own(child) || child.type === 'definition' || child.type === 'footnoteDefinition',
    );
  }
  if (shape) mdast.children = mdast.children.map((child) => (own(child) ? shape(child) : child));
  mdast.children = withCode(mdast.children, code);

  const calls: FootnoteReference[] = [];
  const notes: FootnoteDefinition[] = [];
  // Calls inside a definition belong to the footnote section, not to the text's order.
  const collect = (node: MdastNodes, inNote: boolean) => {
    if (node.type === 'footnoteDefinition') {
      notes.push(node);
      inNote = true;
    } else if (node.type === 'footnoteReference' && !inNote) {
      calls.push(node);
    }
    if ('children' in node) for (const child of node.children) collect(child, inNote);
  };
  for (const child of mdast.children) if (own(child)) collect(child, false);

  activeSeed = seed;
  let hast: HastRoot;
  try {
    hast = blockProcessor.runSync(mdast, source);
  } finally {
    activeSeed = undefined;
  }
  // The footnote section of a block would only repeat the stubs of the prefix: drop it.
  const last = hast.children.length - 1;
  if (isFootnoteSection(hast.children[last])) hast.children.splice(last - 1, 2);

  return { element: hast.children.length ? toReact(hast) : null, calls, notes };
}

// The footnote section of a text whose blocks were rendered one by one: the same section the
// whole text would end with, built from its calls (in order, repeats included) and definitions.
export function renderFootnoteSection(
  calls: FootnoteReference[],
  notes: FootnoteDefinition[],
): ReactElement | null {
  if (!calls.length || !notes.length) return null;
  const mdast: MdastRoot = {
    type: 'root',
    children: [{ type: 'paragraph', children: calls }, ...notes],
  };
  const hast = documentProcessor.runSync(mdast);
  const section = hast.children[hast.children.length - 1];
  if (!isFootnoteSection(section)) return null;
  return toReact({ type: 'root', children: [section as ElementContent] });
}
