import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { ChatRound, ModelResponse } from '../bridge/records';
import { modelConfig, modelResponse } from '../test/storesFixture';
import badgesCss from '../components/badges.css?raw';
import { COPIED_MS } from '../components/CopyButton';
import { ResponseCard } from './ResponseCard';
import themeCss from '../theme/theme.css?raw';
import roundsCss from './rounds.css?raw';
import { RoundView } from './RoundView';
import { SHEET_ROWS, SpeedGrid } from './SpeedGrid';
import { RoundsListContext } from './useOnScreen';
import { UserMessageBubble } from './UserMessageBubble';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function response(fields: Partial<ModelResponse> = {}): ModelResponse {
  return modelResponse(fields);
}

const config = modelConfig({ name: 'GPT', model: 'gpt-4o', icon: '🧠', color: '#10a37f' });

function renderCard(fields: Partial<ModelResponse>, onRetry?: () => void, rank = 1) {
  return render(
    <ResponseCard
      config={config}
      response={response(fields)}
      rank={rank}
      dotSize={8}
      onRetry={onRetry}
    />,
  );
}

describe('ResponseCard', () => {
  it.each([
    ['pending', '等待中', false, false],
    ['streaming', '流式输出', true, false],
    ['done', '完成', true, true],
    ['error', '错误', true, true],
  ] as const)('a %s answer reads %s', (status, badge, measured, retry) => {
    const onRetry = vi.fn();
    renderCard({ status, error: 'HTTP 500: boom' }, onRetry);
    expect(screen.getByText(badge)).toBeTruthy();
    expect(screen.queryByText('首token') !== null).toBe(measured);
    expect(screen.queryByText('耗时') !== null).toBe(status === 'done');
    expect(screen.queryByRole('alert') !== null).toBe(status === 'error');
    expect(screen.queryByRole('button', { name: '重试' }) !== null).toBe(retry);
  });

  // The core settles a stopped answer as an error with the text "已停止"; only that exact text
  // makes it a stop.
  it.each([
    ['stopped', '已停止', '已停止', false],
    ['failed with a longer text', '已停止 (HTTP 500)', '错误', true],
    ['failed with a padded text', ' 已停止', '错误', true],
  ])('an answer %s reads as such', (_, error, badge, alert) => {
    const onRetry = vi.fn();
    renderCard({ status: 'error', error, content: '收到的部分' }, onRetry);
    expect(screen.getByText(badge).classList.contains('status-badge')).toBe(true);
    expect(screen.queryByText('错误') !== null).toBe(alert);
    expect(screen.queryByRole('alert') !== null).toBe(alert);
    expect(screen.getByText('收到的部分')).toBeTruthy();
    expect(screen.getByRole('button', { name: '重试' })).toBeTruthy();
  });

  it('offers no retry without a retry request, and a click requests it', () => {
    renderCard({ status: 'done' });
    expect(screen.queryByRole('button', { name: '重试' })).toBeNull();
    cleanup();
    const onRetry = vi.fn();
    renderCard({ status: 'error', error: 'x' }, onRetry);
    fireEvent.click(screen.getByRole('button', { name: '重试' }));
    expect(onRetry).toHaveBeenCalledTimes(1);
  });

  it('requests the retry handed over with its latest drawing', () => {
    const first = vi.fn();
    const latest = vi.fn();
    const answer = response({ status: 'error', error: 'x' });
    const card = (onRetry: () => void) => (
      <ResponseCard config={config} response={answer} rank={1} dotSize={8} onRetry={onRetry} />
    );
    const { rerender } = render(card(first));
    rerender(card(latest));
    fireEvent.click(screen.getByRole('button', { name: '重试' }));
    expect(first).not.toHaveBeenCalled();
    expect(latest).toHaveBeenCalledTimes(1);
  });

  it('shows the measurements, the section notes and the error of a finished answer', () => {
    renderCard({
      status: 'done',
      ttft: 850,
      totalTime: 12000,
      totalTokens: 37,
      currentTps: 0,
      avgTps: 42,
      speedDots: Array.from({ length: 12 }, () => ({ color: '#fbbf24', tps: 30 })),
    });
    expect(screen.getByText('850ms')).toBeTruthy();
    expect(screen.getByText('12.0s')).toBeTruthy();
    // Each measurement's icon: the two times both as a clock.
    const icons = [...document.querySelectorAll('.measure > svg')].map((icon) =>
      ['clock', 'zap', 'hash'].find((name) => icon.classList.contains(`lucide-${name}`)),
    );
    expect(icons).toEqual(['clock', 'zap', 'hash', 'clock']);
    // "当前" falls back to the average once the stream is over.
    expect(screen.getByText('当前').nextSibling?.textContent).toBe('42 t/s');
    expect(screen.getByText('12 格 · 37 tokens')).toBeTruthy();
    expect(screen.getByText('均速 42 t/s · 12.0s')).toBeTruthy();
    expect(screen.getByText('GPT')).toBeTruthy();
    expect(screen.getByText('gpt-4o')).toBeTruthy();
  });

  it('keeps the text received before an error next to the error', () => {
    renderCard({ status: 'error', content: '部分回答', error: 'HTTP 429: slow down' });
    expect(screen.getByRole('alert').textContent).toBe('HTTP 429: slow down');
    expect(screen.getByText('部分回答')).toBeTruthy();
    expect(screen.queryByText(/均速/)).toBeNull();
  });

  it('opens and closes its sections', () => {
    renderCard({ status: 'done', content: '答案' });
    const title = screen.getByRole('button', { name: /输出内容/ });
    expect(title.getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(title);
    expect(screen.queryByText('答案')).toBeNull();
    expect(title.getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(title);
    expect(screen.getByText('答案')).toBeTruthy();
  });

  // A streaming card over a 480-pixel text box whose text height the test sets; `grow` draws the
  // answer one piece longer (with the status given) and reports the text's growth, as the browser
  // does after laying the page out. Returns where the box then stands.
  function followedBox() {
    // Every text turn at once, so each new piece is drawn as it comes.
    vi.stubGlobal('requestAnimationFrame', (run: FrameRequestCallback) => {
      run(0);
      return 0;
    });
    const observed = new Set<() => void>();
    vi.stubGlobal(
      'ResizeObserver',
      class {
        private readonly report = () => this.callback([], this as never);
        constructor(private readonly callback: ResizeObserverCallback) {}
        observe() {
          observed.add(this.report);
        }
        disconnect() {
          observed.delete(this.report);
        }
      },
    );
    const { container, rerender } = renderCard({ status: 'streaming', content: 'a' });
    const box = container.querySelector('.response-content') as HTMLElement;
    let height = 0;
    let top = 0;
    Object.defineProperties(box, {
      clientHeight: { get: () => 480 },
      scrollHeight: { get: () => height },
      scrollTop: {
        get: () => top,
        set: (value: number) => {
          top = Math.max(0, Math.min(value, height - 480));
        },
      },
    });
    let text = 'a';
    const grow = (to: number, status: ModelResponse['status'] = 'streaming') => {
      height = to;
      text += 'a';
      rerender(
        <ResponseCard
          config={config}
          response={response({ status, content: text })}
          rank={1}
          dotSize={8}
        />,
      );
      act(() => [...observed].forEach((report) => report()));
      return top;
    };
    return { box, grow };
  }

  it('keeps the text box at its end while streaming unless the reader scrolled up', () => {
    const { box, grow } = followedBox();
    expect(grow(1000)).toBe(520);
    // One large piece while following: still followed.
    expect(grow(3000)).toBe(2520);
    // Within 60 pixels of the end with the new text in place: followed.
    box.scrollTop = 2510;
    expect(grow(3050)).toBe(2570);
    // Scrolled up: left where the reader is, until they come back near the end.
    box.scrollTop = 1000;
    expect(grow(3100)).toBe(1000);
    expect(grow(3200)).toBe(1000);
    box.scrollTop = 2700;
    expect(grow(3220)).toBe(2740);
  });

  // The last piece of an answer is drawn together with its end (a card redraws on its turn),
  // and is followed as the pieces before it were; after the end the box is the reader's.
  it.each([
    ['done', true, 1580],
    ['error', true, 1580],
    ['done', false, 300],
  ] as const)(
    'follows the last piece that comes with the status %s (reader following: %s)',
    (status, following, end) => {
      const { box, grow } = followedBox();
      expect(grow(1000)).toBe(520);
      if (!following) box.scrollTop = 300;
      expect(grow(2060, status)).toBe(end);
      expect(grow(2200, status)).toBe(end);
    },
  );

  it.each([
    [1, '🥇 #1', 'rank-1'],
    [2, '🥈 #2', 'rank-2'],
    [3, '🥉 #3', 'rank-3'],
    [5, '#5', 'rank-other'],
  ])('rank %d shows %s', (rank, label, style) => {
    renderCard({}, undefined, rank);
    const badge = screen.getByTestId('rank-badge');
    expect(badge.textContent).toBe(label);
    expect(badge.classList.contains(style)).toBe(true);
  });

  it('leaves a streaming answer as it was while out of sight, and catches up near the view (at its next turn) or when it settles', async () => {
    let report: (seen: boolean) => void = () => {};
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(callback: (entries: Array<{ isIntersecting: boolean }>) => void) {
          report = (seen) => act(() => callback([{ isIntersecting: seen }]));
        }
        observe() {}
        disconnect() {}
      },
    );
    const card = (fields: Partial<ModelResponse>, rank: number) => (
      <ResponseCard config={config} response={response(fields)} rank={rank} dotSize={8} />
    );
    const tokens = () => screen.getByText('tokens').nextSibling?.textContent;
    const { rerender } = render(card({ status: 'streaming', content: 'one', totalTokens: 1 }, 2));
    expect(tokens()).toBe('1');

    report(false);
    rerender(card({ status: 'streaming', content: 'one two', totalTokens: 2 }, 1));
    expect(tokens()).toBe('1');
    expect(screen.getByTestId('rank-badge').textContent).toBe('🥈 #2');

    report(true);
    expect(screen.getByTestId('rank-badge').textContent).toBe('🥇 #1');
    await waitFor(() => expect(tokens()).toBe('2'));

    report(false);
    rerender(card({ status: 'done', content: 'one two three', totalTokens: 3 }, 1));
    expect(tokens()).toBe('3');
    expect(screen.getByText('one two three')).toBeTruthy();
  });

  it('redraws a streaming card whole on its turn: text and measurements together', async () => {
    const card = (fields: Partial<ModelResponse>) => (
      <ResponseCard config={config} response={response(fields)} rank={0} dotSize={8} />
    );
    const tokens = () => screen.getByText('tokens').nextSibling?.textContent;
    const { rerender } = render(card({ status: 'streaming', content: 'one', totalTokens: 1 }));
    rerender(card({ status: 'streaming', content: 'one two', totalTokens: 2 }));
    expect(tokens()).toBe('1');
    expect(screen.queryByText('one two')).toBeNull();
    await waitFor(() => expect(tokens()).toBe('2'));
    expect(screen.getByText('one two')).toBeTruthy();
  });

  it('shows the plain text of an answer far from the view, and its Markdown once near it', () => {
    const observers: Array<(entries: Array<{ isIntersecting: boolean }>) => void> = [];
    const report = (seen: boolean) =>
      act(() => observers.forEach((callback) => callback([{ isIntersecting: seen }])));
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(callback: (entries: Array<{ isIntersecting: boolean }>) => void) {
          observers.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
    // The list shows its first 700 pixels; the card lies 5000 pixels down.
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (
      this: Element,
    ) {
      const far = this.tagName === 'ARTICLE';
      return far ? new DOMRect(0, 5000, 300, 900) : new DOMRect(0, 0, 900, 700);
    });
    const list = { current: document.createElement('div') };
    const done = response({ status: 'done', content: 'Some **bold** text' });
    const { container } = render(
      <RoundsListContext.Provider value={list}>
        <ResponseCard config={config} response={done} rank={1} dotSize={8} />
      </RoundsListContext.Provider>,
    );
    expect(container.querySelector('.md-plain')?.textContent).toBe('Some **bold** text');
    expect(container.querySelector('strong')).toBeNull();

    report(true);
    expect(container.querySelector('.md-plain')).toBeNull();
    expect(container.querySelector('strong')?.textContent).toBe('bold');
    cleanup();

    // A long answer far from the view stands as the box it fills, without its text.
    const long = response({ status: 'done', content: 'word '.repeat(400) });
    const far = render(
      <RoundsListContext.Provider value={list}>
        <ResponseCard config={config} response={long} rank={1} dotSize={8} />
      </RoundsListContext.Provider>,
    );
    const box = far.container.querySelector('.md-plain');
    expect(box?.classList.contains('is-full')).toBe(true);
    expect(box?.textContent).toBe('');
  });

  it('pops its rank badge when the rank changes, not when first drawn', () => {
    const { rerender } = renderCard({}, undefined, 2);
    expect(screen.getByTestId('rank-badge').classList.contains('is-popping')).toBe(false);
    rerender(<ResponseCard config={config} response={response()} rank={1} dotSize={8} />);
    const badge = screen.getByTestId('rank-badge');
    expect(badge.classList.contains('is-popping')).toBe(true);
    // Another change while it pops: the same pop plays on, with the new rank.
    rerender(<ResponseCard config={config} response={response()} rank={3} dotSize={8} />);
    expect(screen.getByTestId('rank-badge')).toBe(badge);
    expect(badge.textContent).toBe('🥉 #3');
    fireEvent.animationEnd(badge);
    expect(badge.classList.contains('is-popping')).toBe(false);
    rerender(<ResponseCard config={config} response={response()} rank={2} dotSize={8} />);
    expect(badge.classList.contains('is-popping')).toBe(true);
  });
});

