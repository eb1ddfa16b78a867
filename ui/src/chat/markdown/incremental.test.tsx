import { cleanup, render } from '@testing-library/react';
import Markdown from 'react-markdown';
import rehypeHighlight from 'rehype-highlight';
import rehypeKatex from 'rehype-katex';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import { afterEach, describe, expect, it } from 'vitest';

import { markdownComponents } from './elements';
import { BlockSplitter, type Part } from './incremental';
import { MessageContent, WholeMarkdown } from './MessageContent';
import { PART_ITEMS } from './parts';

afterEach(cleanup);

// Documents whose rendering reaches across lines or blocks, or that a streamed prefix leaves
// in an awkward state.
const corpus: Record<string, string> = {
  'open code fence': 'Intro\n\n```python\ndef f(x):\n\n    return x\n```\n\nAfter the fence.\n',
  'math blocks with blank lines':
    'Text $a+b$ inline.\n\n$$\n\\begin{aligned}\na &= 1 \\\\\n\nb &= 2\n\\end{aligned}\n$$\n\nMore.\n\n```math\nx^2\n```\n',
  footnotes:
    'First[^a] and second[^b].\n\n- item with note[^a]\n\n[^b]: Note B with `code`.\n[^a]: Note A[^b].\n\nTail paragraph[^c].\n\n[^c]: Late note.\n    indented continuation\n',
  lists:
    '1. one\n2. two\n\n3. three\n   continued\n\n   para in item\n\n- a\n- b\n\n  - nested\n\nplain\n* star\n\n2) late start\n',
  tables: '| a | b |\n|---|:-:|\n| 1 | **2** |\n| x | `y` |\n\nafter\n\nh1 | h2\n-- | --\nc | d\n',
  'reference links before their definitions':
    'See [the docs][d] and [Other] and ![img][i].\n\n> quoted [other]\n\n[d]: https://example.com/docs "Docs"\n[other]: <https://example.com/a b>\n[i]: /pic.png\n[d]: https://example.com/second-wins-not\n',
  'nested quotes':
    '> level 1\n>> level 2\n>>> level 3\n> back\nlazy line\n\n> - list in quote\n>   more\n\n> [q]: /in-quote\n\nuses [q]\n\n> see [Foo\n> Bar] here\n\n[foo bar]: /fb\n',
  html: '<div onclick="x()">raw</div>\n\n<script>alert(1)</script>\n\ntext <b>bold</b> <!-- c -->\n\n<pre>\n\nkeeps going\n</pre>\nend\n',
  'link schemes':
    '[bad](javascript:alert(1)) [ok](https://a.example) <mailto:a@b.c> www.example.com [rel](./x)\n\n[data](data:text/html,hi) [vb](vbscript:x) ![i](javascript:x)\n',
  'math errors':
    'Broken $\\frac{1}$ here.\n\nNext paragraph.\n\n$$\n\\frac{a}{\n$$\n\nUnknown $\\unknowncmd{x}$ too.\n',
  'setext and rules': 'Title\n=====\n\npara\n***\nafter rule\n---\nsetext two\n---\n\n***b\n',
  'definition title on the next line':
    "[x]: /u\n'title'\n\nUse [x].\n\n[y]: /v\n(paren title)\nUse [y].\n",
  'headings, strike, tasks':
    '# H1\n## H2\n### H3\n\nText ~~strike~~ https://auto.link\n\n- [x] done\n- [ ] todo\n',
  // Lines whose reading depends on the block before them, or on the line after them.
  'context-dependent lines':
    '[x]: /url\n1.\n\n[y]: <b c>\n    c\n\n$\n* \nx^2\n|---|-\n\n   - item\n</script>\n    code\n*\n',
  'indented code and tabs':
    'para\n\n    indented code\n\n\tline with tab\n\n  * spaced\n\n\t  tabbed item\n',
  // Lists and tables long enough to be drawn in parts while they are written.
  'a long list that turns loose': [
    ...Array.from({ length: 18 }, (_, i) => {
      if (i === 3) return '- item 3 with code:\n\n  ```js\n  x = 1\n\n  ```\n';
      if (i === 5) return '- item 5\n  - nested a\n  - nested b\n';
      if (i === 10) return `- item 10 calls a note[^n] and [the ref][r]\n`;
      if (i === 14) return '- [x] item 14 is a task\n';
      return `- item ${i}\n`;
    }),
    '\n- item 18 after an empty line\n- item 19\n',
    ...Array.from({ length: 10 }, (_, i) => `- tail ${i}[^n]\n`),
    '* another list\n\n[r]: https://example.com/r\n[^n]: The note.\n',
  ].join(''),
  'a long ordered list with paragraphs in an item': [
    ...Array.from({ length: 12 }, (_, i) => `${i + 3}. step ${i + 3}\n`),
    '15. step with two paragraphs\n\n    second paragraph\n',
    ...Array.from({ length: 10 }, (_, i) => `${i + 16}. step ${i + 16}\n`),
    '1) a new list\n2) of two\n\nafter\n',
  ].join(''),
  'a long table': [
    '| name[^h] | `code` | right |\n|:--|:-:|--:|\n',
    ...Array.from({ length: 22 }, (_, i) => {
      if (i === 4) return '| only one cell |\n';
      if (i === 7) return '| a | b | c | extra |\n';
      if (i === 9) return '| escaped \\| pipe | [t] | **bold** |\n';
      if (i === 12) return '| note[^r] | again[^h] | $x^2$ |\n';
      return `| row ${i} | \`v${i}\` | ${i * 3} |\n`;
    }),
    'lazy row without pipes\n\nafter the table\n\n[t]: /t\n[^h]: Header note.\n[^r]: Row note.\n',
  ].join(''),
  'long tables ended by other blocks': [
    '| a | b |\n|---|---|\n',
    ...Array.from({ length: 12 }, (_, i) => `| ${i} | ${i} |\n`),
    '> a quote ends it\n\nx | y\n--|--\n',
    ...Array.from({ length: 11 }, (_, i) => `${i} | ${i}\n`),
    '# heading ends it\n',
  ].join(''),
  'long code blocks': [
    '```js\n',
    ...Array.from({ length: 12 }, (_, i) => {
      if (i === 4) return '/* a comment\n   over lines */ let x = 1;\n';
      if (i === 9) return 'const s = `a\n\n${x}`;\n';
      return `f${i}(a * ${i}); // ${i}\n`;
    }),
    '```\n\n```\n',
    ...Array.from({ length: 10 }, (_, i) => `line ${i} <b>&amp;</b>\n`),
    '```\n',
  ].join(''),
  'a long list ended by a rule':
    Array.from({ length: 11 }, (_, i) => `+ ${i}\n`).join('') + '---\n+ new\n',
};

