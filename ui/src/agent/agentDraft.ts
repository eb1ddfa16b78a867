// The agent page's draft as plain functions: every edit answers a new draft and leaves the one
// it was given alone. The draft comes complete from `agents.draft` (the core normalises it), so
// these only lay edits over it; members they do not touch are carried as they are.

import type { AgentSpec } from '../bridge/calls';
import type { WorkflowRecord } from '../bridge/records';
import { safeFileName } from '../components/files';

export type AgentDraft = AgentSpec;

export const INVALID_TOOLS_MESSAGE = '工具 JSON 格式无效';
export const TOOLS_NOT_A_LIST_WARNING =
  '工具定义应为工具对象的列表；当前内容仍会保存，但对话和工作流不会使用它。';

type JsonObject = Record<string, unknown>;

function isObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// A member that should hold an object, as one (an empty one when it holds anything else).
export function objectMember(draft: AgentDraft, name: string): JsonObject {
  const value = draft[name];
  return isObject(value) ? value : {};
}

// A member that should hold a text, as one.
export function textMember(draft: AgentDraft, name: string): string {
  const value = draft[name];
  return typeof value === 'string' ? value : '';
}

// Lays `fields` over the draft; every edit moves `updated_at` to now.
export function editDraft(
  draft: AgentDraft,
  fields: Partial<AgentDraft>,
  now: Date = new Date(),
): AgentDraft {
  return { ...draft, ...fields, updated_at: now.toISOString() };
}

// The ids of the chosen workflow records, in the order they were chosen. Ids of records that are
// gone stay: they simply match nothing.
export function workflowRefs(draft: AgentDraft): unknown[] {
  const refs = draft.workflow_refs;
  return Array.isArray(refs) ? refs : [];
}

// The chosen records, in the store's order.
export function selectedRecords(draft: AgentDraft, records: WorkflowRecord[]): WorkflowRecord[] {
  const refs = workflowRefs(draft);
  return records.filter((record) => refs.includes(record.id));
}

// Chooses the record or lets it go. The carried workflows follow the choice, in the store's
// order; letting the last one go keeps the graphs carried so far, since an agent always carries
// at least one workflow.
export function toggleWorkflow(
  draft: AgentDraft,
  id: string,
  records: WorkflowRecord[],
  now: Date = new Date(),
): AgentDraft {
  const refs = workflowRefs(draft);
  const nextRefs = refs.includes(id) ? refs.filter((ref) => ref !== id) : [...refs, id];
  const chosen = selectedRecords({ ...draft, workflow_refs: nextRefs }, records);
  const workflows = chosen.length > 0 ? chosen.map((record) => record.graph) : draft.workflows;
  return editDraft(draft, { workflow_refs: nextRefs, workflows }, now);
}

// The document as it is saved and exported: the chosen records' graphs as they are now (edits
// made in the workflow editor since they were chosen included), or the draft's own workflows
// when none of the chosen records exists.
export function packDraft(draft: AgentDraft, records: WorkflowRecord[]): AgentDraft {
  const chosen = selectedRecords(draft, records);
  if (chosen.length === 0) return draft;
  return { ...draft, workflows: chosen.map((record) => record.graph) };
}

// The number a count field stores for what was typed: the number, or 1 for an empty entry, 0 or
// something that is no number. The fields' ranges are only a hint to the user.
export function countEntry(text: string): number {
  const value = Number(text);
  if (text.trim() === '' || !Number.isFinite(value) || value === 0) return 1;
  return value;
}

export type ConstraintCount = 'max_iteration' | 'reserved_max_chat_rounds';

export function setConstraintCount(
  draft: AgentDraft,
  member: ConstraintCount,
  text: string,
  now: Date = new Date(),
): AgentDraft {
  const constraint = { ...objectMember(draft, 'constraint'), [member]: countEntry(text) };
  return editDraft(draft, { constraint }, now);
}

// The prompt field is the whole prompt: the template becomes that one system entry, so the
// chat and the runs read the same prompt whichever member they look at.
export function setSystemPrompt(
  draft: AgentDraft,
  text: string,
  now: Date = new Date(),
): AgentDraft {
  return editDraft(
    draft,
    {
      configs: { ...objectMember(draft, 'configs'), system_prompt: text },
      prompt_template: [{ role: 'system', content: text }],
    },
    now,
  );
}

export function systemPrompt(draft: AgentDraft): string {
  const prompt = objectMember(draft, 'configs').system_prompt;
  return typeof prompt === 'string' ? prompt : '';
}

// The default model ("" for the model a run is given).
export function setModelConfig(
  draft: AgentDraft,
  configId: string,
  now: Date = new Date(),
): AgentDraft {
  return editDraft(draft, { model: { ...objectMember(draft, 'model'), config_id: configId } }, now);
}

export function modelConfigId(draft: AgentDraft): string {
  const id = objectMember(draft, 'model').config_id;
  return typeof id === 'string' ? id : '';
}

export function constraintCount(draft: AgentDraft, member: ConstraintCount): number | '' {
  const value = objectMember(draft, 'constraint')[member];
  return typeof value === 'number' ? value : '';
}

// --- tools ------------------------------------------------------------------------------------

// The tool field's text for a freshly loaded draft.
export function toolsText(draft: AgentDraft): string {
  return JSON.stringify(draft.tools ?? [], null, 2);
}

export type ParsedTools = { ok: true; tools: unknown } | { ok: false };

// Any JSON value is taken; only text that is no JSON at all (an empty field included) is refused.
export function parseToolsText(text: string): ParsedTools {
  try {
    return { ok: true, tools: JSON.parse(text) as unknown };
  } catch {
    return { ok: false };
  }
}

// The chat and the runs use a list of tool objects that each have a name; anything else is
// stored as typed, but the user should know it will do nothing.
export function toolsWarning(tools: unknown): string | null {
  const usable =
    Array.isArray(tools) &&
    tools.every(
      (tool) => isObject(tool) && typeof tool.name === 'string' && tool.name.trim() !== '',
    );
  return usable ? null : TOOLS_NOT_A_LIST_WARNING;
}

// --- export -----------------------------------------------------------------------------------

export interface AgentExport {
  fileName: string;
  text: string;
  mediaType: string;
}

// The packed document as a file: indented by two spaces, with no line feed at the end, named
// after the agent in a form that is safe as a file name.
export function exportFile(draft: AgentDraft, records: WorkflowRecord[]): AgentExport {
  const packed = packDraft(draft, records);
  return {
    fileName: `${safeFileName(textMember(packed, 'agent_name'), 'agent')}.agent.json`,
    text: JSON.stringify(packed, null, 2),
    mediaType: 'application/json',
  };
}
