import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import type { StoresSource } from '../bridge/mirror';
import type { AgentsFields, StoresState } from '../bridge/records';
import { StoresProvider } from '../bridge/StoresProvider';
import { installFakeHost, type RecordedCall } from '../test/fakeHost';
import { storesState } from '../test/storesFixture';
import { AgentPage } from './AgentPage';
import { INVALID_TOOLS_MESSAGE, TOOLS_NOT_A_LIST_WARNING } from './agentDraft';

// Stores that change when the test says so, as the mirror's do.
function liveStores(initial: StoresState) {
  let state = initial;
  const listeners = new Set<() => void>();
  const source: StoresSource = {
    getState: () => state,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  const setAgents = (agents: Partial<AgentsFields>) =>
    act(() => {
      state = { ...state, agents: { ...state.agents, ...agents } };
      for (const listener of listeners) listener();
    });
  return { source, setAgents };
}

// The core's draft of an agent: its stored name, or the default one.
function draftOf(id: unknown) {
  return {
    agent_name: typeof id === 'string' ? `agent ${id}` : '新智能体',
    configs: { system_prompt: 'p' },
    tools: [{ name: 'echo' }],
    workflows: [],
  };
}

// A host whose `agents.draft` answers wait until the test releases them, the latest question
// for an agent first (strict mode asks twice, and only the second asker still listens).
function hostWithHeldDrafts() {
  const held: { id: unknown; release: () => void }[] = [];
  const host = installFakeHost((call: RecordedCall) => {
    if (call.call === 'agents.importAgent') return 'new';
    if (call.call !== 'agents.draft') return null;
    return new Promise((resolve) => {
      held.push({ id: call.args.id, release: () => resolve(draftOf(call.args.id)) });
    });
  });
  const release = async (id: unknown) => {
    const index = held.map((entry) => entry.id).lastIndexOf(id);
    expect(index, `a draft asked for ${String(id)}`).toBeGreaterThanOrEqual(0);
    const [entry] = held.splice(index, 1);
    await act(async () => entry!.release());
  };
  return { ...host, release };
}

let host: ReturnType<typeof hostWithHeldDrafts> | undefined;

afterEach(() => {
  cleanup();
  host?.remove();
  host = undefined;
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const agent = (id: string) => ({ id, spec: { agent_name: `agent ${id}` } });

function renderPage(agents: Partial<AgentsFields>) {
  host = hostWithHeldDrafts();
  const stores = liveStores(storesState({ agents }));
  render(
    <StrictMode>
      <StoresProvider source={stores.source}>
        <AgentPage />
      </StoresProvider>
    </StrictMode>,
  );
  return { ...stores, host };
}

const nameField = () => screen.getByLabelText<HTMLInputElement>('智能体名称');
const toggle = () => screen.getByRole<HTMLButtonElement>('button', { name: /^(启用|停用)$/ });

describe('AgentPage loading', () => {
  it('shows the draft of the agent that is current, whatever order the drafts come in', async () => {
    const { host, setAgents } = renderPage({
      agents: [agent('a'), agent('b')],
      currentAgentId: 'a',
    });
    setAgents({ currentAgentId: 'b' });
    await host.release('b');
    expect(nameField().value).toBe('agent b');
    // The answer for the agent left behind comes last and is dropped.
    await host.release('a');
    expect(nameField().value).toBe('agent b');
  });

  it('keeps the draft when the current agent goes away, and stores it anew', async () => {
    const { host, setAgents } = renderPage({
      agents: [agent('a')],
      currentAgentId: 'a',
      activeAgentId: 'a',
    });
    await host.release('a');
    expect(toggle().disabled).toBe(false);
    fireEvent.change(nameField(), { target: { value: '改过的' } });
    setAgents({ agents: [], currentAgentId: null, activeAgentId: null });
    expect(nameField().value).toBe('改过的');
    expect(toggle().disabled).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await act(async () => {});
    expect(host.argsOf('agents.updateAgent')).toEqual([]);
    const [{ document }] = host.argsOf('agents.importAgent') as [
      { document: { agent_name: string } },
    ];
    expect(document.agent_name).toBe('改过的');
  });
});

describe('AgentPage saving', () => {
  it('stores a first agent and does not load it over the draft that made it', async () => {
    const { host, setAgents } = renderPage({});
    await host.release(null);
    expect(nameField().value).toBe('新智能体');
    expect(toggle().disabled).toBe(true);
    fireEvent.change(nameField(), { target: { value: '客服' } });

    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    // The store's change reaches the page before the call's answer does.
    setAgents({ agents: [agent('new')], currentAgentId: 'new', activeAgentId: 'new' });
    await act(async () => {});
    expect(screen.getByRole('button', { name: '已保存' })).toBeTruthy();
    expect(nameField().value).toBe('客服');
    expect(host.argsOf('agents.draft').filter((args) => args.id === 'new')).toEqual([]);
    expect(toggle().getAttribute('aria-label')).toBe('停用');

    fireEvent.click(toggle());
    await act(async () => {});
    expect(host.argsOf('agents.setActiveAgent')).toEqual([{ id: null }]);
  });

  it('keeps the previous tools when the tool text is no JSON', async () => {
    const { host } = renderPage({ agents: [agent('a')], currentAgentId: 'a' });
    await host.release('a');
    const alert = vi.fn();
    vi.stubGlobal('alert', alert);
    const tools = screen.getByLabelText<HTMLTextAreaElement>('OpenAI Tools JSON');

    fireEvent.change(tools, { target: { value: '[{"name": "x"},]' } });
    fireEvent.blur(tools);
    expect(alert).toHaveBeenCalledWith(INVALID_TOOLS_MESSAGE);
    expect(tools.value).toBe('[{"name": "x"},]');
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await act(async () => {});
    const [first] = host.argsOf('agents.updateAgent') as [
      { id: string; fields: { tools: unknown } },
    ];
    expect(first.id).toBe('a');
    expect(first.fields.tools).toEqual([{ name: 'echo' }]);

    // Any JSON is taken; one that is no tool list is stored with a warning.
    expect(screen.queryByText(TOOLS_NOT_A_LIST_WARNING)).toBeNull();
    fireEvent.change(tools, { target: { value: '{"name": "x"}' } });
    fireEvent.blur(tools);
    expect(screen.getByText(TOOLS_NOT_A_LIST_WARNING)).toBeTruthy();
    expect(alert).toHaveBeenCalledTimes(1);
  });
});
