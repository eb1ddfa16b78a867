// The lines of a code block, drawn in runs that are converted to React elements once.
//
// A code block is highlighted whole at every update while it streams (a highlighter may read a
// line differently once it sees the lines after it), but most of its highlighted lines come out
// as they did the update before. Turning every highlighted token into a React element again, and
// having React compare them all, cost as much as the highlighting itself; runs of lines whose
// highlighted form is unchanged are instead taken from a cache and left alone by React.

import type { Element, ElementContent, Root } from 'hast';
import { toJsxRuntime } from 'hast-util-to-jsx-runtime';
import { memo, type ReactNode } from 'react';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';

// The highlighted content of each code block's `code` element, taken out of the tree before it
// is turned into React elements (see `setAsideCodeLines`).
const setAside = new WeakMap<Element, ElementContent[]>();

// Lines per run.
const RUN_LINES = 8;
// Runs kept: enough for the code blocks of all answers on screen.
const CACHE_RUNS = 4000;
const converted = new Map<string, ReactNode>();

// Takes the content of every code block's `code` element out of `tree`; CodeBlock draws it.
export function setAsideCodeLines(tree: Root | Element) {
  for (const child of tree.children) {
    if (child.type !== 'element') continue;
    if (child.tagName === 'pre') {
      for (const code of child.children) {
        if (code.type === 'element' && code.tagName === 'code' && !setAside.has(code)) {
          setAside.set(code, code.children);
          code.children = [];
        }
      }
    } else {
      setAsideCodeLines(child);
    }
  }
}

// What a code block's `code` element holds, set aside or not.
export function codeContent(code: Element): ElementContent[] {
  return setAside.get(code) ?? code.children;
}

// Splits `nodes` after every line break that is not inside an element (a token spanning lines
// stays whole), in runs of RUN_LINES lines.
function lineRuns(nodes: ElementContent[]): ElementContent[][] {
  const runs: ElementContent[][] = [];
  let run: ElementContent[] = [];
  let lines = 0;
  const endLine = () => {
    if (++lines < RUN_LINES) return;
    runs.push(run);
    run = [];
    lines = 0;
  };
  for (const node of nodes) {
    if (node.type !== 'text' || !node.value.includes('\n')) {
      run.push(node);
      continue;
    }
    const pieces = node.value.split('\n');
    pieces.forEach((piece, index) => {
      const last = index === pieces.length - 1;
      const value = last ? piece : piece + '\n';
      if (value) run.push({ type: 'text', value });
      if (!last) endLine();
    });
  }
  if (run.length) runs.push(run);
  return runs;
}

// A key that only equal runs share: texts carry their length, elements their tag and properties.
function keyOf(nodes: ElementContent[]): string {
  let key = '';
  for (const node of nodes) {
    if (node.type === 'text') key += `t${node.value.length}:${node.value}`;
    else if (node.type === 'element') {
      key += `e${JSON.stringify([node.tagName, node.properties])}(${keyOf(node.children)})`;
    }
  }
  return key;
}

function convert(run: ElementContent[]): ReactNode {
  const key = keyOf(run);
  const cached = converted.get(key);
  if (cached !== undefined) {
    // Most recently used last: the oldest runs are dropped first.
    converted.delete(key);
    converted.set(key, cached);
    return cached;
  }
  const root: Root = { type: 'root', children: run };
  const element = toJsxRuntime(root, { Fragment, jsx, jsxs, passKeys: true });
  const nodes = (element.props as { children?: ReactNode }).children ?? null;
  converted.set(key, nodes);
  if (converted.size > CACHE_RUNS) converted.delete(converted.keys().next().value!);
  return nodes;
}

const Run = memo(function Run({ nodes }: { nodes: ReactNode }) {
  return nodes;
});

// The highlighted lines of a code block.
export function CodeLines({ content }: { content: ElementContent[] }) {
  return lineRuns(content).map((run, index) => <Run key={index} nodes={convert(run)} />);
}