describe('ResponseCard figures', () => {
  const settled = {
    status: 'done',
    ttft: 850,
    totalTime: 12000,
    totalTokens: 37,
    avgTps: 42,
    speedDots: Array.from({ length: 12 }, () => ({ color: '#fbbf24', tps: 30 })),
  } as const;

  it.each([
    ['the provider counted', 'provider', 'done', '37', '12 格 · 37 tokens', '均速 42 t/s · 12.0s'],
    ['estimated', 'estimate', 'done', '≈37', '12 格 · ≈37 tokens', '均速 ≈42 t/s · 12.0s'],
    ['still streaming', 'estimate', 'streaming', '37', '12 格 · 37 tokens', null],
  ] as const)(
    'marks counts and speeds that are estimates: %s',
    (_, source, status, count, grid, avg) => {
      renderCard({ ...settled, status, usageSource: source });
      expect(screen.getByText('tokens').nextSibling?.textContent).toBe(count);
      expect(screen.getByText(grid)).toBeTruthy();
      if (avg) expect(screen.getByText(avg)).toBeTruthy();
    },
  );

  it('marks a speed measured over less than 0.3 s', () => {
    renderCard({ ...settled, totalTime: 54, avgTps: 370, shortMeasure: true });
    expect(screen.getByText('均速 370 t/s · 54ms · 测量不足0.3s')).toBeTruthy();
  });

  it('shows both first-token times when the model reasoned first', () => {
    renderCard({ ...settled, ttft: 1700, anyTtft: 200, reasoning: '想一想' });
    expect(screen.getByText('首token').nextSibling?.textContent).toBe('1.7s');
    expect(screen.getByText('首响应').nextSibling?.textContent).toBe('200ms');
    cleanup();
    renderCard({ ...settled, anyTtft: 850 });
    expect(screen.queryByText('首响应')).toBeNull();
  });

  it('lists inter-token latency, end-to-end time and the counts in its details', () => {
    renderCard({
      ...settled,
      itlP50: 12,
      itlP99: 40,
      promptTokens: 9,
      completionTokens: 37,
      reasoningTokens: 5,
      usageSource: 'provider',
    });
    expect(screen.getByTestId('answer-figures').textContent).toBe(
      '间隔 p50 12ms · p99 40ms · 端到端 12.0s · 输入 9 · 输出 37 · 思考 5',
    );
    cleanup();
    renderCard({ ...settled, completionTokens: 37, usageSource: 'estimate' });
    expect(screen.getByTestId('answer-figures').textContent).toBe('端到端 12.0s · 输出 ≈37');
    cleanup();
    renderCard(settled);
    expect(screen.queryByTestId('answer-figures')).toBeNull();
  });

  it('keeps the reasoning in a closed section above the answer: thinking, then done', () => {
    vi.useFakeTimers();
    const thinking = response({
      status: 'streaming',
      content: '',
      reasoning: '先想',
      anyTtft: 300,
    });
    const { rerender } = render(
      <ResponseCard config={config} response={thinking} rank={1} dotSize={8} />,
    );
    const title = screen.getByRole('button', { name: /思考中…/ });
    expect(title.getAttribute('aria-expanded')).toBe('false');
    expect(screen.queryByText('先想')).toBeNull();
    act(() => vi.advanceTimersByTime(2100));
    expect(title.textContent).toContain('2s');
    fireEvent.click(title);
    expect(screen.getByText('先想')).toBeTruthy();

    const answered = response({
      ...settled,
      content: '答案',
      reasoning: '先想，再答',
      anyTtft: 300,
      ttft: 1800,
    });
    rerender(<ResponseCard config={config} response={answered} rank={1} dotSize={8} />);
    const done = screen.getByRole('button', { name: /思考过程/ });
    expect(done.textContent).toContain('1.5s');
    expect(screen.getByText('先想，再答')).toBeTruthy();
    // Above the answer.
    const sections = [...document.querySelectorAll('.collapsible-label')].map((l) => l.textContent);
    expect(sections).toEqual(['速度网格', '思考过程', '输出内容']);
    cleanup();
    renderCard({ ...settled, content: '答案' });
    expect(screen.queryByRole('button', { name: /思考/ })).toBeNull();
  });

  it('gives a failed or stopped answer the grey badge with its bare number', () => {
    renderCard({ status: 'error', error: 'HTTP 500: boom', currentTps: 370 }, undefined, 3);
    const badge = screen.getByTestId('rank-badge');
    expect(badge.textContent).toBe('#3');
    expect(badge.classList.contains('rank-other')).toBe(true);
  });
});

