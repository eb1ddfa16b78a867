import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { transform } from 'lightningcss';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { StoresSource } from '../bridge/mirror';
import type { ChatSession, StoresState } from '../bridge/records';
import { StoresProvider } from '../bridge/StoresProvider';
import { dismissAllToasts } from '../components/failures';
import { Toasts } from '../components/Toasts';
import { installFakeHost } from '../test/fakeHost';
import { DEFAULT_SETTINGS, chats, storesState } from '../test/storesFixture';
import { resetFirstStart } from './firstStart';
import panelCss from './model-config/ModelConfigPanel.css?raw';
import rootCss from './RootView.css?raw';
import { RootView } from './RootView';

// The panel is someone else's; here it only has to open and close.
vi.mock('./model-config/ModelConfigPanel', () => ({
  ModelConfigPanel: ({ onClose }: { onClose: () => void }) => (
    <div role="dialog" aria-label="模型配置面板">
      <button type="button" onClick={onClose}>
        关闭面板
      </button>
    </div>
  ),
}));

// A coach page that fails to draw when told to.
const coach = vi.hoisted(() => ({ fails: false }));
vi.mock('../coach/CoachPage', () => ({
  CoachPage: () => {
    if (coach.fails) throw new Error('任务缺少 testCases');
    return <h1>教练</h1>;
  },
}));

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
  const set = (next: StoresState) =>
    act(() => {
      state = next;
      for (const listener of listeners) listener();
    });
  return { source, set };
}

function renderRoot(state: StoresState) {
  const stores = liveStores(state);
  const view = render(
    <StrictMode>
      <StoresProvider source={stores.source}>
        <RootView />
        <Toasts />
      </StoresProvider>
    </StrictMode>,
  );
  return { ...stores, ...view };
}

const session: ChatSession = { id: 's1', title: '新对话', createdAt: 1, updatedAt: 1, rounds: [] };

let host: ReturnType<typeof installFakeHost>;

beforeEach(() => {
  resetFirstStart();
  host = installFakeHost();
  document.documentElement.classList.add('dark');
});

afterEach(() => {
  cleanup();
  act(() => dismissAllToasts());
  host.remove();
  vi.restoreAllMocks();
  coach.fails = false;
});

function mode(label: string) {
  fireEvent.click(screen.getByRole('button', { name: label }));
}

describe('RootView first start', () => {
  it.each([
    ['no session at all', 1, storesState()],
    ['a session', 0, storesState({ sessions: chats([session], 's1') })],
    ['a current id but no list', 0, storesState({ sessions: chats([], 'gone') })],
  ])('with %s makes %i session(s)', async (_, count, state) => {
    renderRoot(state);
    await act(async () => {});
    expect(host.argsOf('sessions.createSession')).toHaveLength(count);
  });

  it('tells the user when the first session could not be made', async () => {
    host.remove();
    host = installFakeHost(({ call }) =>
      call === 'sessions.createSession' ? Promise.reject(new Error('数据库已锁定')) : null,
    );
    vi.spyOn(console, 'error').mockImplementation(() => {});
    renderRoot(storesState());
    const toast = (await screen.findByText('数据库已锁定')).closest('.toast')!;
    expect(toast.querySelector('.toast-title')!.textContent).toBe('新建对话失败');
  });

  it('looks only once per run: a later mount with no sessions makes none', async () => {
    const first = renderRoot(storesState({ sessions: chats([session], 's1') }));
    first.unmount();
    renderRoot(storesState());
    await act(async () => {});
    expect(host.argsOf('sessions.createSession')).toHaveLength(0);
  });
});

describe('RootView modes', () => {
  it('keeps the chat page mounted and creates the other pages on entering', () => {
    renderRoot(storesState());
    const chat = screen.getByTestId('chat-page');
    expect(chat.hidden).toBe(false);
    expect(screen.queryByTestId('workflow-editor')).toBeNull();

    mode('工作流编排');
    expect(chat.hidden).toBe(true);
    const editor = screen.getByTestId('workflow-editor');

    mode('智能体开发');
    expect(screen.queryByTestId('workflow-editor')).toBeNull();
    expect(screen.getByRole('heading', { name: '智能体开发' })).toBeTruthy();

    mode('工作流编排');
    expect(screen.getByTestId('workflow-editor')).not.toBe(editor);

    mode('对话');
    expect(screen.getByTestId('chat-page')).toBe(chat);
    expect(chat.hidden).toBe(false);
    expect(screen.queryByTestId('workflow-editor')).toBeNull();
  });

  it('opens the configuration panel from the sidebar and the empty chat, and closes it', () => {
    const { container } = renderRoot(storesState());
    const frame = container.querySelector('.root-frame')!;
    for (const opener of ['模型配置', '打开模型配置']) {
      expect(screen.queryByRole('dialog')).toBeNull();
      fireEvent.click(screen.getByRole('button', { name: opener }));
      expect(screen.getByRole('dialog')).toBeTruthy();
      expect(frame.classList.contains('is-behind-panel')).toBe(true);
      fireEvent.click(screen.getByRole('button', { name: '关闭面板' }));
      expect(frame.classList.contains('is-behind-panel')).toBe(false);
    }
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('blurs the window behind the panel in every engine, compositing or not', () => {
    // A backdrop filter draws nothing where the view paints without compositing (the desktop
    // window); a filter on the frame behind the panel does, in the built stylesheet too.
    const built = transform({
      filename: 'RootView.css',
      code: Buffer.from(rootCss),
      minify: true,
      targets: { chrome: 94 << 16, safari: (16 << 16) | (4 << 8) },
    }).code.toString();
    expect(built).toContain('.root-frame.is-behind-panel{filter:blur(4px)}');
    expect(panelCss).not.toMatch(/backdrop-filter\s*:/);
  });

  it('contains a failing coach page; the sidebar and the other modes keep working', () => {
    coach.fails = true;
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    renderRoot(storesState());
    mode('教练');
    expect(screen.getByRole('heading', { name: '教练模式数据加载失败' })).toBeTruthy();
    expect(screen.getByText('任务缺少 testCases')).toBeTruthy();
    expect(consoleError).toHaveBeenCalledWith(
      'Coach mode render failed',
      expect.objectContaining({ message: '任务缺少 testCases' }),
      expect.any(String),
    );

    fireEvent.click(screen.getByRole('button', { name: '新优化任务' }));
    expect(host.argsOf('coach.createSession')).toEqual([{}]);
    mode('对话');
    expect(screen.getByTestId('chat-page').hidden).toBe(false);
    expect(screen.queryByRole('heading', { name: '教练模式数据加载失败' })).toBeNull();

    // Coming back draws the page afresh.
    coach.fails = false;
    mode('教练');
    expect(screen.getByRole('heading', { name: '教练' })).toBeTruthy();
  });
});

describe('RootView theme', () => {
  it('puts the document in the stored theme at once and follows every change', () => {
    const root = document.documentElement;
    const withTheme = (theme: string) =>
      storesState({ config: { settings: { ...DEFAULT_SETTINGS, theme } } });
    const { set } = renderRoot(withTheme('light'));
    expect(root.classList.contains('dark')).toBe(false);
    set(withTheme('dark'));
    expect(root.classList.contains('dark')).toBe(true);
    set(withTheme('sepia'));
    expect(root.classList.contains('dark')).toBe(false);
  });
});
