import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { COPIED_MS } from '../../components/CopyButton';
import themeCss from '../../theme/theme.css?raw';
import markdownCss from './markdown.css?raw';
import { MessageContent } from './MessageContent';

afterEach(cleanup);

function draw(content: string, streaming = false) {
  return render(<MessageContent content={content} streaming={streaming} />).container;
}

describe('MessageContent forms', () => {
  it('waits, shows nothing yet, or draws the text with a caret while streaming', () => {
    expect(draw('', true).textContent).toContain('等待响应…');
    cleanup();
    const idle = draw('');
    expect(idle.textContent).toBe('暂无内容');
    expect(idle.querySelector('.md-caret')).toBeNull();
    cleanup();
    const streaming = draw('**bold**', true);
    expect(streaming.querySelector('strong')?.textContent).toBe('bold');
    expect(streaming.querySelector('.md-content > .md-caret')).not.toBeNull();
    cleanup();
    expect(draw('**bold**').querySelector('.md-caret')).toBeNull();
  });

  it('draws a fence that has not closed yet as a code block holding the rest of the text', () => {
    const code = draw('Intro\n\n```python\nx = 1\n\nmore text', true).querySelector('pre code');
    expect(code?.textContent).toBe('x = 1\n\nmore text\n');
  });
});

describe('safety', () => {
  it('shows raw HTML as its text', () => {
    const root = draw(
      '<div onclick="steal()">hi</div>\n\ntext <img src=x onerror=alert(1)> <script>x()</script>',
    );
    expect(root.querySelector('[onclick], img, script')).toBeNull();
    expect(root.textContent).toContain('<div onclick="steal()">hi</div>');
    expect(root.textContent).toContain('<img src=x onerror=alert(1)>');
  });

  it.each([
    ['javascript:alert(1)', null],
    ['JavaScript:alert(1)', null],
    ['data:text/html,hi', null],
    ['vbscript:x', null],
    ['file:///etc/passwd', null],
    ['https://example.com/a', 'https://example.com/a'],
    ['http://example.com', 'http://example.com'],
    ['mailto:a@example.com', 'mailto:a@example.com'],
    ['irc://irc.example.com', 'irc://irc.example.com'],
    ['xmpp:a@example.com', 'xmpp:a@example.com'],
    ['relative/page', 'relative/page'],
  ])('a link to %s keeps the target %s', (target, kept) => {
    const root = draw(`[here](${target})`);
    const link = root.querySelector('a');
    if (kept === null) {
      expect(link).toBeNull();
      expect(root.querySelector('.md-link-inert')?.textContent).toBe('here');
    } else {
      expect(link?.getAttribute('href')).toBe(kept);
      expect(link?.getAttribute('target')).toBe('_blank');
      expect(link?.getAttribute('rel')).toBe('noopener noreferrer');
    }
  });

  it('empties image sources with a script scheme and keeps web ones', () => {
    const root = draw('![a](javascript:alert(1)) ![b](https://example.com/b.png)');
    const sources = [...root.querySelectorAll('img')].map((img) => img.getAttribute('src'));
    expect(sources).toEqual([null, 'https://example.com/b.png']);
  });
});

