// Every call the views make, with its arguments and its answer (docs/bridge.md says what each
// does and how it fails). Views call through `callHost`, so the compiler rejects a name the host
// does not know and arguments it would refuse; `call` in client.ts is only the transport.
//
// Each call is one member of CallMap written as `  'area.operation': {` on a line of its own:
// a C++ test reads this file and holds the names to those the core registers, both ways.

import { call } from './client';
import type {
  AgentEntry,
  AppSettings,
  ModelConfig,
  OptimizationTask,
  StoresState,
  Without,
  WorkflowRecord,
} from './records';

// The arguments of a call that takes none.
export type NoArgs = Record<string, never>;

export type Id = string;

// A workflow's graph as the store keeps it.
export type WorkflowGraph = WorkflowRecord['graph'];

// A node and an edge of a graph (members the UI does not know are kept).
export interface WorkflowNode {
  id: string;
  type: string;
  label: string;
  x: number;
  y: number;
  config: Record<string, unknown>;
  [member: string]: unknown;
}
export interface WorkflowEdge {
  id: string;
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
  label?: string;
  [member: string]: unknown;
}

// The node kinds as the palette shows them.
export interface NodeCatalog {
  categories: string[];
  kinds: {
    type: string;
    title: string;
    description: string;
    category: string;
    color: string;
    executable: boolean;
  }[];
}

// The agent document (members in snake case).
export type AgentSpec = AgentEntry['spec'];

// Where API keys are kept in this run: the desktop's keyring, or the data folder (`detail`:
// which keyring answers, or why none does).
export interface KeyStorage {
  place: 'keyring' | 'dataFolder';
  detail: string;
}

export interface CallMap {
  'app.info': {
    args: NoArgs;
    result: { name: string; version: string };
  };
  // The page has loaded and answered its first call.
  'app.ready': {
    args: NoArgs;
    result: null;
  };
  'host.openLogDir': {
    args: NoArgs;
    result: null;
  };
  // The desktop window only: GTK's open dialog, then the chosen file's text (null: cancelled).
  'host.openFile': {
    args: { title: string; extensions: string[] };
    result: { name: string; text: string } | null;
  };
  // The desktop window only: GTK's save dialog, then the text written there (null: cancelled).
  'host.saveFile': {
    args: { suggestedName: string; text: string; title: string };
    result: { path: string } | null;
  };
  'stores.snapshot': {
    args: NoArgs;
    result: { seq: number; stores: StoresState };
  };

  // Store calls: each answers at once; the change itself comes back as a store event. `fields`
  // are laid over the item.
  'config.addConfig': {
    args: { config: Without<ModelConfig, 'id'> };
    result: Id;
  };
  'config.updateConfig': {
    args: { id: Id; fields: Partial<ModelConfig> };
    result: null;
  };
  'config.deleteConfig': {
    args: { id: Id };
    result: null;
  };
  'config.toggleEnabled': {
    args: { id: Id };
    result: null;
  };
  'config.reorderConfigs': {
    args: { ids: Id[] };
    result: null;
  };
  'config.updateSettings': {
    args: { fields: Partial<AppSettings> };
    result: null;
  };
  'config.keyStorage': {
    args: NoArgs;
    result: KeyStorage;
  };
  'sessions.createSession': {
    args: NoArgs;
    result: Id;
  };
  'sessions.deleteSession': {
    args: { id: Id };
    result: null;
  };
  'sessions.renameSession': {
    args: { id: Id; title: string };
    result: null;
  };
  'sessions.setCurrentSession': {
    args: { id: Id | null };
    result: null;
  };
  // Reads the chat from storage and makes it current; it arrives whole in the store event.
  'sessions.open': {
    args: { id: Id };
    result: null;
  };
  // The chat as a file to offer (Markdown to read, or the stored JSON); read from storage when
  // only its summary is in memory.
  'sessions.export': {
    args: { id: Id; format: 'md' | 'json' };
    result: { fileName: string; text: string; mediaType: string };
  };
  // Without a name the store gives its default one.
  'workflows.createWorkflow': {
    args: { name?: string };
    result: Id;
  };
  'workflows.importWorkflow': {
    args: { graph: WorkflowGraph; description?: string };
    result: Id;
  };
  'workflows.updateWorkflow': {
    args: { id: Id; fields: Partial<WorkflowRecord> };
    result: null;
  };
  'workflows.deleteWorkflow': {
    args: { id: Id };
    result: null;
  };
  'workflows.selectWorkflow': {
    args: { id: Id | null };
    result: null;
  };