// Every line boundary, both sides of it, and a few points inside each line.
function cutPoints(text: string): number[] {
  const cuts = new Set<number>([text.length]);
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '\n') cuts.add(i).add(i + 1);
    if (i % 7 === 3) cuts.add(i);
  }
  return [...cuts].sort((a, b) => a - b);
}

// The markup with every element's attributes in name order (an element that React updated in
// place lists a newly added attribute last, one drawn afresh in its own order), and the chunks
// that group finished blocks replaced by their blocks.
function markup(container: HTMLElement): string {
  const copy = container.cloneNode(true) as HTMLElement;
  for (const chunk of copy.querySelectorAll('.md-chunk')) chunk.replaceWith(...chunk.childNodes);
  for (const element of copy.querySelectorAll('*')) {
    const attributes = [...element.attributes].map((a) => [a.name, a.value] as const);
    for (const [name] of attributes) element.removeAttribute(name);
    for (const [name, value] of attributes.sort(([a], [b]) => a.localeCompare(b))) {
      element.setAttribute(name, value);
    }
  }
  return copy.innerHTML;
}

function wholeHtml(text: string): string {
  const { container, unmount } = render(<WholeMarkdown content={text} streaming />);
  const html = markup(container);
  unmount();
  return html;
}

// Long enough for its finished blocks to be grouped in chunks.
const longAnswer =
  Array.from({ length: 60 }, (_, i) => {
    if (i % 9 === 4) return `## Part ${i}\n`;
    if (i % 7 === 3) return `- item ${i}[^n]\n`;
    return `Paragraph ${i} with *text*.\n`;
  }).join('\n') + '\n[^n]: The note.\n';