describe('drawn with the stylesheets', () => {
  let sheet: HTMLStyleElement;
  beforeEach(() => {
    sheet = document.createElement('style');
    sheet.textContent = themeCss + roundsCss + badgesCss;
    document.head.appendChild(sheet);
  });
  afterEach(() => {
    sheet.remove();
    document.documentElement.classList.remove('dark');
  });

  const styleOf = (element: Element, property = 'color') =>
    getComputedStyle(element).getPropertyValue(property);

  const marks = () => {
    renderCard({ status: 'streaming' }, undefined, 1);
    const streaming = styleOf(screen.getByText('流式输出'));
    cleanup();
    renderCard({ status: 'error', error: 'HTTP 500' }, undefined, 2);
    const error = [styleOf(screen.getByText('错误')), styleOf(screen.getByRole('alert'))];
    cleanup();
    const ranks = [1, 2, 3, 4].map((rank) => {
      renderCard({}, undefined, rank);
      const badge = screen.getByTestId('rank-badge');
      const colours = ['background-color', 'color', 'border-color'].map((p) => styleOf(badge, p));
      cleanup();
      return colours;
    });
    return { streaming, error, ranks };
  };

  it('the card marks have their own colours in the dark theme', () => {
    document.documentElement.classList.add('dark');
    expect(marks()).toEqual({
      streaming: '#4ade80',
      error: ['#f87171', '#f87171'],
      ranks: [
        ['rgba(245, 158, 11, 0.2)', '#fcd34d', 'rgba(245, 158, 11, 0.3)'],
        ['rgba(63, 63, 70, 0.4)', '#d4d4d8', 'rgba(82, 82, 91, 0.3)'],
        ['rgba(124, 45, 18, 0.3)', '#fb923c', 'rgba(194, 65, 12, 0.3)'],
        ['rgba(39, 39, 42, 0.5)', '#a1a1aa', 'rgba(63, 63, 70, 0.3)'],
      ],
    });
  });

  // Those colours are made for a dark card: on the white one of the light theme the pale ones
  // would hardly show (the grey "#4" badge would have a contrast of 1.2), so the light theme darkens
  // them until each reads at least as well as large text must (3:1).
  it('the card marks stay readable on the white card of the light theme', () => {
    const { streaming, error, ranks } = marks();
    const onWhite = [streaming, ...error].map((text) => contrast(text, 'rgba(0, 0, 0, 0)'));
    const onBadges = ranks.map(([background, text]) => contrast(text!, background!));
    for (const ratio of [...onWhite, ...onBadges]) expect(ratio).toBeGreaterThanOrEqual(3);
  });

  // A stopped answer is no failure: its badge takes neither the red of an error nor the look of
  // a finished answer, and reads well on the card in either theme.
  it.each([
    ['light', '#ffffff'],
    ['dark', '#1a1a24'],
  ])('the stopped badge is neutral and readable in the %s theme', (theme, card) => {
    if (theme === 'dark') document.documentElement.classList.add('dark');
    renderCard({ status: 'error', error: 'HTTP 500' }, undefined, 2);
    const failed = styleOf(screen.getByText('错误'));
    cleanup();
    renderCard({ status: 'done' }, undefined, 2);
    const done = ['color', 'background-color'].map((p) => styleOf(screen.getByText('完成'), p));
    cleanup();
    renderCard({ status: 'error', error: '已停止' }, undefined, 2);
    const badge = screen.getByText('已停止');
    const [text, background] = ['color', 'background-color'].map((p) => styleOf(badge, p));
    expect(text).not.toBe(failed);
    expect([text, background]).not.toEqual(done);
    expect(contrast(text!, background!, card)).toBeGreaterThanOrEqual(4.5);
  });

  it('draws the user bubble with rounded corners except the top right one', () => {
    render(<UserMessageBubble text="你好" timestamp={0} />);
    const bubble = screen.getByText('你好').closest('.user-bubble')!;
    const corners = ['top-left', 'top-right', 'bottom-right', 'bottom-left'].map((corner) =>
      styleOf(bubble, `border-${corner}-radius`),
    );
    expect(corners).toEqual(['14px', '0px', '14px', '14px']);
  });
});

