import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { fixedStores } from '../bridge/mirror';
import type { StoresState } from '../bridge/records';
import { StoresProvider } from '../bridge/StoresProvider';
import { dismissAllToasts } from '../components/failures';
import { Toasts } from '../components/Toasts';
import { installFakeHost } from '../test/fakeHost';
import { DEFAULT_SETTINGS, storesState, taskSummary } from '../test/storesFixture';
import type { AppMode } from './modes';
import { Sidebar } from './Sidebar';

let removeHost: (() => void) | undefined;

function desktopHost(answer?: Parameters<typeof installFakeHost>[0]) {
  const host = installFakeHost(answer);
  removeHost = host.remove;
  return host;
}

afterEach(() => {
  cleanup();
  act(() => dismissAllToasts());
  removeHost?.();
  removeHost = undefined;
  vi.restoreAllMocks();
});

function renderSidebar(state: StoresState, mode: AppMode = 'chat') {
  const onModeChange = vi.fn();
  const onOpenConfig = vi.fn();
  render(
    <StoresProvider source={fixedStores(state)}>
      <Sidebar mode={mode} onModeChange={onModeChange} onOpenConfig={onOpenConfig} />
      <Toasts />
    </StoresProvider>,
  );
  return { onModeChange, onOpenConfig };
}

function button(label: string) {
  return screen.getByRole('button', { name: label });
}

// Two items in every store; the second one is current, the first agent is the active one.
const filled = storesState({
  sessions: {
    sessions: [
      { id: 's1', title: '你好', createdAt: 2, updatedAt: 2, roundCount: 0 },
      { id: 's2', title: '新对话', createdAt: 1, updatedAt: 1, roundCount: 0 },
    ],
    currentSessionId: 's2',
  },
  coach: {
    sessions: [taskSummary('c1', '翻译提示词'), taskSummary('c2', '新提示词优化')],
    currentSessionId: 'c2',
  },
  agents: {
    agents: [
      { id: 'a1', spec: { agent_name: '客服助手' } },
      { id: 'a2', spec: { agent_name: '新智能体' } },
    ],
    currentAgentId: 'a2',
    activeAgentId: 'a1',
  },
  workflows: {
    workflows: [
      {
        id: 'w1',
        name: '摘要流程',
        description: '',
        graph: { nodes: [], edges: [] },
        created_at: '',
        updated_at: '',
      },
      {
        id: 'w2',
        name: '新工作流',
        description: '',
        graph: { nodes: [], edges: [] },
        created_at: '',
        updated_at: '',
      },
    ],
    currentWorkflowId: 'w2',
  },
});

const modeCases: {
  mode: AppMode;
  newLabel: string;
  emptyText: string;
  create: string;
  select: string;
  remove: string;
  labels: [string, string];
  ids: [string, string];
  // The titles of the toasts for a refused create, select and delete.
  failed: [string, string, string];
}[] = [
  {
    mode: 'chat',
    newLabel: '新对话',
    emptyText: '暂无对话',
    create: 'sessions.createSession',
    select: 'sessions.open',
    remove: 'sessions.deleteSession',
    labels: ['你好', '新对话'],
    ids: ['s1', 's2'],
    failed: ['新建对话失败', '切换对话失败', '删除对话失败'],
  },
  {
    mode: 'coach',
    newLabel: '新优化任务',
    emptyText: '暂无优化任务',
    create: 'coach.createSession',
    select: 'coach.setCurrentSession',
    remove: 'coach.deleteSession',
    labels: ['翻译提示词', '新提示词优化'],
    ids: ['c1', 'c2'],
    failed: ['新建优化任务失败', '切换优化任务失败', '删除优化任务失败'],
  },
  {
    mode: 'agent',
    newLabel: '新建智能体',
    emptyText: '暂无智能体',
    create: 'agents.createAgent',
    select: 'agents.setCurrentAgent',
    remove: 'agents.deleteAgent',
    labels: ['客服助手', '新智能体'],
    ids: ['a1', 'a2'],
    failed: ['新建智能体失败', '切换智能体失败', '删除智能体失败'],
  },
  {
    mode: 'workflow',
    newLabel: '新建工作流',
    emptyText: '暂无工作流',
    create: 'workflows.createWorkflow',
    select: 'workflows.selectWorkflow',
    remove: 'workflows.deleteWorkflow',
    labels: ['摘要流程', '新工作流'],
    ids: ['w1', 'w2'],
    failed: ['新建工作流失败', '切换工作流失败', '删除工作流失败'],
  },
];

