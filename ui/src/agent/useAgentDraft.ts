// The agent page's state: the draft of the current agent with the agent it belongs to, the
// tool field's text, and the page's actions (save, switch on or off for the chat, export).
//
// The draft comes from the core (`agents.draft`), which completes a stored document the one way
// every consumer completes it. A draft is asked for whenever another stored agent becomes
// current; an answer for an agent that is no longer the one wanted is dropped, so a quick
// switch through the sidebar never leaves an older agent's draft on screen.

import { useEffect, useRef, useState } from 'react';

import { callHost } from '../bridge/calls';
import { useStore } from '../bridge/StoresProvider';
import { failureReporter, reportFailure } from '../components/failures';
import { saveTextFile } from '../components/files';
import {
  exportFile,
  INVALID_TOOLS_MESSAGE,
  packDraft,
  parseToolsText,
  toolsText,
  editDraft,
  type AgentDraft,
} from './agentDraft';

// How long "已保存" shows after a save.
const SAVED_MS = 1000;

export function useAgentDraft() {
  const { agents, currentAgentId, activeAgentId } = useStore('agents');
  const { workflows } = useStore('workflows');
  const current = agents.find((agent) => agent.id === currentAgentId);

  // The agent whose draft is shown or on its way (null: a fresh draft that belongs to none).
  const [wanted, setWanted] = useState<string | null>(() => current?.id ?? null);
  const [draft, setDraft] = useState<AgentDraft | null>(null);
  const [boundId, setBoundId] = useState<string | null>(null);
  const [toolText, setToolText] = useState('');
  // While a draft that belongs to no agent is being stored: the new agent becomes current
  // before the page hears its id, and must not be loaded over the draft that made it.
  const [importing, setImporting] = useState(false);
  const [saved, setSaved] = useState(false);

  // Another stored agent became current: its draft replaces this one, unsaved edits and all.
  // When the current agent goes away the draft stays as it is.
  if (current && current.id !== wanted && !importing) setWanted(current.id);

  const needsDraft = draft === null || wanted !== boundId;
  useEffect(() => {
    if (!needsDraft) return;
    let wantedStill = true;
    callHost('agents.draft', { id: wanted }).then((spec) => {
      if (!wantedStill) return;
      setDraft(spec);
      setBoundId(wanted);
      setToolText(toolsText(spec));
    }, failureReporter('读取智能体失败'));
    return () => {
      wantedStill = false;
    };
  }, [wanted, needsDraft]);

  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(savedTimer.current), []);
  const showSaved = () => {
    setSaved(true);
    clearTimeout(savedTimer.current);
    savedTimer.current = setTimeout(() => setSaved(false), SAVED_MS);
  };

  // A draft whose agent has been deleted belongs to none again.
  const bound = boundId !== null && agents.some((agent) => agent.id === boundId) ? boundId : null;
  const active = bound !== null && bound === activeAgentId;

  const edit = (change: (draft: AgentDraft) => AgentDraft) =>
    setDraft((previous) => (previous ? change(previous) : previous));

  const save = () => {
    if (!draft || importing) return;
    const packed = packDraft(draft, workflows);
    if (bound !== null) {
      callHost('agents.updateAgent', { id: bound, fields: packed }).then(
        showSaved,
        failureReporter('保存智能体失败'),
      );
      return;
    }
    setImporting(true);
    callHost('agents.importAgent', { document: packed }).then(
      (id) => {
        setBoundId(id);
        setWanted(id);
        setImporting(false);
        showSaved();
      },
      (reason: unknown) => {
        setImporting(false);
        reportFailure('保存智能体失败', reason);
      },
    );
  };

  // Acts on the stored agent: the chat uses what was last saved, not the draft.
  const toggleActive = () => {
    if (bound === null) return;
    callHost('agents.setActiveAgent', { id: active ? null : bound }).catch(
      failureReporter(active ? '停用智能体失败' : '启用智能体失败'),
    );
  };

  const exportAgent = () => {
    if (!draft) return;
    saveTextFile({ ...exportFile(draft, workflows), title: '导出 Agent' }).catch(
      failureReporter('导出 Agent 失败'),
    );
  };

  // Leaving the tool field stores what it holds when that is JSON; otherwise the draft keeps
  // its tools and the text stays for the user to mend.
  const commitToolText = () => {
    const parsed = parseToolsText(toolText);
    if (!parsed.ok) {
      window.alert(INVALID_TOOLS_MESSAGE);
      return;
    }
    edit((previous) => editDraft(previous, { tools: parsed.tools }));
  };

  return {
    draft,
    // The agent the draft belongs to, or null; also the key that resets per-agent fields.
    bound,
    active,
    saved,
    saving: importing,
    workflows,
    toolText,
    setToolText,
    edit,
    save,
    toggleActive,
    exportAgent,
    commitToolText,
  };
}
