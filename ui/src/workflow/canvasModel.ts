// The canvas's model: one xyflow node per WorkflowNode (its position and the node itself) and the
// edges as WorkflowEdges with their display flags. Run states live apart (runStates.ts).

import type { Edge, Node } from '@xyflow/react';

import type { WorkflowEdge, WorkflowGraph, WorkflowNode } from '../bridge/calls';

// A node's latest run record, as the run events give it.
export interface NodeRunState {
  status: 'running' | 'success' | 'error';
  output?: unknown;
  error?: string;
  duration?: number;
}

export type CanvasNodeData = { node: WorkflowNode };
export type CanvasNode = Node<CanvasNodeData, 'workflow'>;
export type CanvasEdge = Edge;

export interface CanvasSnapshot {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
}

export function toCanvasNode(node: WorkflowNode): CanvasNode {
  return { id: node.id, type: 'workflow', position: { x: node.x, y: node.y }, data: { node } };
}

export function toCanvasEdge(edge: WorkflowEdge): CanvasEdge {
  const out: CanvasEdge = {
    id: edge.id,
    source: edge.source,
    target: edge.target,
    sourceHandle: edge.sourceHandle ?? null,
    targetHandle: edge.targetHandle ?? null,
    animated: true,
  };
  if (typeof edge.label === 'string' && edge.label) out.label = edge.label;
  return out;
}

// The WorkflowNodes with the positions they have on the canvas.
export function workflowNodes(nodes: readonly CanvasNode[]): WorkflowNode[] {
  return nodes.map((n) => ({ ...n.data.node, x: n.position.x, y: n.position.y }));
}

// The edges as a saved graph holds them.
export function workflowEdges(edges: readonly CanvasEdge[]): WorkflowEdge[] {
  return edges.map((e) => ({
    id: e.id,
    source: e.source,
    target: e.target,
    sourceHandle: e.sourceHandle ?? null,
    targetHandle: e.targetHandle ?? null,
    label: typeof e.label === 'string' ? e.label : '',
  }));
}

// The graph to save, run or export: `base`'s own fields with the canvas's nodes and edges.
export function canvasGraph(
  base: WorkflowGraph | undefined,
  name: string,
  nodes: readonly CanvasNode[],
  edges: readonly CanvasEdge[],
): WorkflowGraph {
  return { ...(base ?? {}), name, nodes: workflowNodes(nodes), edges: workflowEdges(edges) };
}