describe('Sidebar, expanded', () => {
  it('shows the product name, the modes, the footer and the collapse tooltip', () => {
    desktopHost();
    renderSidebar(storesState());
    expect(screen.getByText('Kivotra')).toBeTruthy();
    expect(button('折叠').getAttribute('title')).toBe('折叠');
    for (const label of [
      '对话',
      '教练',
      '智能体开发',
      '工作流编排',
      '浅色主题',
      '日志目录',
      '模型配置',
    ])
      expect(button(label)).toBeTruthy();
    expect(button('对话').getAttribute('aria-pressed')).toBe('true');
    expect(button('教练').getAttribute('aria-pressed')).toBe('false');
  });

  it('asks for a mode change and for the configuration panel', () => {
    desktopHost();
    const { onModeChange, onOpenConfig } = renderSidebar(storesState());
    fireEvent.click(button('工作流编排'));
    fireEvent.click(button('模型配置'));
    expect(onModeChange).toHaveBeenCalledWith('workflow');
    expect(onOpenConfig).toHaveBeenCalledTimes(1);
  });

  describe.each(modeCases)('in mode $mode', (c) => {
    it('shows the empty-list text when the store has no items', () => {
      desktopHost();
      renderSidebar(storesState(), c.mode);
      expect(screen.getByText(c.emptyText)).toBeTruthy();
      expect(screen.queryByRole('list')).toBeNull();
    });

    it('creates through the new button without further arguments', () => {
      const host = desktopHost();
      renderSidebar(storesState(), c.mode);
      fireEvent.click(button(c.newLabel));
      expect(host.calls.map((x) => x.call)).toEqual([c.create]);
      expect(host.argsOf(c.create)).toEqual([{}]);
    });

    it('lists the items in store order, marks the current one, selects on click', () => {
      const host = desktopHost();
      renderSidebar(filled, c.mode);
      const rows = within(screen.getByRole('list')).getAllByRole('listitem');
      expect(rows.map((row) => row.textContent)).toEqual(c.labels);
      const current = screen.getAllByRole('button', { current: true });
      expect(current.map((b) => b.textContent)).toEqual([c.labels[1]]);

      fireEvent.click(screen.getByText(c.labels[0]));
      expect(host.argsOf(c.select)).toEqual([{ id: c.ids[0] }]);
    });

    it('deletes with the trash button and does not select', () => {
      const host = desktopHost();
      renderSidebar(filled, c.mode);
      const trash = within(screen.getAllByRole('listitem')[0]!).getByRole('button', {
        name: '删除',
      });
      expect(trash.getAttribute('title')).toBe('删除');
      fireEvent.click(trash);
      expect(host.argsOf(c.remove)).toEqual([{ id: c.ids[0] }]);
      expect(host.argsOf(c.select)).toEqual([]);
    });

    it("tells a refused create, select and delete in a toast with the host's text", async () => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      desktopHost(({ call }) => Promise.reject(new Error(`${call} refused`)));
      renderSidebar(filled, c.mode);
      // A chat may be titled like the new-chat button.
      fireEvent.click(document.querySelector('.sidebar-new')!);
      await screen.findByText(`${c.create} refused`);
      fireEvent.click(screen.getByText(c.labels[0]));
      await screen.findByText(`${c.select} refused`);
      fireEvent.click(
        within(screen.getAllByRole('listitem')[0]!).getByRole('button', { name: '删除' }),
      );
      await screen.findByText(`${c.remove} refused`);
      const toasts = screen
        .getAllByRole('alert')
        .map((t) => t.querySelector('.toast-title')!.textContent);
      expect(toasts).toEqual(c.failed);
    });
  });

  it('draws a long history in groups, making the ones out of sight when the list comes near', () => {
    desktopHost();
    const observed: Array<() => void> = [];
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(callback: (entries: Array<{ isIntersecting: boolean }>) => void) {
          observed.push(() => callback([{ isIntersecting: true }]));
        }
        observe() {}
        disconnect() {}
      },
    );
    const sessions = Array.from({ length: 80 }, (_, i) => ({
      id: `s${i}`,
      title: `对话 ${i}`,
      createdAt: 80 - i,
      updatedAt: 80 - i,
      roundCount: 0,
    }));
    renderSidebar(storesState({ sessions: { sessions, currentSessionId: 's60' } }));
    const titles = () =>
      within(screen.getByRole('list'))
        .getAllByRole('listitem')
        .map((row) => row.textContent);
    const groups = () => [...document.querySelectorAll<HTMLElement>('.sidebar-group')];
    // The first screen and the current chat's group are made at once; the last group holds
    // the height of its 8 rows (32 pixels, one apart) until the list comes near it.
    expect(groups().map((group) => group.children.length)).toEqual([24, 24, 24, 0]);
    expect(groups()[3]!.style.height).toBe('263px');
    expect(titles()).toEqual(sessions.slice(0, 72).map((s) => s.title));
    act(() => observed.forEach((near) => near()));
    expect(titles()).toEqual(sessions.map((s) => s.title));
    expect(groups().map((group) => group.style.containIntrinsicSize)).toEqual([
      'auto 791px',
      'auto 791px',
      'auto 791px',
      'auto 263px',
    ]);
    expect(screen.getAllByRole('button', { current: true }).map((b) => b.textContent)).toEqual([
      '对话 60',
    ]);
    vi.unstubAllGlobals();
  });

  it('exports a chat as Markdown or JSON through the save dialog, and only chats', async () => {
    const file = { fileName: '你好.md', text: '# 你好\n', mediaType: 'text/markdown' };
    const host = desktopHost(({ call }) =>
      call === 'sessions.export' ? file : call === 'host.saveFile' ? { path: '/tmp/x' } : null,
    );
    renderSidebar(filled);
    const row = screen.getAllByRole('listitem')[0]!;
    fireEvent.click(within(row).getByRole('button', { name: '导出' }));
    expect(screen.getAllByRole('menuitem').map((item) => item.textContent)).toEqual([
      '导出为 Markdown',
      '导出为 JSON',
    ]);
    fireEvent.click(screen.getByRole('menuitem', { name: '导出为 JSON' }));
    expect(screen.queryByRole('menu')).toBeNull();
    await vi.waitFor(() => expect(host.argsOf('host.saveFile')).toHaveLength(1));
    expect(host.argsOf('sessions.export')).toEqual([{ id: 's1', format: 'json' }]);
    expect(host.argsOf('host.saveFile')).toEqual([
      { suggestedName: '你好.md', text: '# 你好\n', title: '导出对话' },
    ]);
    // Escape closes the menu without a call.
    fireEvent.click(within(row).getByRole('button', { name: '导出' }));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    cleanup();
    renderSidebar(filled, 'workflow');
    expect(screen.queryByRole('button', { name: '导出' })).toBeNull();
  });

  it('tells a failed export in a toast', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    desktopHost(({ call }) =>
      call === 'sessions.export' ? Promise.reject(new Error('无法读取对话：坏了')) : null,
    );
    renderSidebar(filled);
    fireEvent.click(
      within(screen.getAllByRole('listitem')[0]!).getByRole('button', { name: '导出' }),
    );
    fireEvent.click(screen.getByRole('menuitem', { name: '导出为 Markdown' }));
    await screen.findByText('无法读取对话：坏了');
    expect(screen.getByRole('alert').querySelector('.toast-title')!.textContent).toBe(
      '导出对话失败',
    );
  });

  it('puts the green dot on the active agent only', () => {
    desktopHost();
    renderSidebar(filled, 'agent');
    const rows = screen.getAllByRole('listitem');
    expect(rows.map((row) => within(row).queryByTestId('active-agent-dot') !== null)).toEqual([
      true,
      false,
    ]);
  });

  it.each([
    ['dark', '浅色主题', 'light'],
    ['light', '深色主题', 'dark'],
  ])('in the %s theme shows "%s" and switches to %s', (theme, label, next) => {
    const host = desktopHost();
    renderSidebar(storesState({ config: { settings: { ...DEFAULT_SETTINGS, theme } } }));
    fireEvent.click(button(label));
    expect(host.argsOf('config.updateSettings')).toEqual([{ fields: { theme: next } }]);
  });

  it.each([
    ['日志目录', 'host.openLogDir', {}, '打开日志目录失败'],
    ['浅色主题', 'config.updateSettings', { fields: { theme: 'light' } }, '切换主题失败'],
  ])(
    '"%s" calls %s and tells its failure in a toast and on the console',
    async (label, name, args, title) => {
      const host = desktopHost(({ call }) => {
        if (call === name) return Promise.reject(new Error('xdg-open 不可用'));
        return null;
      });
      const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
      renderSidebar(storesState());
      fireEvent.click(button(label));
      expect(host.calls).toEqual([{ call: name, args }]);
      const toast = await screen.findByRole('alert');
      expect(toast.textContent).toContain(title);
      expect(toast.textContent).toContain('xdg-open 不可用');
      expect(consoleError).toHaveBeenCalledWith(title, 'xdg-open 不可用');
    },
  );

  it('has no log folder button outside the desktop window', () => {
    renderSidebar(storesState());
    expect(screen.queryByRole('button', { name: '日志目录' })).toBeNull();
    expect(button('模型配置')).toBeTruthy();
  });
});