  // The workflow engine; a run's progress comes as its engine events.
  'workflows.catalog': {
    args: NoArgs;
    result: NodeCatalog;
  };
  'workflows.newNode': {
    args: { type: string; x?: number; y?: number };
    result: WorkflowNode;
  };
  // The problems, in order; empty when the workflow passes.
  'workflows.validate': {
    args: { nodes: WorkflowNode[]; edges: WorkflowEdge[] };
    result: string[];
  };
  // The new record's id; rejects with the alert text when the file holds no workflow.
  'workflows.importText': {
    args: { text: string };
    result: Id;
  };
  'workflows.exportText': {
    args: { graph: WorkflowGraph; format?: 'own' | 'sorvane' };
    result: { fileName: string; text: string; mediaType: string };
  };
  // The run's id.
  'workflows.run': {
    args: { graph: WorkflowGraph; input?: unknown; modelId?: Id | null };
    result: Id;
  };
  'workflows.debugNode': {
    args: {
      graph: WorkflowGraph;
      nodeId: Id;
      input?: Record<string, unknown>;
      upstreamOutputs?: Record<string, unknown>;
      modelId?: Id | null;
    };
    result: Id;
  };
  // Whether that run was going.
  'workflows.cancel': {
    args: { runId: Id };
    result: boolean;
  };
  'agents.createAgent': {
    args: NoArgs;
    result: Id;
  };
  // Normalised by the store (missing members filled in, unknown ones kept); made current.
  'agents.importAgent': {
    args: { document: unknown };
    result: Id;
  };
  // Each member of `fields` replaces the document's member whole.
  'agents.updateAgent': {
    args: { id: Id; fields: Partial<AgentSpec> };
    result: null;
  };
  'agents.deleteAgent': {
    args: { id: Id };
    result: null;
  };
  'agents.setCurrentAgent': {
    args: { id: Id | null };
    result: null;
  };
  'agents.setActiveAgent': {
    args: { id: Id | null };
    result: null;
  };
  // The normalised document of that agent, or a fresh one for null or an unknown id.
  'agents.draft': {
    args: { id: Id | null };
    result: AgentSpec;
  };
  'coach.createSession': {
    args: NoArgs;
    result: Id;
  };
  'coach.deleteSession': {
    args: { id: Id };
    result: null;
  };
  'coach.setCurrentSession': {
    args: { id: Id | null };
    result: null;
  };
  // `fields` are laid over the task, which is then normalised.
  'coach.updateConfig': {
    args: { id: Id; fields: Partial<OptimizationTask> };
    result: null;
  };
  // Sets the draft prompt; the rounds and the best fields stay.
  'coach.adoptPrompt': {
    args: { id: Id; prompt: string };
    result: null;
  };
  // Clears the rounds and the best fields; refused (with a text) while that task runs.
  'coach.resetIterations': {
    args: { id: Id };
    result: null;
  };

  // The optimization run; its progress arrives as changes of the task in the coach store.

  // Answers once the run has begun. A task that cannot run gets status "error" and its `error`
  // (the call still answers null); while a run is going (of any task) it fails with a text.
  'coach.start': {
    args: { id: Id };
    result: null;
  };
  'coach.stop': {
    args: { id: Id };
    result: null;
  };
  'coach.running': {
    args: NoArgs;
    result: { running: boolean; taskId: Id | null };
  };

  // The chat engine; which round streams comes as its engine events.

  // The new round's id; null when nothing was sent.
  'chat.send': {
    args: { text: string };
    result: Id | null;
  };
  // Whether the answer runs again.
  'chat.retry': {
    args: { roundId: Id; llmId: Id };
    result: boolean;
  };
  'chat.stop': {
    args: NoArgs;
    result: null;
  };
  'chat.state': {
    args: NoArgs;
    result: { streamingRoundId: Id | null };
  };
  // What the user must know about the data folder; changes come as "storage" engine events
  // carrying the same object.
  'storage.state': {
    args: NoArgs;
    result: { notices: StorageNotice[] };
  };
}

export interface StorageNotice {
  kind: 'unread' | 'notSaving' | 'failing';
  // The record a "failing" notice is about; empty otherwise.
  record: string;
  title: string;
  text: string;
}

export type CallName = keyof CallMap;
export type CallArgsOf<K extends CallName> = CallMap[K]['args'];
export type CallResultOf<K extends CallName> = CallMap[K]['result'];

// The calls that take arguments `A` (an item's id, say): for views that pick the call from a
// table, as the sidebar does for each mode.
export type CallTaking<A> = {
  [K in CallName]: A extends CallArgsOf<K> ? K : never;
}[CallName];

// The calls that answer an engine's state (`area.state`, taking no arguments).
export type EngineStateCall = {
  [K in CallName]: K extends `${string}.state` ? (NoArgs extends CallArgsOf<K> ? K : never) : never;
}[CallName];

// Arguments may be left out where every member is optional.
type ArgsParameter<K extends CallName> =
  Record<string, never> extends CallArgsOf<K> ? [args?: CallArgsOf<K>] : [args: CallArgsOf<K>];

// Calls the host's call `name`; answers its result or rejects with its failure text.
export function callHost<K extends CallName>(
  name: K,
  ...[args]: ArgsParameter<K>
): Promise<CallResultOf<K>> {
  return call<CallResultOf<K>>(name, args ?? {});
}
