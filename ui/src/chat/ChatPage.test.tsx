import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { fixedStores } from '../bridge/mirror';
import type { ChatSession, StoresState } from '../bridge/records';
import { StoresProvider } from '../bridge/StoresProvider';
import { modelConfig, storesState } from '../test/storesFixture';
import { ChatPage } from './ChatPage';

afterEach(cleanup);

function renderChat(state: StoresState) {
  const onOpenConfig = vi.fn();
  render(
    <StoresProvider source={fixedStores(state)}>
      <ChatPage visible onOpenConfig={onOpenConfig} />
    </StoresProvider>,
  );
  return onOpenConfig;
}

const models = [
  modelConfig({ id: 'm1', name: 'GPT', icon: '🧠', color: '#ff0000' }),
  modelConfig({ id: 'm2', name: 'Claude', icon: '🎭', color: '#00ff00', enabled: false }),
  modelConfig({ id: 'm3', name: 'Qwen', icon: '🐉', color: '#0000ff' }),
];

function session(rounds: string[]): ChatSession {
  return {
    id: 's1',
    title: '新对话',
    createdAt: 1,
    updatedAt: 1,
    rounds: rounds.map((userMessage, i) => ({ id: `r${i}`, userMessage, timestamp: i, responses: [] })),
  };
}

describe('ChatPage empty state', () => {
  it.each([
    ['no current session', { sessions: [session(['旧消息'])], currentSessionId: null }],
    ['a current session without rounds', { sessions: [session([])], currentSessionId: 's1' }],
    ['a current id naming no session', { sessions: [], currentSessionId: 'gone' }],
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
    expect(screen.getByText('已启用 2 个模型。输入消息，同时测试所有模型的速度与质量。')).toBeTruthy();
    const chips = within(screen.getByRole('list')).getAllByRole('listitem');
    expect(chips.map((chip) => chip.textContent)).toEqual(['🧠GPT', '🐉Qwen']);
    expect(chips.map((chip) => chip.style.borderLeftColor)).toEqual(['#ff0000', '#0000ff']);
    expect(screen.queryByRole('button', { name: '打开模型配置' })).toBeNull();
  });
});

describe('ChatPage with rounds', () => {
  it('shows the messages of the current session, oldest first', () => {
    renderChat(
      storesState({
        config: { configs: models },
        sessions: { sessions: [session(['第一条', '第二条'])], currentSessionId: 's1' },
      }),
    );
    expect(screen.queryByRole('heading', { name: '开始对话' })).toBeNull();
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual(['第一条', '第二条']);
  });
});
