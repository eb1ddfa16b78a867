// Answers written to hurt the page: each is drawn once block by block (as it streams) and once
// whole, and must come out with no script in a link, its text shown, and a bounded tree.
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { MessageContent, WholeMarkdown } from './MessageContent';
import { MAX_TREE_DEPTH } from './pipeline';

afterEach(cleanup);

const lines = (n: number, line: (i: number) => string) =>
  Array.from({ length: n }, (_, i) => line(i)).join('\n');

function depthOf(root: Element): number {
  let deepest = 0;
  const stack: [Element, number][] = [[root, 0]];
  while (stack.length) {
    const [element, depth] = stack.pop()!;
    deepest = Math.max(deepest, depth);
    for (const child of element.children) stack.push([child, depth + 1]);
  }
  return deepest;
}

const URL_ATTRIBUTES = ['href', 'src', 'xlink:href', 'action', 'formaction', 'poster'];
const SAFE_SCHEME = /^(?:https?|ircs?|mailto|xmpp)$/i;

// Every URL of the drawing, as a browser would read it (it drops whitespace and control
// characters), with the scheme it would run.
function urlsOf(root: Element): { url: string; scheme: string | undefined }[] {
  const urls = [];
  for (const element of root.querySelectorAll('*')) {
    for (const name of URL_ATTRIBUTES) {
      const value = element.getAttribute(name);
      if (value === null) continue;
      // eslint-disable-next-line no-control-regex
      const url = value.replace(/[\u0000-\u0020]/g, '');
      urls.push({ url, scheme: /^([^/?#]*?):/.exec(url)?.[1] });
    }
  }
  return urls;
}

function drawBoth(text: string): Element[] {
  const streamed = render(<MessageContent content={text} />).container;
  const whole = render(<WholeMarkdown content={text} />).container;
  return [streamed, whole];
}

const frac = (n: number) => '\\frac{'.repeat(n) + '1' + '}{2}'.repeat(n);

// [name, answer, text that must be shown]
const cases: [string, string, string][] = [
  ['a list nested 10,000 deep on one line', '- '.repeat(10_000) + 'x', '- - - x'],
  ['quotes nested 10,000 deep on one line', '> '.repeat(10_000) + 'x', '> > > x'],
  ['ordered items nested 10,000 deep', '1. '.repeat(10_000) + 'x', '1. 1. x'],
  ['a list indented deeper on each line', lines(100, (i) => ' '.repeat(2 * i) + '- x' + i), 'x99'],
  ['a run of 100,000 brackets', '['.repeat(100_000), '[[[['],
  ['a run of 100,000 stars', 'a' + '*'.repeat(100_000), 'a****'],
  ['a run of 100,000 backticks', 'a' + '`'.repeat(100_000), 'a````'],
  ['emphasis marks that all match', '*a'.repeat(5000), 'a*a*a'],
  ['links never closed', '[a]('.repeat(5000), '[a]([a]('],
  ['a table 2,000 columns wide', '|' + 'a|'.repeat(2000) + '\n|' + '-|'.repeat(2000), 'a|a|a'],
  ['a macro that expands itself', '$$\n\\def\\a{\\a\\a}\\a\n$$', '\\def\\a'],
  [
    'a macro bomb',
    '$\\def\\a{xxxxxxxxxx}\\def\\b{\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a}\\def\\c{\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b}\\def\\d{\\c\\c\\c\\c\\c\\c\\c\\c\\c\\c}\\d\\d\\d$',
    '\\def\\d',
  ],
  ['a fraction nested 10,000 deep', '$$\n' + frac(10_000) + '\n$$', '\\frac{\\frac{'],
  [
    'braces nested 10,000 deep',
    '$' + '{'.repeat(10_000) + 'x' + '}'.repeat(10_000) + '$',
    '{{{x}}}',
  ],
  ['a code block of one 300 KB line', '```js\n' + 'a+'.repeat(150_000) + '\n```', 'a+a+a+'],
  ['inline code of 300 KB', '`' + 'x'.repeat(300_000) + '`', 'xxxx'],
  [
    '1,000 footnotes',
    lines(1000, (i) => `w[^${i}]`) + '\n\n' + lines(1000, (i) => `[^${i}]: n${i}`),
    'n999',
  ],
];

describe('hostile answers', () => {
  it.each(cases)('%s: drawn bounded, its text shown', (_, text, shown) => {
    for (const root of drawBoth(text)) {
      expect(depthOf(root)).toBeLessThanOrEqual(MAX_TREE_DEPTH + 20);
      expect(root.textContent!.replace(/\s+/g, ' ')).toContain(shown);
      expect(urlsOf(root).filter((u) => u.scheme && !SAFE_SCHEME.test(u.scheme))).toEqual([]);
    }
    cleanup();
  });

  it('draws a huge rule at the largest size allowed', () => {
    for (const root of drawBoth('$\\rule{100000em}{100000em}$')) {
      const styles = [...root.querySelectorAll('[style]')].map((e) => e.getAttribute('style'));
      const sizes = [...styles.join(';').matchAll(/([\d.]+)em/g)].map((m) => Number(m[1]));
      expect(sizes.length).toBeGreaterThan(0);
      expect(Math.max(...sizes)).toBeLessThanOrEqual(51);
    }
  });

  it('shows formulas nested too deep as their source in code', () => {
    for (const root of drawBoth('Before $' + frac(150) + '$ after $' + frac(20) + '$.')) {
      const codes = [...root.querySelectorAll('code')].map((code) => code.textContent);
      expect(codes).toEqual([frac(150)]);
      expect(root.querySelectorAll('.katex')).toHaveLength(1);
    }
  });
});

// Links in every form Markdown has, each to a script; one web link that must stay a link.
const links = [
  '[a](javascript:alert(1))',
  '[b](JaVaScRiPt:alert(1))',
  '[c](&#106;avascript:alert(1))',
  '[d](&#x6A;avascript&#58;alert(1))',
  '[e](java&#x09;script:alert(1))',
  '[f](<  javascript:alert(1)>)',
  '[g](%20javascript:alert(1))',
  '[h](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)',
  '[i](vbscript:msgbox(1))',
  '[j](javascript&colon;alert(1))',
  '[k](https://ok.example/ "javascript:alert(1)")',
  '[ref one] [ref two] [ref three] ![image ref][ref one]',
  '<javascript:alert(1)> <JAVASCRIPT:alert(2)> <data:text/html,x> <vbscript:x>',
  'javascript:alert(1) www.example.com/javascript:alert(1) https://ok.example/x',
  '![l](javascript:alert(1)) ![m](data:image/svg+xml,<svg/onload=alert(1)>) ![n]( javascript:x)',
  '<a href="javascript:alert(1)">raw</a> <img src="javascript:alert(1)"> <iframe src=x>',
  '$\\href{javascript:alert(1)}{x}$ $\\url{javascript:alert(1)}$',
  '',
  '[ref one]: javascript:alert(1)',
  '[ref two]: <javascript:alert(1)> "title"',
  '[ref three]:\n  &#32;javascript:alert(1)',
].join('\n');

describe('links', () => {
  it('never yields a URL that runs script, in any form', () => {
    for (const root of drawBoth(links)) {
      const urls = urlsOf(root);
      expect(urls.filter((u) => u.scheme && !SAFE_SCHEME.test(u.scheme))).toEqual([]);
      expect(urls.some((u) => /script/i.test(u.url) && !u.url.startsWith('http'))).toBe(false);
      expect(urls.map((u) => u.url)).toContain('https://ok.example/');
      expect(root.querySelector('iframe, script, [onload], [onerror]')).toBeNull();
      expect(root.textContent).toContain('<a href="javascript:alert(1)">raw</a>');
    }
  });
});