describe('SpeedGrid', () => {
  const dots = [{ color: '#f87171', tps: 0 }, { color: '#00d4aa', tps: 90 }, { color: '#4ade80' }];

  it('shows "暂无输出" for a settled answer without dots, and a waiting live dot while streaming', () => {
    // Without a way to measure the width the dots wrap as elements.
    vi.stubGlobal('ResizeObserver', undefined);
    const { rerender } = render(
      <SpeedGrid dots={[]} streaming={false} currentTps={0} avgTps={0} totalTokens={0} />,
    );
    expect(screen.getByText('暂无输出')).toBeTruthy();
    expect(screen.getByText('—')).toBeTruthy();
    rerender(<SpeedGrid dots={[]} streaming currentTps={0} avgTps={0} totalTokens={0} />);
    expect(screen.queryByText('暂无输出')).toBeNull();
    expect(screen.getByTestId('live-dot').style.background).toBe('#444444');
  });

  it('draws each dot with its colour and tells its speed when pointed at', () => {
    vi.stubGlobal('ResizeObserver', undefined);
    render(<SpeedGrid dots={dots} streaming currentTps={60} avgTps={0} totalTokens={9} />);
    const grid = screen.getByRole('img', { name: '速度网格，已输出 9 tokens' });
    const cells = [...grid.querySelectorAll<HTMLElement>('.speed-dot')];
    expect(cells.map((c) => c.style.background)).toEqual([
      '#f87171',
      '#00d4aa',
      '#4ade80',
      '#4ade80',
    ]);
    const tips = cells.map((cell) => {
      fireEvent.mouseMove(cell, { clientX: 100, clientY: 100 });
      return screen.getByRole('tooltip').textContent;
    });
    expect(tips).toEqual(['0 t/s', '90 t/s', '速度未知', '60 t/s（进行中）']);
    const tip = screen.getByRole('tooltip');
    expect([tip.style.left, tip.style.top]).toEqual(['112px', '76px']);
    fireEvent.mouseLeave(grid);
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  it.each([
    ['streaming: the current speed', true, 30, 70, '30 t/s', '30%'],
    ['settled: the average', false, 30, 70, '70 t/s', '70%'],
    ['settled without average: the current speed', false, 150, 0, '150 t/s', '100%'],
  ])('the bar shows %s', (_, streaming, current, avg, text, width) => {
    render(
      <SpeedGrid
        dots={dots}
        streaming={streaming}
        currentTps={current}
        avgTps={avg}
        totalTokens={1}
      />,
    );
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByTestId('speed-bar-fill').style.width).toBe(width);
  });

  // A ResizeObserver the test drives, and a canvas context that records where dots are filled.
  function measuredGrid() {
    const observers: ((width: number) => void)[] = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(private readonly callback: ResizeObserverCallback) {}
        observe() {
          observers.push((width) =>
            this.callback([{ contentRect: { width } } as ResizeObserverEntry], this as never),
          );
        }
        disconnect() {}
      },
    );
    const fills: string[] = [];
    let clears = 0;
    const context = {
      fillStyle: '',
      setTransform() {},
      clearRect() {
        clears += 1;
        fills.length = 0;
      },
      beginPath() {},
      roundRect(x: number, y: number) {
        fills.push(`${x},${y} ${context.fillStyle}`);
      },
      fill() {},
    };
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(context as never);
    return {
      resize: (width: number) => act(() => observers.forEach((observer) => observer(width))),
      fills,
      clears: () => clears,
    };
  }

  const many = (count: number, color = '#4ade80') =>
    Array.from({ length: count }, () => ({ color, tps: 90 }));
  const grid = (dots: { color: string; tps: number }[], streaming: boolean) => (
    <SpeedGrid
      dots={dots}
      streaming={streaming}
      dotSize={8}
      currentTps={1}
      avgTps={0}
      totalTokens={1}
    />
  );
  const liveAt = () => {
    const dot = screen.getByTestId('live-dot');
    return [dot.style.left, dot.style.top];
  };

  it('keeps its columns while streaming and follows the width afterwards', () => {
    const canvas = measuredGrid();
    const dots = many(40);
    const { rerender } = render(grid(dots, true));
    // The width is about to be measured: no dots are made as elements meanwhile.
    expect(screen.getByRole('img').querySelectorAll('.speed-dot, canvas')).toHaveLength(0);
    canvas.resize(302);
    // 30 columns of 10 pixels: dot 30 starts the second row, the live dot follows dot 39.
    expect(canvas.fills[30]).toBe('0,10 #4ade80');
    expect(liveAt()).toEqual(['100px', '10px']);
    canvas.resize(152);
    expect(liveAt()).toEqual(['100px', '10px']);
    rerender(grid(dots, false));
    expect(screen.queryByTestId('live-dot')).toBeNull();
    expect(canvas.fills).toHaveLength(40);
    expect(canvas.fills[15]).toBe('0,10 #4ade80');
    expect(canvas.fills[39]).toBe('90,20 #4ade80');
    // A full last row puts the live dot on a row of its own.
    rerender(grid(many(30), true));
    expect(liveAt()).toEqual(['0px', '20px']);
  });

  it('cuts off the kept columns of a streaming grid at the edge of a narrowed card', () => {
    const sheet = document.createElement('style');
    sheet.textContent = themeCss + roundsCss;
    document.head.appendChild(sheet);
    try {
      const canvas = measuredGrid();
      render(<article className="response-card">{grid(many(40), true)}</article>);
      canvas.resize(302);
      canvas.resize(152);
      const dots = screen.getByRole('img').querySelector<HTMLElement>('.speed-grid-canvas')!;
      // Still 30 columns of 10 pixels, wider than the card now is.
      expect(dots.style.width).toBe('298px');
      // Something between the dots and the card cuts them off sideways.
      const sideways: string[] = [];
      for (let at = dots.parentElement; at && at.tagName !== 'ARTICLE'; at = at.parentElement) {
        const style = getComputedStyle(at);
        sideways.push(style.overflowX || style.overflow.split(' ')[0]!);
      }
      expect(sideways.some((overflow) => overflow === 'hidden' || overflow === 'clip')).toBe(true);
      // Wide enough again: nothing clips the pulsing live dot (a clip made every frame repaint
      // the whole grid).
      canvas.resize(302);
      const clipped: string[] = [];
      for (let at = dots.parentElement; at && at.tagName !== 'ARTICLE'; at = at.parentElement) {
        const style = getComputedStyle(at);
        clipped.push(style.overflowX || style.overflow.split(' ')[0]!);
      }
      expect(clipped.some((overflow) => overflow === 'hidden' || overflow === 'clip')).toBe(false);
    } finally {
      sheet.remove();
    }
  });

  it('draws only the new dots while an answer grows, and all again when it starts over', () => {
    const canvas = measuredGrid();
    const dots = many(5);
    const { rerender } = render(grid(dots, true));
    canvas.resize(302);
    const clears = canvas.clears();
    rerender(grid([...dots, ...many(3, '#f87171')], true));
    expect(canvas.clears()).toBe(clears);
    expect(canvas.fills).toHaveLength(8);
    expect(canvas.fills[5]).toBe('50,0 #f87171');
    // A retry starts with new dots: the old ones are wiped.
    rerender(grid(many(2, '#fbbf24'), true));
    expect(canvas.fills).toEqual(['0,0 #fbbf24', '10,0 #fbbf24']);
  });

  it('tells the speed of the canvas dot under the pointer, and nothing in the gaps', () => {
    const canvas = measuredGrid();
    render(
      grid(
        [
          { color: '#f87171', tps: 12 },
          { color: '#00d4aa', tps: 95 },
        ],
        false,
      ),
    );
    canvas.resize(302);
    const surface = screen.getByRole('img').querySelector('canvas')!;
    // jsdom places the canvas at 0,0.
    fireEvent.mouseMove(surface, { clientX: 13, clientY: 4 });
    expect(screen.getByRole('tooltip').textContent).toBe('95 t/s');
    fireEvent.mouseMove(surface, { clientX: 9, clientY: 4 });
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.mouseMove(surface, { clientX: 23, clientY: 4 });
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  it('spreads the dots of a very long answer over canvases of a bounded height', () => {
    const canvas = measuredGrid();
    const dots = Array.from({ length: 600 }, (_, index) => ({ color: '#4ade80', tps: index }));
    render(grid(dots, false));
    // 22 pixels hold 2 columns: a canvas of SHEET_ROWS rows holds 512 dots.
    canvas.resize(22);
    const sheets = [...screen.getByRole('img').querySelectorAll('canvas')];
    expect(
      sheets.map((sheet) => [sheet.dataset.from, sheet.dataset.dots, sheet.style.top]),
    ).toEqual([
      ['0', '512', '0px'],
      ['512', '88', `${SHEET_ROWS * 10}px`],
    ]);
    // Dot 513 is the second one of the second canvas.
    fireEvent.mouseMove(sheets[1]!, { clientX: 13, clientY: 4 });
    expect(screen.getByRole('tooltip').textContent).toBe('513 t/s');
  });

  it('lists the legend', () => {
    render(<SpeedGrid dots={[]} streaming={false} currentTps={0} avgTps={0} totalTokens={0} />);
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      '极快 >80 t/s',
      '快 50-80',
      '中 25-50',
      '慢 <25',
    ]);
  });
});

