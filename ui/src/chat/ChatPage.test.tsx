import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { fixedStores } from '../bridge/mirror';
import type { ChatSession, ModelResponse, StoresState } from '../bridge/records';
import { StoresProvider } from '../bridge/StoresProvider';
import { dismissAllToasts } from '../components/failures';
import { Toasts } from '../components/Toasts';
import { installFakeHost } from '../test/fakeHost';
import { fakeResizeObservers } from '../test/resizeObservers';
import { chats, modelConfig, modelResponse, storesState } from '../test/storesFixture';
import { ChatPage } from './ChatPage';

let host: ReturnType<typeof installFakeHost> | undefined;

afterEach(() => {
  cleanup();
  act(() => dismissAllToasts());
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  host?.remove();
  host = undefined;
});

function renderChat(state: StoresState) {
  const onOpenConfig = vi.fn();
  render(
    <StoresProvider source={fixedStores(state)}>
      <ChatPage visible onOpenConfig={onOpenConfig} />
      <Toasts />
    </StoresProvider>,
  );
  return onOpenConfig;
}

const models = [
  modelConfig({ id: 'm1', name: 'GPT', icon: '🧠', color: '#ff0000' }),
  modelConfig({ id: 'm2', name: 'Claude', icon: '🎭', color: '#00ff00', enabled: false }),
  modelConfig({ id: 'm3', name: 'Qwen', icon: '🐉', color: '#0000ff' }),
];

function answer(llmId: string, fields: Partial<ModelResponse> = {}): ModelResponse {
  return modelResponse({ llmId, status: 'done', ...fields });
}

function session(rounds: string[], responses: ModelResponse[] = []): ChatSession {
  return {
    id: 's1',
    title: '新对话',
    createdAt: 1,
    updatedAt: 1,
    rounds: rounds.map((userMessage, i) => ({ id: `r${i}`, userMessage, timestamp: i, responses })),
  };
}

const field = () => screen.getByPlaceholderText('输入消息… (Enter 发送，Shift+Enter 换行)');

describe('ChatPage empty state', () => {
  it.each([
    ['no current session', chats([session(['旧消息'])], null)],
    ['a current session without rounds', chats([session([])], 's1')],
    ['a current id naming no session', chats([], 'gone')],
  ])('with %s and no enabled model asks for a model first', (_, sessions) => {
    const onOpenConfig = renderChat(
      storesState({ config: { configs: [modelConfig({ enabled: false })] }, sessions }),
    );
    expect(screen.getByText('⚙️')).toBeTruthy();
    expect(screen.getByRole('heading', { name: '先配置模型' })).toBeTruthy();
    expect(screen.getByText('点击左侧「模型配置」添加至少一个 LLM，然后即可开始对话')).toBeTruthy();
    expect(screen.queryByText('旧消息')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '打开模型配置' }));
    expect(onOpenConfig).toHaveBeenCalledTimes(1);
  });

  it('with enabled models counts them and shows their chips in configs order', () => {
    renderChat(storesState({ config: { configs: models } }));
    expect(screen.getByText('⚡')).toBeTruthy();
    expect(screen.getByRole('heading', { name: '开始对话' })).toBeTruthy();
    expect(
      screen.getByText('已启用 2 个模型。输入消息，同时测试所有模型的速度与质量。'),
    ).toBeTruthy();
    const chips = within(screen.getByRole('list')).getAllByRole('listitem');
    expect(chips.map((chip) => chip.textContent)).toEqual(['🧠GPT', '🐉Qwen']);
    expect(chips.map((chip) => chip.style.borderLeftColor)).toEqual(['#ff0000', '#0000ff']);
    expect(screen.queryByRole('button', { name: '打开模型配置' })).toBeNull();
  });
});

describe('ChatPage with rounds', () => {
  it('shows the rounds of the current session, oldest first, with a card per known model', () => {
    renderChat(
      storesState({
        config: { configs: models },
        sessions: chats(
          [session(['第一条', '第二条'], [answer('m1'), answer('m2'), answer('deleted')])],
          's1',
        ),
      }),
    );
    expect(screen.queryByRole('heading', { name: '开始对话' })).toBeNull();
    const messages = [...document.querySelectorAll('.user-bubble-text')].map((b) => b.textContent);
    expect(messages).toEqual(['第一条', '第二条']);
    // The disabled model keeps its card; the deleted one has none.
    const cards = within(
      document.querySelector('[data-round-id="r0"]') as HTMLElement,
    ).getAllByRole('article');
    expect(cards.map((c) => c.getAttribute('aria-label'))).toEqual(['GPT', 'Claude']);
  });
});

