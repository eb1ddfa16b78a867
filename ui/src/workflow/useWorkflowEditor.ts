// The editor's state: the canvas it edits, its undo history, the selection and the validation
// problems, with the operations of the toolbar, the palette, the canvas and the side panel.

import {
  applyEdgeChanges,
  applyNodeChanges,
  type Connection,
  type EdgeChange,
  type NodeChange,
} from '@xyflow/react';
import { useEffect, useMemo, useState } from 'react';

import { callHost, type NodeCatalog, type WorkflowGraph, type WorkflowNode } from '../bridge/calls';
import type { WorkflowRecord } from '../bridge/records';
import { useStore } from '../bridge/StoresProvider';
import { failureReporter } from '../components/failures';
import {
  canvasGraph,
  toCanvasEdge,
  toCanvasNode,
  workflowEdges,
  workflowNodes,
  type CanvasEdge,
  type CanvasNode,
  type CanvasSnapshot,
  type NodeRunState,
} from './canvasModel';
import { autoLayout } from './logic/autoLayout';
import { connectEdge } from './logic/connect';
import {
  emptyHistory,
  redo as redoStep,
  takeSnapshot,
  undo as undoStep,
  type EditHistory,
} from './logic/history';
import { RunStates } from './runStates';

export type SideTab = 'node' | 'debug' | 'run';

function toolNamesOf(spec: Record<string, unknown> | undefined): string[] {
  const tools = spec?.tools;
  if (!Array.isArray(tools)) return [];
  return tools
    .map((tool) => (tool && typeof tool === 'object' ? (tool as { name?: unknown }).name : null))
    .filter((name): name is string => typeof name === 'string' && name !== '');
}

// How long "已保存" shows after a save.
const SAVED_MS = 1000;
// Validation waits for a pause this long in the changes, so typing and dragging never wait.
const VALIDATE_AFTER_MS = 120;

function newId(): string {
  return crypto.randomUUID();
}

// The graph the canvas starts from: the selected record's, else the current agent's first
// workflow, else an empty one named as a fresh agent's.
function startingGraph(
  record: WorkflowRecord | undefined,
  agentSpec: Record<string, unknown> | undefined,
): WorkflowGraph {
  if (record) return record.graph;
  const workflows = agentSpec?.workflows;
  const first = Array.isArray(workflows) ? (workflows[0] as unknown) : undefined;
  if (first && typeof first === 'object') {
    const graph = first as WorkflowGraph;
    return {
      ...graph,
      nodes: Array.isArray(graph.nodes) ? graph.nodes : [],
      edges: Array.isArray(graph.edges) ? graph.edges : [],
    };
  }
  return { name: '默认工作流', nodes: [], edges: [] };
}

function canvasOf(graph: WorkflowGraph): CanvasSnapshot {
  const nodes = (graph.nodes as WorkflowNode[]).filter((n) => n && typeof n === 'object');
  const edges = (graph.edges as Parameters<typeof toCanvasEdge>[0][]).filter(
    (e) => e && typeof e === 'object',
  );
  return { nodes: nodes.map(toCanvasNode), edges: edges.map(toCanvasEdge) };
}

