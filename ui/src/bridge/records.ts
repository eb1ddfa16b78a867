// The stores' saved fields as the C++ side publishes them (`stores.snapshot` and the store
// events). Records may carry members the UI does not know; they are kept and never dropped,
// which is why every record type is open.

// The members a record type names, without its open index signature.
export type KnownMembers<T> = keyof {
  [K in keyof T as string extends K ? never : K]: T[K];
};

// A record without some of its named members; the members the UI does not know stay open.
export type Without<T, K extends KnownMembers<T>> = Pick<T, Exclude<KnownMembers<T>, K>> & {
  [member: string]: unknown;
};

export interface ModelConfig {
  id: string;
  name: string;
  icon: string;
  provider: string;
  baseUrl: string;
  // Masked as the request log masks it: the page never holds a key. Sent back only when typed.
  apiKey: string;
  // The desktop's keyring keeps the key (the record holds none).
  apiKeyInKeyring?: boolean;
  model: string;
  color: string;
  enabled: boolean;
  temperature: number;
  maxTokens: number;
  systemPrompt: string;
  extraBody: string;
  useProxy: boolean;
  // Ask an OpenAI-compatible endpoint for token counts in the stream; a stored record without
  // it reads as off.
  streamUsage?: boolean;
  [member: string]: unknown;
}

export interface AppSettings {
  tokensPerDot: number;
  dotSize: number;
  globalSystemPrompt: string;
  temperature: number;
  maxTokens: number;
  theme: 'dark' | 'light' | string;
  contextRounds: number;
  [member: string]: unknown;
}

export interface ConfigFields {
  configs: ModelConfig[];
  settings: AppSettings;
}

export interface SpeedDot {
  color: string;
  tps?: number;
}

export type ResponseStatus = 'pending' | 'streaming' | 'done' | 'error';

export interface ModelResponse {
  llmId: string;
  content: string;
  status: ResponseStatus;
  ttft: number;
  totalTime: number;
  totalTokens: number;
  avgTps: number;
  currentTps: number;
  speedDots: SpeedDot[];
  tokenBuffer: number;
  error?: string;
  // Added with the answer figures; absent in older records and until measured.
  reasoning?: string;
  anyTtft?: number;
  itlP50?: number;
  itlP99?: number;
  promptTokens?: number;
  completionTokens?: number;
  reasoningTokens?: number;
  usageSource?: 'provider' | 'estimate';
  shortMeasure?: boolean;
}

export interface ChatRound {
  id: string;
  userMessage: string;
  timestamp: number;
  responses: ModelResponse[];
}

export interface ChatSession {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  rounds: ChatRound[];
}

// A chat as the sidebar lists it; the chat itself comes whole only while it is the current one.
export interface SessionSummary {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  roundCount: number;
}

// The page mirrors the chats as summaries and the current chat whole, so a long history costs it
// its list, not its contents.
export interface SessionsFields {
  sessions: SessionSummary[];
  currentSessionId: string | null;
  currentSession: ChatSession | null;
}

export interface WorkflowRecord {
  id: string;
  name: string;
  description: string;
  graph: { nodes: unknown[]; edges: unknown[]; [member: string]: unknown };
  created_at: string;
  updated_at: string;
  [member: string]: unknown;
}

export interface WorkflowsFields {
  workflows: WorkflowRecord[];
  currentWorkflowId: string | null;
}

export interface AgentEntry {
  id: string;
  // The agent document; its members are snake case (agent_name, description, configs, …).
  spec: { agent_name: string; [member: string]: unknown };
}

export interface AgentsFields {
  agents: AgentEntry[];
  currentAgentId: string | null;
  activeAgentId: string | null;
}

// One message of a test case. Only user messages carry a variable map (name → test value, in
// the order the user gave them).
export interface CaseMessage {
  id: string;
  role: 'user' | 'assistant' | string;
  content: string;
  variable?: Record<string, string>;
  [member: string]: unknown;
}

export interface TestCase {
  id: string;
  name: string;
  enabled: boolean;
  messages: CaseMessage[];
  [member: string]: unknown;
}

export type EvaluationStatus = 'pending' | 'streaming' | 'done' | 'error';

// One case on one run model in one round; `output` grows while the answer streams.
export interface CaseEvaluation {
  caseId: string;
  modelId: string;
  input: string;
  expectedOutput: string;
  output: string;
  status: EvaluationStatus | string;
  score: number;
  passed: boolean;
  reason: string;
  error?: string;
  durationMs: number;
  [member: string]: unknown;
}

export type OptimizerStatus = 'idle' | 'pending' | 'streaming' | 'done' | 'error';

// One round of a run: a prompt evaluated on every enabled case and run model.
export interface OptimizationIteration {
  id: string;
  iterationNumber: number;
  promptTemplate: string;
  caseEvaluations: CaseEvaluation[];
  optimizerContent: string;
  optimizerStatus: OptimizerStatus | string;
  analysis: string;
  improvedPrompt: string;
  score: number;
  successRate: number;
  passedCount: number;
  totalCount: number;
  isBest: boolean;
  timestamp: number;
  [member: string]: unknown;
}

export type TaskStatus = 'idle' | 'running' | 'done' | 'error' | 'stopped';

export interface OptimizationTask {
  id: string;
  name: string;
  description: string;
  promptTemplate: string;
  cases: TestCase[];
  coachModelId: string;
  studentModelIds: string[];
  maxIterations: number;
  targetAccuracy: number;
  exampleCount: number;
  llmParallel: number;
  evaluationType: 'objective' | 'subjective' | string;
  evaluationCriteria: string;
  externalKnowledge: string;
  iterations: OptimizationIteration[];
  bestPrompt: string;
  bestScore: number;
  bestIteration: number;
  status: TaskStatus | string;
  error?: string;
  createdAt: number;
  updatedAt: number;
  [member: string]: unknown;
}

// An optimisation task as the sidebar lists it.
export interface TaskSummary {
  id: string;
  name: string;
  status: string;
  createdAt: number;
  updatedAt: number;
  roundCount: number;
}

// As the chats: the tasks as summaries, the current task whole.
export interface CoachFields {
  sessions: TaskSummary[];
  currentSessionId: string | null;
  currentSession: OptimizationTask | null;
}

export interface StoresState {
  config: ConfigFields;
  sessions: SessionsFields;
  workflows: WorkflowsFields;
  agents: AgentsFields;
  coach: CoachFields;
}

export type StoreName = keyof StoresState;
export const STORE_NAMES: readonly StoreName[] = [
  'config',
  'sessions',
  'workflows',
  'agents',
  'coach',
];