describe('incremental rendering', () => {
  it.each(Object.entries(corpus))(
    '%s: each streamed prefix renders as its whole',
    (_, doc) => {
      const view = render(<MessageContent content={doc.slice(0, 1)} streaming />);
      for (const cut of cutPoints(doc)) {
        const prefix = doc.slice(0, cut);
        view.rerender(<MessageContent content={prefix} streaming />);
        expect(markup(view.container), JSON.stringify(prefix)).toBe(wholeHtml(prefix));
      }
      view.unmount();
    },
    60_000,
  );

  it('groups the finished blocks of a long answer in chunks ending before text or heading', () => {
    const view = render(<MessageContent content="" streaming />);
    for (let cut = longAnswer.indexOf('\n'); cut >= 0; cut = longAnswer.indexOf('\n', cut + 1)) {
      const prefix = longAnswer.slice(0, cut + 1);
      view.rerender(<MessageContent content={prefix} streaming />);
      expect(markup(view.container), JSON.stringify(prefix)).toBe(wholeHtml(prefix));
    }
    const chunks = [...view.container.querySelectorAll('.md-chunk')];
    expect(chunks.length).toBeGreaterThanOrEqual(2);
    for (const chunk of chunks) {
      expect(chunk.children.length).toBeGreaterThanOrEqual(16);
      expect(chunk.lastElementChild!.tagName).toBe('P');
      const next = chunk.nextElementSibling!;
      const following = next.classList.contains('md-chunk') ? next.firstElementChild! : next;
      expect(['P', 'H2']).toContain(following.tagName);
    }
  });

  it('starts over when the text is replaced rather than extended', () => {
    const view = render(<MessageContent content={corpus.footnotes!} />);
    const replaced = corpus['reference links before their definitions']!;
    view.rerender(<MessageContent content={replaced} />);
    const whole = render(<WholeMarkdown content={replaced} />);
    expect(markup(view.container)).toBe(markup(whole.container));
  });

  it('renders the whole text exactly as the Markdown library itself does', () => {
    for (const doc of Object.values(corpus)) {
      const ours = render(<WholeMarkdown content={doc} />);
      const library = render(
        <div className="md-content">
          <Markdown
            remarkPlugins={[remarkGfm, remarkMath]}
            rehypePlugins={[rehypeHighlight, rehypeKatex]}
            components={markdownComponents}
          >
            {doc}
          </Markdown>
        </div>,
      );
      expect(ours.container.innerHTML).toBe(library.container.innerHTML);
      cleanup();
    }
  });
});

describe('block splitter', () => {
  it('keeps code fences, math blocks, loose lists and html blocks whole', () => {
    const text =
      'p1\n\n```\na\n\nb\n```\n\n$$\nx\n\ny\n$$\n\n- a\n\n- b\n\n<pre>\n\nz\n</pre>\n\nlast';
    expect(new BlockSplitter().split(text).map((b) => b.text)).toEqual([
      'p1\n\n',
      '```\na\n\nb\n```\n\n',
      '$$\nx\n\ny\n$$\n\n',
      '- a\n\n- b\n\n',
      '<pre>\n\nz\n</pre>\n\n',
      'last',
    ]);
  });

  const lines = (count: number, line: (i: number) => string) =>
    Array.from({ length: count }, (_, i) => line(i)).join('');
  it.each([
    ['list', lines(40, (i) => `- item ${i}\n`)],
    ['table', '| a | b |\n|---|---|\n' + lines(40, (i) => `| ${i} | x |\n`)],
  ])('parses a long %s being written again only from its first unfinished item', (_, doc) => {
    const splitter = new BlockSplitter();
    let earlier: Part[] = [];
    for (let cut = doc.indexOf('\n'); cut >= 0; cut = doc.indexOf('\n', cut + 1)) {
      const blocks = splitter.split(doc.slice(0, cut + 5));
      expect(blocks).toHaveLength(1);
      const parts = blocks[0]!.parts ?? [];
      // Finished parts are kept as they were; only the last one is read again.
      parts.slice(0, -1).forEach((part, i) => {
        if (i < earlier.length - 1) expect(part).toBe(earlier[i]);
      });
      const reread = parts.at(-1)?.text.split('\n').length ?? 0;
      expect(reread).toBeLessThanOrEqual(2 * PART_ITEMS + 3);
      earlier = parts;
    }
    expect(earlier.length).toBeGreaterThanOrEqual(4);
  });

  it('leaves a block open while the line after it is unfinished', () => {
    const splitter = new BlockSplitter();
    splitter.split('a\n***');
    // `***b` is no rule: the paragraph takes it in, so `a` must not have been settled.
    expect(splitter.split('a\n***b').map((b) => b.text)).toEqual(['a\n***b']);
  });
});
