// The top view: the sidebar, the page of the current mode, and the model configuration panel
// over everything when it is open.

import { useEffect, useLayoutEffect, useState } from 'react';

import { AgentPage } from '../agent/AgentPage';
import { callHost } from '../bridge/calls';
import { useStore, useStoresSource } from '../bridge/StoresProvider';
import { failureReporter } from '../components/failures';
import { ChatPage } from '../chat/ChatPage';
import { CoachErrorGuard } from '../coach/CoachErrorGuard';
import { CoachPage } from '../coach/CoachPage';
import { WorkflowEditor } from '../workflow/WorkflowEditor';
import { claimFirstStart } from './firstStart';
import { ModelConfigPanel } from './model-config/ModelConfigPanel';
import type { AppMode } from './modes';
import { Sidebar } from './Sidebar';
import './RootView.css';

// Before the first drawing the document carries the dark set (index.html); from then on it
// follows the setting. A layout effect, so a light-theme user never sees a dark frame drawn.
function useTheme(theme: string) {
  useLayoutEffect(() => {
    document.documentElement.classList.toggle('dark', theme === 'dark');
  }, [theme]);
}

// The first start of a run makes a chat session when there is none at all.
function useFirstSession() {
  // Read, not followed: the frame need not redraw whenever a session changes.
  const source = useStoresSource();
  useEffect(() => {
    const sessions = source.getState()?.sessions;
    const empty = sessions?.sessions.length === 0 && sessions.currentSessionId === null;
    if (!claimFirstStart() || !empty) return;
    callHost('sessions.createSession').catch(failureReporter('新建对话失败'));
    // The page keeps one source; and only the state at the first drawing counts, which
    // claimFirstStart sees to.
  }, [source]);
}

export function RootView() {
  const [mode, setMode] = useState<AppMode>('chat');
  const [configOpen, setConfigOpen] = useState(false);
  const { settings } = useStore('config');
  useTheme(settings.theme);
  useFirstSession();

  const openConfig = () => setConfigOpen(true);

  return (
    <div className="root-view">
      {/* While the panel is open, the window behind it is blurred by blurring its frame: the
          desktop view paints without compositing, where a backdrop filter draws nothing. */}
      <div className={configOpen ? 'root-frame is-behind-panel' : 'root-frame'}>
        <Sidebar mode={mode} onModeChange={setMode} onOpenConfig={openConfig} />
        <main className="root-main">
          <ChatPage visible={mode === 'chat'} onOpenConfig={openConfig} />
          {mode === 'coach' ? (
            <CoachErrorGuard>
              <CoachPage />
            </CoachErrorGuard>
          ) : null}
          {mode === 'agent' ? <AgentPage /> : null}
          {mode === 'workflow' ? <WorkflowEditor /> : null}
        </main>
      </div>
      {configOpen ? <ModelConfigPanel onClose={() => setConfigOpen(false)} /> : null}
    </div>
  );
}
