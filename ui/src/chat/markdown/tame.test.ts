import type { Nodes } from 'mdast';
import { describe, expect, it } from 'vitest';

import { parseMarkdown } from './pipeline';
import {
  INLINE_MARKS,
  MAX_CONTAINER_MARKS,
  MAX_DEFINITIONS,
  MAX_FOOTNOTE_MARKS,
  MAX_TABLE_COLUMNS,
  tame,
  tameText,
  withCode,
} from './tame';

// The tree of a tamed text, its code blocks filled in as the renderers fill them.
function parseTamed(text: string) {
  const { text: tamed, code } = tameText(text);
  const tree = parseMarkdown(tamed);
  tree.children = withCode(tree.children, code);
  return tree;
}

const lines = (n: number, line: (i: number) => string) =>
  Array.from({ length: n }, (_, i) => line(i)).join('\n');

// Texts a model writes, some of them long or dense with marks; none comes near a bound.
const ordinary: Record<string, string> = {
  'headings, emphasis, links':
    '# Title\n\nSome *emphasis*, **strong**, ~~gone~~, `code`, [a link](https://a.example "t") and ![img](/i.png).\n\n## Next\n\n<https://auto.example> www.example.com a@b.co\n',
  'nested lists and quotes':
    '- a\n  - b\n    - c\n      1. d\n         - e\n\n> q\n> > qq\n> > > qqq\n> - in quote\n\n1) one\n2) two\n',
  'a long tight list of bold items': lines(400, (i) => `- **item ${i}**: \`code_${i}\` and *x*`),
  'a long ordered list': lines(400, (i) => `${i + 1}. **step** [ref][r] _${i}_`) + '\n\n[r]: /r\n',
  'code dense with marks, in a fence':
    '```c\n' + lines(400, (i) => `*p[${i}] = a_b[i] & ~m; // \`x\``) + '\n```\n',
  'code in a fence inside list items':
    '1. Install:\n\n   ```bash\n' +
    lines(300, (i) => `   echo "*[${i}]*" && ls ~/a_b_c`) +
    '\n   ```\n2. Then\n   - nested\n\n     ~~~py\n' +
    lines(300, (i) => `     x_${i} = y[**kw]`) +
    '\n     ~~~\n',
  'deeply indented code':
    '```yaml\n' + lines(40, (i) => ' '.repeat(4 * i) + '- key_' + i + ': [a, b]') + '\n```\n',
  'a display formula with many subscripts':
    '$$\n' + lines(200, (i) => `a_{${i}} &= b_{${i}}^{2} + c_{${i}} \\\\`) + '\n$$\n',
  'a long table with marks in every row':
    '| name | `code` | note |\n|:--|:-:|--:|\n' +
    lines(400, (i) => `| **${i}** | \`v_${i}\` | [x](/x) *y* ~~z~~ |`) +
    '\n',
  'a wide table':
    '|' + ' h |'.repeat(60) + '\n|' + '---|'.repeat(60) + '\n|' + ' *c* |'.repeat(60) + '\n',
  footnotes: lines(50, (i) => `Text[^${i}].`) + '\n\n' + lines(50, (i) => `[^${i}]: Note ${i}.`),
  'html and entities':
    '<details>\n<summary>x</summary>\n\n&copy; &amp; &#42; <b>b</b>\n\n</details>\n',
  'CRLF and tabs': '- a\r\n\t- b\r\n\r\n\tcode\r\n> q\r\n',
  'thematic breaks and setext': 'Title\n---\n\n* * *\n- - -\n___\n\ntext\n===\n',
};

function countNodes(node: Nodes): number {
  let n = 1;
  if ('children' in node) for (const child of node.children) n += countNodes(child);
  return n;
}

// The text of a tree: its text nodes and the values of its code.
function valuesOf(node: Nodes): string {
  if ('value' in node) return node.value;
  return 'children' in node ? node.children.map(valuesOf).join('') : '';
}

function depth(node: Nodes): number {
  if (!('children' in node)) return 1;
  let deepest = 0;
  for (const child of node.children) deepest = Math.max(deepest, depth(child));
  return deepest + 1;
}

