// The four workbenches, in the order the sidebar shows them, with everything the sidebar needs
// to list, create, select and delete the items of each.

import { Bot, GitBranch, GraduationCap, MessageSquare, type LucideIcon } from 'lucide-react';

import type { StoresState } from '../bridge/records';

export type AppMode = 'chat' | 'coach' | 'agent' | 'workflow';

export interface ModeItem {
  id: string;
  label: string;
  // The agent switched on for the chat.
  active?: boolean;
}

export interface ModeInfo {
  mode: AppMode;
  label: string;
  Icon: LucideIcon;
  emptyText: string;
  newLabel: string;
  // The store call that creates an item (it also makes the item current) and its arguments.
  createCall: string;
  createArgs: Record<string, unknown>;
  // Store calls taking {id}.
  selectCall: string;
  deleteCall: string;
  items(stores: StoresState): ModeItem[];
  currentId(stores: StoresState): string | null;
}

export const MODES: readonly ModeInfo[] = [
  {
    mode: 'chat',
    label: '对话',
    Icon: MessageSquare,
    emptyText: '暂无对话',
    newLabel: '新对话',
    createCall: 'sessions.createSession',
    createArgs: {},
    selectCall: 'sessions.setCurrentSession',
    deleteCall: 'sessions.deleteSession',
    items: (s) => s.sessions.sessions.map((session) => ({ id: session.id, label: session.title })),
    currentId: (s) => s.sessions.currentSessionId,
  },
  {
    mode: 'coach',
    label: '教练',
    Icon: GraduationCap,
    emptyText: '暂无优化任务',
    newLabel: '新优化任务',
    createCall: 'coach.createSession',
    createArgs: {},
    selectCall: 'coach.setCurrentSession',
    deleteCall: 'coach.deleteSession',
    items: (s) => s.coach.sessions.map((task) => ({ id: task.id, label: task.name })),
    currentId: (s) => s.coach.currentSessionId,
  },
  {
    mode: 'agent',
    label: '智能体开发',
    Icon: Bot,
    emptyText: '暂无智能体',
    newLabel: '新建智能体',
    createCall: 'agents.createAgent',
    createArgs: {},
    selectCall: 'agents.setCurrentAgent',
    deleteCall: 'agents.deleteAgent',
    items: (s) =>
      s.agents.agents.map((agent) => ({
        id: agent.id,
        // The stored document as it is: an empty name shows empty here.
        label: typeof agent.spec?.agent_name === 'string' ? agent.spec.agent_name : '',
        active: agent.id === s.agents.activeAgentId,
      })),
    currentId: (s) => s.agents.currentAgentId,
  },
  {
    mode: 'workflow',
    label: '工作流编排',
    Icon: GitBranch,
    emptyText: '暂无工作流',
    newLabel: '新建工作流',
    // No name: the store gives its default one.
    createCall: 'workflows.createWorkflow',
    createArgs: {},
    selectCall: 'workflows.selectWorkflow',
    deleteCall: 'workflows.deleteWorkflow',
    items: (s) => s.workflows.workflows.map((workflow) => ({ id: workflow.id, label: workflow.name })),
    currentId: (s) => s.workflows.currentWorkflowId,
  },
];

export function modeInfo(mode: AppMode): ModeInfo {
  return MODES.find((m) => m.mode === mode) ?? MODES[0]!;
}
