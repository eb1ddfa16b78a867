// Store states for view tests: the fresh state of every store, with parts replaced.

import type {
  AppSettings,
  ChatSession,
  ModelConfig,
  ModelResponse,
  SessionSummary,
  SessionsFields,
  StoresState,
  TaskSummary,
} from '../bridge/records';

export const DEFAULT_SETTINGS: AppSettings = {
  tokensPerDot: 3,
  dotSize: 8,
  globalSystemPrompt: '',
  temperature: 0.7,
  maxTokens: 2048,
  theme: 'dark',
  contextRounds: 0,
};

export function modelConfig(fields: Partial<ModelConfig> = {}): ModelConfig {
  return {
    id: 'model-1',
    name: 'Model',
    icon: '🤖',
    provider: 'openai',
    baseUrl: 'https://api.example.com/v1',
    apiKey: '',
    model: 'model-id',
    color: '#7c6ff7',
    enabled: true,
    temperature: 0.7,
    maxTokens: 2048,
    systemPrompt: '',
    extraBody: '',
    useProxy: false,
    ...fields,
  };
}

// An answer that has measured nothing yet, with the given fields.
export function modelResponse(fields: Partial<ModelResponse> = {}): ModelResponse {
  return {
    llmId: 'model-1',
    content: '',
    status: 'pending',
    ttft: 0,
    totalTime: 0,
    totalTokens: 0,
    avgTps: 0,
    currentTps: 0,
    speedDots: [],
    tokenBuffer: 0,
    ...fields,
  };
}

export function storesState(
  parts: { [K in keyof StoresState]?: Partial<StoresState[K]> } = {},
): StoresState {
  return {
    config: { configs: [], settings: DEFAULT_SETTINGS, ...parts.config },
    sessions: { sessions: [], currentSessionId: null, currentSession: null, ...parts.sessions },
    workflows: { workflows: [], currentWorkflowId: null, ...parts.workflows },
    agents: { agents: [], currentAgentId: null, activeAgentId: null, ...parts.agents },
    coach: { sessions: [], currentSessionId: null, currentSession: null, ...parts.coach },
  };
}

// The sidebar's summary of a chat.
export function summaryOf(session: ChatSession): SessionSummary {
  const { id, title, createdAt, updatedAt, rounds } = session;
  return { id, title, createdAt, updatedAt, roundCount: rounds.length };
}

// The sessions store as the page mirrors it: the chats' summaries and the current chat whole.
export function chats(sessions: ChatSession[], currentSessionId: string | null): SessionsFields {
  return {
    sessions: sessions.map(summaryOf),
    currentSessionId,
    currentSession: sessions.find((s) => s.id === currentSessionId) ?? null,
  };
}

// A coach task as the sidebar lists it.
export function taskSummary(id: string, name: string): TaskSummary {
  return { id, name, status: 'idle', createdAt: 1, updatedAt: 1, roundCount: 0 };
}
