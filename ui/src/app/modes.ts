// The four workbenches, in the order the sidebar shows them, with everything the sidebar needs
// to list, create, select and delete the items of each.

import { Bot, GitBranch, GraduationCap, MessageSquare, type LucideIcon } from 'lucide-react';

import type { CallTaking, NoArgs } from '../bridge/calls';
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
  // The store call that creates an item (it also makes the item current), without arguments.
  createCall: CallTaking<NoArgs>;
  // Store calls taking {id}.
  selectCall: CallTaking<{ id: string }>;
  deleteCall: CallTaking<{ id: string }>;
  // The titles of the toasts that tell these calls failed.
  createFailed: string;
  selectFailed: string;
  deleteFailed: string;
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
    selectCall: 'sessions.open',
    deleteCall: 'sessions.deleteSession',
    createFailed: '新建对话失败',
    selectFailed: '切换对话失败',
    deleteFailed: '删除对话失败',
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
    selectCall: 'coach.setCurrentSession',
    deleteCall: 'coach.deleteSession',
    createFailed: '新建优化任务失败',
    selectFailed: '切换优化任务失败',
    deleteFailed: '删除优化任务失败',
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
    selectCall: 'agents.setCurrentAgent',
    deleteCall: 'agents.deleteAgent',
    createFailed: '新建智能体失败',
    selectFailed: '切换智能体失败',
    deleteFailed: '删除智能体失败',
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
    selectCall: 'workflows.selectWorkflow',
    deleteCall: 'workflows.deleteWorkflow',
    createFailed: '新建工作流失败',
    selectFailed: '切换工作流失败',
    deleteFailed: '删除工作流失败',
    items: (s) =>
      s.workflows.workflows.map((workflow) => ({ id: workflow.id, label: workflow.name })),
    currentId: (s) => s.workflows.currentWorkflowId,
  },
];

export function modeInfo(mode: AppMode): ModeInfo {
  return MODES.find((m) => m.mode === mode) ?? MODES[0]!;
}