export function useWorkflowEditor() {
  const { workflows, currentWorkflowId } = useStore('workflows');
  const { agents, currentAgentId } = useStore('agents');
  const { configs } = useStore('config');
  const record = workflows.find((w) => w.id === currentWorkflowId);
  const agentSpec = agents.find((a) => a.id === currentAgentId)?.spec as
    Record<string, unknown> | undefined;

  const [base, setBase] = useState<WorkflowGraph>(() => startingGraph(record, agentSpec));
  const [nodes, setNodes] = useState<CanvasNode[]>(() => canvasOf(base).nodes);
  const [edges, setEdges] = useState<CanvasEdge[]>(() => canvasOf(base).edges);
  const [history, setHistory] = useState<EditHistory<CanvasSnapshot>>(emptyHistory);
  const [runStates] = useState(() => new RunStates());
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [tab, setTab] = useState<SideTab>('node');
  const [saved, setSaved] = useState(false);
  const [problems, setProblems] = useState<string[]>([]);
  // Bumped whenever the canvas shows another graph, so the view fits it; and after an auto
  // layout, which fits it with more room around.
  const [shown, setShown] = useState(0);
  const [laidOut, setLaidOut] = useState(0);

  const load = (graph: WorkflowGraph) => {
    const canvas = canvasOf(graph);
    setBase(graph);
    setNodes(canvas.nodes);
    setEdges(canvas.edges);
    setHistory(emptyHistory());
    setSelectedId(null);
    setShown((n) => n + 1);
  };

  // Another record selected: the canvas shows its graph; none (the record was deleted): the
  // canvas keeps what it shows. Another current agent: the canvas shows that agent's first
  // workflow. Both are followed while drawing, so the canvas never shows a stale graph.
  const [shownRecord, setShownRecord] = useState(currentWorkflowId);
  const [shownAgent, setShownAgent] = useState(currentAgentId);
  if (shownAgent !== currentAgentId) {
    setShownAgent(currentAgentId);
    load(startingGraph(undefined, agentSpec));
  } else if (shownRecord !== currentWorkflowId) {
    setShownRecord(currentWorkflowId);
    if (record) load(record.graph);
  }

  // The canvas as WorkflowNodes and WorkflowEdges, made once per change of it.
  const graphNodes = useMemo(() => workflowNodes(nodes), [nodes]);
  const graphEdges = useMemo(() => workflowEdges(edges), [edges]);

  // Validation through the engine, after a pause in the changes.
  useEffect(() => {
    const timer = setTimeout(() => {
      callHost('workflows.validate', {
        nodes: graphNodes,
        edges: graphEdges,
      }).then(
        (found) => setProblems(Array.isArray(found) ? found : []),
        () => {},
      );
    }, VALIDATE_AFTER_MS);
    return () => clearTimeout(timer);
    // The model list changes what validation says about model nodes.
  }, [graphNodes, graphEdges, configs]);

  const current: CanvasSnapshot = { nodes, edges };
  const snapshot = () => setHistory((h) => takeSnapshot(h, current));
  const restore = (state: CanvasSnapshot) => {
    setNodes(state.nodes);
    setEdges(state.edges);
  };

  const name = record ? record.name : typeof base.name === 'string' ? base.name : '';

  const addNode = (type: string, at: { x: number; y: number }) => {
    snapshot();
    callHost('workflows.newNode', { type, x: at.x, y: at.y }).then((node) => {
      setNodes((now) => [
        ...now.map((n) => (n.selected ? { ...n, selected: false } : n)),
        { ...toCanvasNode(node), selected: true },
      ]);
      setSelectedId(node.id);
      setTab('node');
    }, failureReporter('添加节点失败'));
  };

  return {
    record,
    agentSpec,
    name,
    nodes,
    edges,
    history,
    selectedId,
    selected: nodes.find((n) => n.id === selectedId),
    tab,
    saved,
    problems,
    shown,
    laidOut,
    setTab,
    addNode,
    select(id: string | null) {
      setSelectedId(id);
      if (id) setTab('node');
    },
    onNodesChange(changes: NodeChange<CanvasNode>[]) {
      setNodes((now) => applyNodeChanges(changes, now));
      if (changes.some((c) => c.type === 'remove' && c.id === selectedId)) setSelectedId(null);
    },
    onEdgesChange(changes: EdgeChange<CanvasEdge>[]) {
      setEdges((now) => applyEdgeChanges(changes, now));
    },
    onConnect(connection: Connection) {
      snapshot();
      setEdges((now) => {
        const next = connectEdge(workflowEdges(now), connection, newId);
        return next.length === now.length ? now : [...now, toCanvasEdge(next[next.length - 1]!)];
      });
    },
    onDragStart: snapshot,
    undo() {
      const step = undoStep(history, current);
      if (!step) return;
      setHistory(step.history);
      restore(step.restored);
    },
    redo() {
      const step = redoStep(history, current);
      if (!step) return;
      setHistory(step.history);
      restore(step.restored);
    },
    autoLayout() {
      snapshot();
      const positions = autoLayout(nodes, edges);
      setNodes((now) =>
        now.map((n) => {
          const at = positions.get(n.id);
          return at ? { ...n, position: at } : n;
        }),
      );
      setLaidOut((n) => n + 1);
    },
    // A configuration edit: merged into the node's config, no snapshot.
    patchNode(id: string, config: Record<string, unknown>, label?: string) {
      setNodes((now) =>
        now.map((n) => {
          if (n.id !== id) return n;
          const node = { ...n.data.node, config: { ...n.data.node.config, ...config } };
          if (label !== undefined) node.label = label;
          return { ...n, data: { ...n.data, node } };
        }),
      );
    },
    deleteNode(id: string) {
      snapshot();
      setNodes((now) => now.filter((n) => n.id !== id));
      setEdges((now) => now.filter((e) => e.source !== id && e.target !== id));
      setSelectedId(null);
    },
    duplicateNode(id: string) {
      const original = nodes.find((n) => n.id === id);
      if (!original) return;
      snapshot();
      const copy: WorkflowNode = {
        ...original.data.node,
        id: newId(),
        x: original.position.x + 32,
        y: original.position.y + 32,
      };
      setNodes((now) => [
        ...now.map((n) => (n.selected ? { ...n, selected: false } : n)),
        { ...toCanvasNode(copy), selected: true },
      ]);
      setSelectedId(copy.id);
    },
    rename(text: string) {
      if (!record) return;
      callHost('workflows.updateWorkflow', {
        id: record.id,
        fields: { name: text, graph: { ...record.graph, name: text } },
      }).catch(failureReporter('重命名失败'));
    },
    save() {
      const graph = canvasGraph(base, name, nodes, edges);
      const done = record
        ? callHost('workflows.updateWorkflow', { id: record.id, fields: { graph, name } })
        : callHost('workflows.importWorkflow', { graph });
      done.then(() => {
        setSaved(true);
        setTimeout(() => setSaved(false), SAVED_MS);
      }, failureReporter('保存失败'));
    },
    graph: () => canvasGraph(base, name, nodes, edges),
    workflowNodes: graphNodes,
    workflowEdges: graphEdges,
    // The working agent's tool names, in its order.
    toolNames: toolNamesOf(agentSpec),
    runStates,
    setRunState(nodeId: string, state: NodeRunState | undefined) {
      runStates.set(nodeId, state);
    },
    clearRunStates() {
      runStates.clear();
    },
  };
}

export type WorkflowEditorState = ReturnType<typeof useWorkflowEditor>;

export function useKinds(
  catalog: NodeCatalog | undefined,
): ReadonlyMap<string, NodeCatalog['kinds'][number]> {
  return useMemo(() => new Map((catalog?.kinds ?? []).map((k) => [k.type, k])), [catalog]);
}