describe('Sidebar, collapsed', () => {
  it('shows icon buttons with tooltips and no list nor log button, and expands again', () => {
    const host = desktopHost();
    const { onModeChange, onOpenConfig } = renderSidebar(filled, 'agent');
    fireEvent.click(button('折叠'));

    for (const label of [
      '展开',
      '新建',
      '对话',
      '教练',
      '智能体开发',
      '工作流编排',
      '浅色主题',
      '模型配置',
    ]) {
      const b = button(label);
      expect(b.getAttribute('title')).toBe(label);
      expect(b.textContent).toBe('');
    }
    expect(button('智能体开发').getAttribute('aria-pressed')).toBe('true');
    expect(screen.queryByRole('list')).toBeNull();
    expect(screen.queryByText('Kivotra')).toBeNull();
    expect(screen.queryByRole('button', { name: '日志目录' })).toBeNull();

    fireEvent.click(button('新建'));
    fireEvent.click(button('教练'));
    fireEvent.click(button('浅色主题'));
    fireEvent.click(button('模型配置'));
    expect(host.argsOf('agents.createAgent')).toEqual([{}]);
    expect(host.argsOf('config.updateSettings')).toEqual([{ fields: { theme: 'light' } }]);
    expect(onModeChange).toHaveBeenCalledWith('coach');
    expect(onOpenConfig).toHaveBeenCalledTimes(1);

    fireEvent.click(button('展开'));
    expect(screen.getByText('客服助手')).toBeTruthy();
  });
});