describe('tame', () => {
  it.each(Object.entries(ordinary))('leaves ordinary Markdown as it is: %s', (_, text) => {
    expect(tame(text)).toBe(text);
  });

  it.each([
    ['a line of list marks', '- '.repeat(5000) + 'x'],
    ['a line of quote marks', '> '.repeat(5000) + 'x'],
    ['a line of ordered marks', '1. '.repeat(5000) + 'x'],
    ['a list indented one level more per line', lines(100, (i) => ' '.repeat(2 * i) + '- x')],
    ['quotes one level deeper per line', lines(100, (i) => '>'.repeat(i + 1) + ' x')],
    ['marks behind deep indentation', ' '.repeat(5000) + '> - x'],
  ])('bounds the nesting of %s, keeping its text', (_, text) => {
    const tree = parseTamed(text);
    // Containers, their paragraphs and text: two levels per container at most.
    expect(depth(tree)).toBeLessThanOrEqual(2 * MAX_CONTAINER_MARKS + 4);
    expect(valuesOf(tree)).toContain('x');
  });

  it('shows the rest of a line from the mark past the bound as code', () => {
    const spill = '\n\n' + '~'.repeat(16) + '\n';
    // The code is held apart; the parser sees one line naming it.
    const cut = (text: string) => {
      const { text: tamed, code } = tameText(text);
      return [tamed.replace(/\uE000.*/, '#'), ...code];
    };
    expect(cut('- '.repeat(40) + 'x')).toEqual([
      '- '.repeat(32) + spill + '#',
      '- '.repeat(8) + 'x',
    ]);
    expect(cut('> '.repeat(40) + 'x')).toEqual([
      '> '.repeat(32) + spill + '#',
      '> '.repeat(8) + 'x',
    ]);
    // Three columns a mark: the column bound comes first.
    expect(cut('1. '.repeat(40) + 'x')).toEqual([
      '1. '.repeat(22) + spill + '#',
      '1. '.repeat(18) + 'x',
    ]);
    expect(cut(' '.repeat(300) + 'x')).toEqual([' '.repeat(256) + 'x']);
    expect(cut(' '.repeat(300) + '- x\n' + ' '.repeat(300) + 'y\n\nz')).toEqual([
      ' '.repeat(256) + spill + '#\n' + '~'.repeat(16) + '\n\nz',
      '- x\n' + ' '.repeat(256) + 'y',
    ]);
  });

  it('shows the rest of a paragraph with too many marks as code, up to its end', () => {
    const dense = '*a'.repeat(INLINE_MARKS + 10);
    const nodes = parseTamed(`> ${dense}\n> more\n\nAfter *this*.\n`).children;
    expect(nodes.map((n) => n.type)).toEqual(['blockquote', 'code', 'paragraph']);
    const code = nodes[1]!;
    expect(code.type === 'code' && code.value).toBe(`${'*a'.repeat(10)}\n> more`);
    expect(depth(nodes[2]!)).toBe(3);
  });

  it.each([
    ['a run of brackets', '['.repeat(100_000)],
    ['a run of stars', 'a' + '*'.repeat(100_000)],
    ['a run of backticks', 'a' + '`'.repeat(100_000)],
    ['alternating stars', '*a'.repeat(50_000)],
    ['links never closed', '[a]('.repeat(25_000)],
    ['images never closed', '!['.repeat(50_000)],
    ['entities', '&amp;'.repeat(20_000)],
    ['a paragraph over many lines', lines(3000, () => '*a* [b] `c`')],
  ])('keeps the nodes of %s within the bound, and its text', (_, text) => {
    const tree = parseTamed(text);
    expect(countNodes(tree)).toBeLessThan(3 * INLINE_MARKS);
    expect(valuesOf(tree).replace(/\s/g, '')).toContain(text.slice(-200).replace(/\s/g, ''));
  });

  it('keeps a line that would close the code of a spilled paragraph inside it', () => {
    const fence = '~'.repeat(20);
    const text = '[a'.repeat(INLINE_MARKS + 1) + '\n' + fence + '\n' + '*a'.repeat(5000);
    const nodes = parseTamed(text).children;
    expect(nodes.map((n) => n.type)).toEqual(['paragraph', 'code']);
    expect(nodes[1]!.type === 'code' && nodes[1]!.value).toBe(`[a\n${fence}\n${'*a'.repeat(5000)}`);
  });

  // The parser reads each cell of a table apart: its rows are counted apart, but only where the
  // table surely is one.
  it.each([
    ['a table', '| a | b |\n|---|---|\n', true],
    ['a table after a paragraph', 'text\na | b\n--|--\n', true],
    ['a table in a list item', '- x\n\n  a | b\n  --|--\n', false],
    ['a header and delimiter row that disagree', 'a | b | c\n--|--\n', false],
  ])('%s: rows counted apart: %s', (_, head, apart) => {
    const text = head + lines(3, () => '| ' + '*a'.repeat(INLINE_MARKS / 2 + 10) + ' | b |') + '\n';
    expect(tame(text) === text).toBe(apart);
  });

  it('makes no table of rows wider than the bound', () => {
    const table = (n: number) =>
      '|' + 'a|'.repeat(n) + '\n|' + '-|'.repeat(n) + '\n|' + 'b|'.repeat(n);
    expect(parseMarkdown(tame(table(MAX_TABLE_COLUMNS))).children[0]!.type).toBe('table');
    const wide = parseTamed(table(10_000)).children;
    expect(wide.map((n) => n.type)).toEqual(['code']);
  });

  it('keeps footnotes and definitions up to their bounds', () => {
    const text = [
      ...Array.from({ length: MAX_FOOTNOTE_MARKS + 5 }, (_, i) => `n[^${i}]`),
      ...Array.from({ length: MAX_DEFINITIONS + 5 }, (_, i) => `[l${i}]: /u${i}`),
    ].join('\n\n');
    const tamed = tame(text);
    const definitions = parseMarkdown(tamed.slice(tamed.indexOf('[l0]'))).children.filter(
      (n) => n.type === 'definition',
    );
    expect(definitions).toHaveLength(MAX_DEFINITIONS);
    expect(tamed).toContain(`n[^${MAX_FOOTNOTE_MARKS - 1}]\n\nn\\[^${MAX_FOOTNOTE_MARKS}]`);
    expect(tamed).toContain(`[l${MAX_DEFINITIONS - 1}]: /u${MAX_DEFINITIONS - 1}\n\n\\[l`);
  });

  // A fenced block's code is left alone only where the parser surely reads it as code; code
  // that is not followed is counted as text, and the marks the parser reads stay bounded.
  it.each([
    ['a fence at the top level', '```\n', '', true],
    ['a fence in a list item', '- a\n\n  ```\n', '  ', true],
    ['a fence in a nested item', '1. a\n   - b\n\n     ```\n', '     ', true],
    ['a fence after an item that ended', '- a\n\nb\n  ```\n', '', true],
    ['a fence of math', '$$\n', '', true],
    ['indented code', 'para\n\n    ```\n', '    ', false],
    ['a fence too far into its item', '- a\n\n      ```\n', '      ', false],
    ['a fence after a lazy line', '- a\nlazy\n  ```\n', '  ', false],
    ['a fence in an HTML block', '<div>\n```\n', '', false],
    ['a fence in a quote', '> ```\n', '> ', false],
    ['inline math at the start of a line', 'a\n$$x$$\n', '', false],
    ['an item not numbered 1 after a paragraph', 'x\n2. y\n    ```\n', '    ', false],
  ])('%s: its code is left alone: %s', (_, opening, indent, followed) => {
    const text = opening + indent + '*a'.repeat(INLINE_MARKS + 1) + '\n';
    const tamed = tame(text);
    expect(tamed === text).toBe(followed);
    const tree = parseMarkdown(tamed);
    expect(countNodes(tree)).toBeLessThan(3 * INLINE_MARKS);
  });

  it('rewrites a growing text as it rewrites it whole, but for the last line', () => {
    const texts = [
      ...Object.values(ordinary).slice(0, 6),
      '- '.repeat(100) + 'x\n> y\n' + '*a'.repeat(1200) + '\nmore\n\nafter *b*\n',
      '```\n' + '*'.repeat(10) + '\n```\n' + lines(30, (i) => ' '.repeat(2 * i) + '- x'),
    ];
    for (const text of texts) {
      const whole = tame(text);
      // Each prefix ends with a whole line; only an empty last line may still change.
      for (let end = text.indexOf('\n'); end >= 0; end = text.indexOf('\n', end + 1)) {
        // A code block still open at the end is named with what it holds so far.
        const prefix = tame(text.slice(0, end)).replace(/\uE000.*$/, '');
        expect(whole.startsWith(prefix), JSON.stringify(text.slice(0, end))).toBe(true);
      }
    }
  });
});