describe('ChatPage opening a long chat', () => {
  // Nine rounds of one long answer each, laid out one below the other (1000 pixels apart) in a
  // list that shows 700 pixels; no intersection report ever comes.
  it('opens at its end with the answers there drawn in full, the far ones not yet', () => {
    host = installFakeHost();
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        observe() {}
        disconnect() {}
      },
    );
    // The list scrolls at most to 9100 - 700.
    const scrolled = () =>
      Math.min(document.querySelector<HTMLElement>('.chat-scroll')!.scrollTop, 8400);
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function (
      this: HTMLElement,
    ) {
      return this.classList.contains('chat-scroll') ? 9100 : 0;
    });
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (
      this: Element,
    ) {
      if (this.classList.contains('chat-scroll')) return new DOMRect(0, 0, 900, 700);
      const round = this.closest('[data-round-id]')?.getAttribute('data-round-id');
      if (this.tagName !== 'ARTICLE' || !round) return new DOMRect(0, 0, 0, 0);
      return new DOMRect(0, Number(round.slice(1)) * 1000 + 100 - scrolled(), 900, 900);
    });
    const long = answer('m1', {
      content: 'word '.repeat(400),
      speedDots: [{ color: '#4ade80', tps: 60 }],
    });
    const questions = Array.from({ length: 9 }, (_, i) => `问 ${i}`);
    renderChat(
      storesState({
        config: { configs: models },
        sessions: chats([session(questions, [long])], 's1'),
      }),
    );
    const farCards = [...document.querySelectorAll('[data-round-id]')].map((round) =>
      round.querySelector('.md-plain') ? 'far' : 'drawn',
    );
    expect(farCards).toEqual([...Array<string>(8).fill('far'), 'drawn']);
  });

  it('keeps the chat it opened on at its end while its heights settle, not another one shown', () => {
    host = installFakeHost();
    const resized = fakeResizeObservers();
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        observe() {}
        disconnect() {}
      },
    );
    let height = 9100;
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function (
      this: HTMLElement,
    ) {
      return this.classList.contains('chat-scroll') ? height : 0;
    });
    const questions = Array.from({ length: 9 }, (_, i) => `问 ${i}`);
    const open = (currentSessionId: string) =>
      storesState({
        config: { configs: models },
        sessions: chats(
          [session(questions, [answer('m1')]), { ...session(['另一个']), id: 's2' }],
          currentSessionId,
        ),
      });
    let state = open('s1');
    const listeners = new Set<() => void>();
    render(
      <StoresProvider
        source={{
          getState: () => state,
          subscribe: (listener) => {
            listeners.add(listener);
            return () => listeners.delete(listener);
          },
        }}
      >
        <ChatPage visible onOpenConfig={() => {}} />
      </StoresProvider>,
    );
    const list = document.querySelector<HTMLElement>('.chat-scroll')!;
    // Laid out after the list was put at its end: the grids got their canvases.
    height = 9900;
    resized();
    expect(list.scrollTop).toBe(9900);

    act(() => {
      state = open('s2');
      listeners.forEach((listener) => listener());
    });
    height = 3000;
    resized();
    expect(list.scrollTop).toBe(9900);
  });
});

describe('ChatPage and the chat engine', () => {
  const withRound = () =>
    storesState({
      config: { configs: models },
      sessions: chats([session(['问'], [answer('m1', { status: 'error', error: 'x' })])], 's1'),
    });

  it('sends the typed message and retries an answer through the engine', async () => {
    host = installFakeHost();
    renderChat(withRound());
    fireEvent.change(field(), { target: { value: ' 你好 ' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    fireEvent.click(screen.getByRole('button', { name: '重试' }));
    await waitFor(() => expect(host!.argsOf('chat.send')).toEqual([{ text: '你好' }]));
    expect(host.argsOf('chat.retry')).toEqual([{ roundId: 'r0', llmId: 'm1' }]);
  });

  it('follows the streaming round from chat.state and the chat events, and stops it', async () => {
    host = installFakeHost(({ call }) =>
      call === 'chat.state' ? { streamingRoundId: 'r0' } : null,
    );
    renderChat(withRound());
    const stop = await screen.findByRole('button', { name: '停止生成' });
    fireEvent.click(stop);
    await waitFor(() => expect(host!.argsOf('chat.stop')).toEqual([{}]));
    const chatEvent = (run: string, streamingRoundId: string | null) => ({
      type: 'engine',
      engine: 'chat',
      run,
      data: { streamingRoundId },
    });
    act(() => window.__kivotraEvent?.(chatEvent('r0', null)));
    expect(screen.queryByRole('button', { name: '停止生成' })).toBeNull();
    act(() => window.__kivotraEvent?.(chatEvent('r9', 'r9')));
    expect(screen.getByRole('button', { name: '停止生成' })).toBeTruthy();
  });

  it.each([
    [
      'send',
      '发送消息失败',
      () => {
        fireEvent.change(field(), { target: { value: '你好' } });
        fireEvent.keyDown(field(), { key: 'Enter' });
      },
    ],
    ['retry', '重试失败', () => fireEvent.click(screen.getByRole('button', { name: '重试' }))],
    [
      'stop',
      '停止生成失败',
      async () => fireEvent.click(await screen.findByRole('button', { name: '停止生成' })),
    ],
  ])("tells a refused %s in a toast with the engine's text", async (name, title, request) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    host = installFakeHost(({ call }) => {
      if (call === 'chat.state') return { streamingRoundId: name === 'stop' ? 'r0' : null };
      return Promise.reject(new Error(`${call}: 引擎拒绝了`));
    });
    renderChat(withRound());
    await request();
    const text = await screen.findByText(`chat.${name}: 引擎拒绝了`);
    expect(text.closest('.toast')!.querySelector('.toast-title')!.textContent).toBe(title);
  });

  it('treats an engine that cannot tell its state as idle', async () => {
    host = installFakeHost(({ call }) => {
      if (call === 'chat.state') throw new Error('Call chat.state not found');
      return null;
    });
    renderChat(withRound());
    await waitFor(() => expect(host!.argsOf('chat.state')).toHaveLength(1));
    expect(screen.getByRole('button', { name: '发送 (Enter)' })).toBeTruthy();
  });

  it('disables the input while no model is enabled', () => {
    renderChat(storesState({ config: { configs: [modelConfig({ enabled: false })] } }));
    expect((field() as HTMLTextAreaElement).disabled).toBe(true);
  });
});
