// Connecting two ports on the canvas.

import type { WorkflowEdge } from '../../bridge/calls';

export interface Connection {
  source: string;
  sourceHandle: string | null;
  target: string;
  targetHandle: string | null;
}

// The label an edge from a condition's or intent's port carries.
export function portLabel(sourceHandle: string | null | undefined): string | undefined {
  if (sourceHandle === 'true') return '是';
  if (sourceHandle === 'false') return '否';
  return undefined;
}

// The edges with the new connection added (drawn animated), unless an edge already joins the
// same ports: then the edges as they are.
export function connectEdge(
  edges: readonly WorkflowEdge[],
  connection: Connection,
  newId: () => string,
): readonly WorkflowEdge[] {
  const same = (edge: WorkflowEdge) =>
    edge.source === connection.source &&
    edge.target === connection.target &&
    (edge.sourceHandle ?? null) === connection.sourceHandle &&
    (edge.targetHandle ?? null) === connection.targetHandle;
  if (edges.some(same)) return edges;
  const edge: WorkflowEdge = {
    id: newId(),
    source: connection.source,
    target: connection.target,
    sourceHandle: connection.sourceHandle,
    targetHandle: connection.targetHandle,
    animated: true,
  };
  const label = portLabel(connection.sourceHandle);
  if (label !== undefined) edge.label = label;
  return [...edges, edge];
}