describe('RoundView', () => {
  it('draws no card for a deleted model but ranks the rest as if it were there', () => {
    const round: ChatRound = {
      id: 'r1',
      userMessage: '你好',
      timestamp: 0,
      responses: [
        response({ llmId: 'gone', status: 'streaming', currentTps: 90 }),
        response({ llmId: 'a', status: 'streaming', currentTps: 50 }),
      ],
    };
    const onRetry = vi.fn();
    render(
      <RoundView
        round={round}
        configs={new Map([['a', modelConfig({ id: 'a', name: 'Kept' })]])}
        dotSize={8}
        onRetry={onRetry}
      />,
    );
    const cards = screen.getAllByRole('article');
    expect(cards.map((c) => c.getAttribute('aria-label'))).toEqual(['Kept']);
    expect(within(cards[0]!).getByTestId('rank-badge').textContent).toBe('🥈 #2');
    expect(screen.getByText('你好')).toBeTruthy();
  });

  it('requests the retry of its own round and model', () => {
    const round: ChatRound = {
      id: 'r7',
      userMessage: 'q',
      timestamp: 0,
      responses: [response({ llmId: 'a', status: 'error', error: 'x' })],
    };
    const onRetry = vi.fn();
    render(
      <RoundView
        round={round}
        configs={new Map([['a', modelConfig({ id: 'a' })]])}
        dotSize={8}
        onRetry={onRetry}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: '重试' }));
    expect(onRetry).toHaveBeenCalledWith('r7', 'a');
  });
});