describe('code blocks', () => {
  const clipboard = { writeText: vi.fn<(text: string) => Promise<void>>() };
  beforeEach(() => {
    clipboard.writeText.mockReset();
    Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
  });

  it.each([
    ['python', 'def f(x):\n    return "a"', true],
    ['ts', 'const x: number = 1;', true],
    ['sh', 'echo "$HOME" # home', true],
    ['html', '<b class="x">hi</b>', true],
    ['haskell', 'main = putStrLn "hi" -- comment', false],
    ['brainfuck', '++[>+<-] "x"', false],
  ])('a %s block is highlighted only when its language is one of the set', (lang, source, lit) => {
    const root = draw('```' + lang + '\n' + source + '\n```');
    const code = root.querySelector('pre code')!;
    expect(code.textContent).toBe(source + '\n');
    expect(code.querySelector('[class^="hljs-"]') !== null).toBe(lit);
    expect(screen.getByRole('button', { name: '复制代码' })).toBeTruthy();
  });

  it('has no copy button without a language', () => {
    expect(draw('```\nplain\n```').querySelector('.md-copy')).toBeNull();
  });

  it('copies exactly the source lines and shows the copied mark for a while', async () => {
    vi.useFakeTimers();
    try {
      clipboard.writeText.mockResolvedValue(undefined);
      draw('```python\ndef f():\n    return "x"\n\n```\n\nafter');
      const button = screen.getByRole('button', { name: '复制代码' });
      await act(async () => fireEvent.click(button));
      expect(clipboard.writeText).toHaveBeenCalledWith('def f():\n    return "x"\n');
      expect(button.hasAttribute('data-copied')).toBe(true);
      act(() => vi.advanceTimersByTime(COPIED_MS));
      expect(button.hasAttribute('data-copied')).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('leaves the button as it was when the clipboard refuses', async () => {
    clipboard.writeText.mockRejectedValue(new Error('denied'));
    draw('```js\nx\n```');
    const button = screen.getByRole('button', { name: '复制代码' });
    await act(async () => fireEvent.click(button));
    expect(button.hasAttribute('data-copied')).toBe(false);
  });
});

describe('math', () => {
  it('typesets inline, display and fenced math, the fence without a copy button', () => {
    const root = draw('Energy $E=mc^2$ here.\n\n$$\n\\int_0^1 x\\,dx\n$$\n\n```math\na^2+b^2\n```');
    const inline = root.querySelector('p .katex');
    expect(inline?.closest('.katex-display')).toBeNull();
    expect(root.querySelectorAll('.katex-display')).toHaveLength(2);
    expect(root.querySelector('pre, .md-copy')).toBeNull();
  });

  it('shows a formula it cannot typeset as its source in #cc0000, the text around it intact', () => {
    const root = draw('Before.\n\nA $\\frac{1}$ b.\n\nAfter.');
    const error = root.querySelector<HTMLElement>('.katex-error')!;
    expect(error.textContent).toBe('\\frac{1}');
    expect(error.style.color).toBe('#cc0000');
    expect(error.title).toMatch(/ParseError/);
    expect([...root.querySelectorAll('p')].map((p) => p.textContent)).toEqual([
      'Before.',
      'A \\frac{1} b.',
      'After.',
    ]);
  });
});

describe('the render switch in the page URL', () => {
  afterEach(() => {
    window.history.replaceState(null, '', '/');
    vi.restoreAllMocks();
  });

  it.each([
    ['/', 'incremental'],
    ['/?token=abc', 'incremental'],
    ['/?render=incremental', 'incremental'],
    ['/?render=Whole', 'incremental'],
    ['/?render=whole', 'whole'],
    ['/?token=abc&render=whole', 'whole'],
  ])('a page loaded as %s draws answers %s', async (url, expected) => {
    // The switch is read when the module loads: load it afresh under this URL.
    window.history.replaceState(null, '', url);
    vi.resetModules();
    const { IncrementalRenderer } = await import('./incremental');
    const { MessageContent: Fresh } = await import('./MessageContent');
    const blockwise = vi.spyOn(IncrementalRenderer.prototype, 'render');
    const root = render(<Fresh content={'**bold** and $x$'} streaming />).container;
    expect(root.querySelector('.md-content strong')?.textContent).toBe('bold');
    expect(root.querySelector('.md-content .katex')).not.toBeNull();
    expect(root.querySelector('.md-content > .md-caret')).not.toBeNull();
    expect(blockwise.mock.calls.length > 0).toBe(expected === 'incremental');
  });
});

describe('drawn with the stylesheet', () => {
  let sheet: HTMLStyleElement;
  beforeEach(() => {
    sheet = document.createElement('style');
    sheet.textContent = themeCss + markdownCss;
    document.head.appendChild(sheet);
  });
  afterEach(() => sheet.remove());

  const pixels = (element: Element) => parseFloat(getComputedStyle(element).fontSize);

  // The text of a code block is drawn at the block's own (small) size, with or without a
  // language; only code within a line is drawn smaller than the text around it.
  it.each([
    ['a block without a language', '```\nplain\n```', 'same'],
    ['a block with a language', '```python\nx = 1\n```', 'same'],
    ['a block not closed yet', '```\nplain', 'same'],
    ['code within a line', 'say `x` here', 'smaller'],
  ])('%s', (_, text, size) => {
    const code = draw(text, true).querySelector('code')!;
    const around = pixels(code.parentElement!);
    expect(pixels(code) === around ? 'same' : pixels(code) < around ? 'smaller' : 'larger').toBe(
      size,
    );
  });
});
