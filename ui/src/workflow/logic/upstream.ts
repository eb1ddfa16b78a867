// What a node can take from the nodes before it: the variables they declare (for input
// bindings) and the outputs saved from their debug runs (the debug input of a node).

import type { WorkflowEdge, WorkflowNode } from '../../bridge/calls';

export const VARIABLE_TYPES = [
  'string',
  'number',
  'integer',
  'boolean',
  'object',
  'array',
] as const;

// A start variable's name as typed, keeping only ASCII letters, digits and underscores.
export function variableName(typed: string): string {
  return typed.replace(/[^A-Za-z0-9_]/g, '');
}

export interface UpstreamVariable {
  name: string;
  type: string; // one of VARIABLE_TYPES, or "unknown"
  nodeLabel: string;
}

// The node's ancestors in the order first reached going backwards along the edges: the sources
// of its own incoming edges first (in edge order), each node once.
export function ancestors(nodeId: string, edges: readonly WorkflowEdge[]): string[] {
  const reached: string[] = [];
  const seen = new Set<string>();
  const queue = [nodeId];
  for (let next = 0; next < queue.length; next++) {
    const at = queue[next]!;
    for (const edge of edges) {
      if (edge.target !== at || seen.has(edge.source)) continue;
      seen.add(edge.source);
      reached.push(edge.source);
      queue.push(edge.source);
    }
  }
  return reached;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function typeOf(value: unknown): string {
  return (VARIABLE_TYPES as readonly unknown[]).includes(value) ? (value as string) : 'unknown';
}

function records(value: unknown): Record<string, unknown>[] {
  return Array.isArray(value)
    ? value.filter((v): v is Record<string, unknown> => typeof v === 'object' && v !== null)
    : [];
}

// The variables the node's ancestors declare, in canvas order (duplicates kept): a start node's
// inputs, a node's `outputVariable` (else `variable`), an llm node's JSON output fields.
export function upstreamVariables(
  nodeId: string,
  nodes: readonly WorkflowNode[],
  edges: readonly WorkflowEdge[],
): UpstreamVariable[] {
  const before = new Set(ancestors(nodeId, edges));
  const out: UpstreamVariable[] = [];
  for (const node of nodes) {
    if (!before.has(node.id)) continue;
    const nodeLabel = node.label;
    const config = node.config ?? {};
    if (node.type === 'start')
      for (const input of records(config.inputs))
        out.push({ name: text(input.name), type: typeOf(input.type), nodeLabel });
    const declared = text(config.outputVariable) || text(config.variable);
    if (declared) out.push({ name: declared, type: 'unknown', nodeLabel });
    if (node.type === 'llm' && config.outputFormat === 'json')
      for (const field of records(config.outputSchema))
        out.push({ name: text(field.name), type: typeOf(field.type), nodeLabel });
  }
  return out;
}

// The debug input a node gets from the outputs saved for its ancestors: each under the
// ancestor's id, its label (white space runs made "_") and its `outputVariable`; and, when the
// node's incoming edges bring exactly one saved output, that one as `input` and `result`.
export function upstreamTestData(
  nodeId: string,
  nodes: readonly WorkflowNode[],
  edges: readonly WorkflowEdge[],
  savedOutputs: ReadonlyMap<string, unknown>,
): Record<string, unknown> {
  const data: Record<string, unknown> = {};
  const byId = new Map(nodes.map((node) => [node.id, node]));
  for (const id of ancestors(nodeId, edges)) {
    if (!savedOutputs.has(id)) continue;
    const output = savedOutputs.get(id);
    data[id] = output;
    const node = byId.get(id);
    if (!node) continue;
    data[node.label.replace(/\s+/g, '_')] = output;
    const variable = text(node.config?.outputVariable);
    if (variable) data[variable] = output;
  }
  const direct = edges
    .filter((edge) => edge.target === nodeId && savedOutputs.has(edge.source))
    .map((edge) => savedOutputs.get(edge.source));
  if (direct.length === 1) {
    data.input = direct[0];
    data.result = direct[0];
  }
  return data;
}