describe('UserMessageBubble', () => {
  it.each([
    ['exactly 200 units', 'x'.repeat(200), false],
    ['201 units', 'x'.repeat(201), true],
  ])('with %s', (_, text, cut) => {
    render(<UserMessageBubble text={text} timestamp={0} />);
    expect(screen.queryByRole('button', { name: /展开全文/ }) !== null).toBe(cut);
  });

  it('cuts a long message at 200 units, expands and folds it again', () => {
    const text = `${'字'.repeat(199)}😀${'尾'.repeat(10)}`;
    const { container } = render(<UserMessageBubble text={text} timestamp={0} />);
    const body = () => container.querySelector('.user-bubble-text')!.textContent;
    // The pair would straddle the border: it is left out whole.
    expect(body()).toBe(`${'字'.repeat(199)}…`);
    fireEvent.click(screen.getByRole('button', { name: `展开全文（共 ${text.length} 字）` }));
    expect(body()).toBe(text);
    fireEvent.click(screen.getByRole('button', { name: '收起' }));
    expect(body()).toBe(`${'字'.repeat(199)}…`);
  });

  it('copies the whole message and shows the check mark for a while', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    const text = '长'.repeat(300);
    render(<UserMessageBubble text={text} timestamp={new Date(2026, 0, 1, 7, 3).getTime()} />);
    expect(screen.getByText('07:03')).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '复制消息' }));
    });
    expect(writeText).toHaveBeenCalledWith(text);
    expect(screen.getByTestId('copied')).toBeTruthy();
    act(() => vi.advanceTimersByTime(COPIED_MS));
    expect(screen.queryByTestId('copied')).toBeNull();
  });
});

// The contrast of a text colour over a background colour laid on a card (white by default).
function contrast(text: string, background: string, card = '#ffffff'): number {
  const [r, g, b, a] = rgba(background);
  const [cr, cg, cb] = rgba(card);
  const under: Rgba = [r * a + cr * (1 - a), g * a + cg * (1 - a), b * a + cb * (1 - a), 1];
  const l1 = luminance(rgba(text));
  const l2 = luminance(under);
  return (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
}

type Rgba = [number, number, number, number];

function rgba(colour: string): Rgba {
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour);
  if (hex) return [parseInt(hex[1]!, 16), parseInt(hex[2]!, 16), parseInt(hex[3]!, 16), 1];
  const fn = /^rgba?\((\d+), (\d+), (\d+)(?:, ([\d.]+))?\)$/.exec(colour);
  if (!fn) throw new Error(`not a colour: ${colour}`);
  return [Number(fn[1]), Number(fn[2]), Number(fn[3]), fn[4] === undefined ? 1 : Number(fn[4])];
}

function luminance([r, g, b]: Rgba): number {
  const linear = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}
