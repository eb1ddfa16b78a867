// "自动布局": columns by the longest edge path from a node without inputs, rows in canvas order.

import type { WorkflowEdge, WorkflowNode } from '../../bridge/calls';

export const LAYOUT_ORIGIN = 80;
export const LAYOUT_COLUMN = 320;
export const LAYOUT_ROW = 160;

// The position of every node (by id) after the layout; nodes on a cycle that no path from a node
// without inputs reaches stay in column 0.
export function autoLayout(
  nodes: readonly Pick<WorkflowNode, 'id'>[],
  edges: readonly Pick<WorkflowEdge, 'source' | 'target'>[],
): Map<string, { x: number; y: number }> {
  const inDegree = new Map<string, number>(nodes.map((n) => [n.id, 0]));
  for (const edge of edges) inDegree.set(edge.target, (inDegree.get(edge.target) ?? 0) + 1);
  const leaving = new Map<string, string[]>();
  for (const edge of edges) {
    const list = leaving.get(edge.source);
    if (list) list.push(edge.target);
    else leaving.set(edge.source, [edge.target]);
  }

  const level = new Map<string, number>();
  const queue: string[] = [];
  for (const node of nodes) {
    if (inDegree.get(node.id) === 0) {
      level.set(node.id, 0);
      queue.push(node.id);
    }
  }
  for (let next = 0; next < queue.length; next++) {
    const taken = queue[next]!;
    const takenLevel = level.get(taken) ?? 0;
    for (const target of leaving.get(taken) ?? []) {
      const remaining = (inDegree.get(target) ?? 0) - 1;
      inDegree.set(target, remaining);
      level.set(target, Math.max(level.get(target) ?? 0, takenLevel + 1));
      if (remaining === 0) queue.push(target);
    }
  }

  const rows = new Map<number, number>();
  const positions = new Map<string, { x: number; y: number }>();
  for (const node of nodes) {
    const column = level.get(node.id) ?? 0;
    const row = rows.get(column) ?? 0;
    rows.set(column, row + 1);
    positions.set(node.id, {
      x: LAYOUT_ORIGIN + column * LAYOUT_COLUMN,
      y: LAYOUT_ORIGIN + row * LAYOUT_ROW,
    });
  }
  return positions;
}
