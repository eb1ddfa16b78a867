// The workflow mode's page: the toolbar, the node palette, the canvas and the side panel.

import {
  Background,
  BackgroundVariant,
  Controls,
  MiniMap,
  ReactFlow,
  ReactFlowProvider,
  useNodesInitialized,
  useReactFlow,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { Plus } from 'lucide-react';
import { useEffect, useRef, useState, type DragEvent } from 'react';

import { callHost, type NodeCatalog } from '../bridge/calls';
import { failureReporter } from '../components/failures';
import type { CanvasNode, NodeRunState } from './canvasModel';
import { EditorToolbar } from './EditorToolbar';
import { NodeConfigPanel } from './NodeConfigPanel';
import { runInputValue, startInputs } from './TrialRunInput';
import { TrialRunPanel, type RunRecord } from './TrialRunPanel';
import { upstreamTestData, upstreamVariables } from './logic/upstream';
import {
  debugInput,
  EMPTY_DEBUG,
  NodeDebugPanel,
  type DebugResult,
  type DebugState,
  type TraceEntry,
} from './NodeDebugPanel';
import { useStore } from '../bridge/StoresProvider';
import { NODE_DRAG_TYPE, NodePalette } from './NodePalette';
import { useEngineRun } from './useEngineRun';
import { useKinds, useWorkflowEditor, type SideTab } from './useWorkflowEditor';
import { RunStatesContext } from './runStates';
import { KindsContext, WorkflowNodeView } from './WorkflowNodeView';
import './WorkflowEditor.css';

const NODE_TYPES = { workflow: WorkflowNodeView };
const FALLBACK_COLOR = '#64748b';
// From this many edges on, their dashes stand still: moving the dashes of every edge repaints
// all of them each frame (400 edges: a drag at 12 instead of 60 frames a second).
const STILL_EDGES_FROM = 150;
const TABS: [SideTab, string][] = [
  ['node', '节点'],
  ['debug', '调试'],
  ['run', '运行'],
];

// The node catalog, asked once per page.
function useCatalog(): NodeCatalog | undefined {
  const [catalog, setCatalog] = useState<NodeCatalog>();
  useEffect(() => {
    callHost('workflows.catalog').then(setCatalog, failureReporter('读取节点目录失败'));
  }, []);
  return catalog;
}

// A trial run: each run event sets its node's run state and its record; the end gives the
// output or the error.
function useTrialRun(setRunState: (nodeId: string, state: NodeRunState | undefined) => void) {
  const [records, setRecords] = useState<RunRecord[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [output, setOutput] = useState<unknown>(undefined);
  const run = useEngineRun((data) => {
    const record = data.run as (NodeRunState & { nodeId?: string }) | undefined;
    if (record && typeof data.nodeId === 'string') {
      const nodeId = data.nodeId;
      setRunState(nodeId, record);
      setRecords((now) => {
        const next: RunRecord = {
          nodeId,
          status: record.status,
          duration: record.duration,
          error: record.error,
        };
        const at = now.findIndex((r) => r.nodeId === nodeId);
        return at < 0 ? [...now, next] : now.map((r, k) => (k === at ? next : r));
      });
    }
    if (data.type !== 'end') return;
    if (data.status === 'success') setOutput(data.output);
    else setError(String(data.error ?? ''));
  }, '试运行失败');
  return {
    running: run.running,
    records,
    error,
    output,
    start(answer: Promise<string>) {
      setRecords([]);
      setError(null);
      setOutput(undefined);
      run.start(answer);
    },
    cancel: run.cancel,
  };
}

function Canvas({
  editor,
  kinds,
}: {
  editor: ReturnType<typeof useWorkflowEditor>;
  kinds: ReadonlyMap<string, { color: string }>;
}) {
  const flow = useReactFlow();
  // Fit the view to a graph when it is first shown (never enlarging a small one), and with room
  // around after an auto layout. A shown graph is fitted once its nodes have their sizes: a fit
  // before that (WebKitGTK lays the page out later than Chromium) frames the graph wrongly.
  // Another graph shown: the states of the last run belong to the one before.
  const { runStates } = editor;
  useEffect(() => runStates.clear(), [editor.shown, runStates]);
  const measured = useNodesInitialized();
  const fittedFor = useRef<unknown>(null);
  useEffect(() => {
    if (fittedFor.current === editor.shown || (!measured && editor.nodes.length > 0)) return;
    const timer = setTimeout(() => {
      fittedFor.current = editor.shown;
      void flow.fitView({ maxZoom: 1 });
    }, 0);
    return () => clearTimeout(timer);
  }, [editor.shown, editor.nodes.length, measured, flow]);
  useEffect(() => {
    if (editor.laidOut === 0) return;
    const timer = setTimeout(() => void flow.fitView({ padding: 0.2, maxZoom: 1 }), 0);
    return () => clearTimeout(timer);
  }, [editor.laidOut, flow]);
  const onDrop = (event: DragEvent) => {
    const type = event.dataTransfer.getData(NODE_DRAG_TYPE);
    if (!type) return;
    event.preventDefault();
    editor.addNode(type, flow.screenToFlowPosition({ x: event.clientX, y: event.clientY }));
  };
  return (
    <div
      className={`wf-canvas${editor.edges.length > STILL_EDGES_FROM ? ' has-still-edges' : ''}`}
      onDragOver={(event) => {
        event.preventDefault();
        event.dataTransfer.dropEffect = 'move';
      }}
      onDrop={onDrop}
    >
      <ReactFlow<CanvasNode>
        nodes={editor.nodes}
        edges={editor.edges}
        nodeTypes={NODE_TYPES}
        onNodesChange={editor.onNodesChange}
        onEdgesChange={editor.onEdgesChange}
        onConnect={editor.onConnect}
        onNodeDragStart={editor.onDragStart}
        onNodeClick={(_, node) => editor.select(node.id)}
        onPaneClick={() => editor.select(null)}
        deleteKeyCode={['Backspace', 'Delete']}
        selectionKeyCode="Shift"
        multiSelectionKeyCode="Control"
        snapToGrid
        snapGrid={[16, 16]}
        fitView
        fitViewOptions={{ maxZoom: 1 }}
        // The library's floor of 0.5 would keep a wide graph from fitting a narrow canvas.
        minZoom={0.1}
        proOptions={{ hideAttribution: true }}
      >
        <Background
          variant={BackgroundVariant.Dots}
          gap={20}
          size={1.2}
          color="var(--border-base)"
        />
        <Controls showInteractive={false} />
        <MiniMap
          pannable
          zoomable
          maskColor="rgba(0,0,0,.08)"
          nodeColor={(node) =>
            kinds.get((node as CanvasNode).data.node.type)?.color ?? FALLBACK_COLOR
          }
        />
      </ReactFlow>
      {editor.nodes.length === 0 ? (
        <div className="wf-canvas-hint">
          <Plus size={28} />
          <span>从左侧拖入节点开始编排</span>
        </div>
      ) : null}
    </div>
  );
}

function EditorBody() {
  const editor = useWorkflowEditor();
  const { configs } = useStore('config');
  const catalog = useCatalog();
  const kinds = useKinds(catalog);
  const flow = useReactFlow();
  const trial = useTrialRun((nodeId, state) => editor.setRunState(nodeId, state));
  const problems = editor.problems;
  const [runInput, setRunInput] = useState('');
  const inputs = startInputs(editor.workflowNodes);

  const run = () => {
    if (problems.length > 0) {
      editor.setTab('run');
      return;
    }
    editor.clearRunStates();
    editor.setTab('run');
    trial.start(
      callHost('workflows.run', {
        graph: editor.graph(),
        input: runInputValue(runInput, inputs),
        modelId: modelId || null,
      }),
    );
  };
  const stop = trial.cancel;

  // Node debugging: the node (else the selected one), its input text, what its run gave, and the
  // outputs saved for downstream nodes, which live as long as the page.
  const [modelId, setModelId] = useState('');
  const [debugNodeId, setDebugNodeId] = useState<string | null>(null);
  const [debugText, setDebugText] = useState('');
  const [debug, setDebug] = useState<DebugState>(EMPTY_DEBUG);
  const [savedOutputs, setSavedOutputs] = useState<ReadonlyMap<string, unknown>>(new Map());
  const debugRun = useEngineRun((data) => {
    if (data.type === 'debug-output')
      setDebug((now) => ({ ...now, streamed: String(data.value ?? '') }));
    else if (data.type === 'trace')
      setDebug((now) => ({ ...now, traces: [...now.traces, data.entry as TraceEntry] }));
    else if (data.type === 'end') {
      const traces = (
        data.status === 'success' ? (data.result as { traces?: unknown })?.traces : data.traces
      ) as TraceEntry[] | undefined;
      setDebug((now) => ({
        ...now,
        result: data.status === 'success' ? (data.result as DebugResult) : null,
        error:
          data.status === 'success'
            ? null
            : data.status === 'cancelled'
              ? '调试已取消。'
              : String(data.error ?? ''),
        traces: Array.isArray(traces) ? traces : now.traces,
      }));
    }
  }, '调试失败');
  const debugNode =
    editor.nodes.find((n) => n.id === debugNodeId) ?? (debugNodeId ? undefined : editor.selected);
  const testData = (nodeId: string) =>
    upstreamTestData(nodeId, editor.workflowNodes, editor.workflowEdges, savedOutputs);
  const openDebug = (nodeId: string) => {
    editor.select(nodeId);
    editor.setTab('debug');
    setDebugNodeId(nodeId);
    setDebug(EMPTY_DEBUG);
    const data = testData(nodeId);
    setDebugText(JSON.stringify(Object.keys(data).length > 0 ? data : { input: '' }, null, 2));
  };
  const runDebug = () => {
    if (!debugNode || debugRun.running) return;
    const needsModel = ['llm', 'react-agent'].includes(debugNode.data.node.type);
    if (needsModel && configs.length === 0) {
      setDebug({ ...EMPTY_DEBUG, error: '该节点需要模型，请先添加模型配置。' });
      return;
    }
    setDebug(EMPTY_DEBUG);
    debugRun.start(
      callHost('workflows.debugNode', {
        graph: editor.graph(),
        nodeId: debugNode.id,
        input: debugInput(debugText),
        upstreamOutputs: testData(debugNode.id),
        modelId: modelId || configs[0]?.id || null,
      }),
    );
  };
  // Selects the node, shows its configuration and brings it into view.
  const showNode = (nodeId: string) => {
    editor.select(nodeId);
    void flow.fitView({ nodes: [{ id: nodeId }], padding: 1.2, duration: 300 });
  };
  const addAtCentre = (type: string) =>
    editor.addNode(
      type,
      flow.screenToFlowPosition({ x: window.innerWidth / 2, y: window.innerHeight / 2 }),
    );
  const selected = editor.selected;

  return (
    <KindsContext.Provider value={kinds}>
      <RunStatesContext.Provider value={editor.runStates}>
        <section className="wf-editor" data-testid="workflow-editor">
          <EditorToolbar editor={editor} running={trial.running} onRun={run} onStop={stop} />
          <div className="wf-columns">
            <NodePalette catalog={catalog} onAdd={addAtCentre} />
            <Canvas editor={editor} kinds={kinds} />
            <aside className="wf-side">
              <nav className="wf-tabs">
                {TABS.map(([tab, label]) => (
                  <button
                    key={tab}
                    type="button"
                    className={editor.tab === tab ? 'is-active' : ''}
                    onClick={() => editor.setTab(tab)}
                  >
                    {label}
                    {tab === 'run' && problems.length > 0 ? ` ${problems.length}` : ''}
                  </button>
                ))}
              </nav>
              <div className="wf-side-body">
                {editor.tab === 'node' ? (
                  <NodeConfigPanel
                    node={selected}
                    kind={selected ? kinds.get(selected.data.node.type) : undefined}
                    toolNames={editor.toolNames}
                    upstream={
                      selected
                        ? upstreamVariables(selected.id, editor.workflowNodes, editor.workflowEdges)
                        : []
                    }
                    models={configs}
                    onPatch={(config, label) =>
                      selected && editor.patchNode(selected.id, config, label)
                    }
                    onDebug={() => selected && openDebug(selected.id)}
                    hasSavedOutput={selected ? savedOutputs.has(selected.id) : false}
                    onDuplicate={() => selected && editor.duplicateNode(selected.id)}
                    onDelete={() => selected && editor.deleteNode(selected.id)}
                  />
                ) : null}
                {editor.tab === 'debug' ? (
                  <NodeDebugPanel
                    node={debugNode}
                    models={configs}
                    modelId={modelId}
                    onModel={setModelId}
                    injected={debugNode ? Object.keys(testData(debugNode.id)) : []}
                    input={debugText}
                    onInput={setDebugText}
                    state={debug}
                    running={debugRun.running}
                    saved={debugNode ? savedOutputs.has(debugNode.id) : false}
                    onRun={runDebug}
                    onStop={debugRun.cancel}
                    onSave={() => {
                      if (!debugNode || !debug.result) return;
                      const output = debug.result.output;
                      setSavedOutputs((now) => new Map(now).set(debugNode.id, output));
                    }}
                  />
                ) : null}
                {editor.tab === 'run' ? (
                  <TrialRunPanel
                    problems={problems}
                    nodeCount={editor.nodes.length}
                    labelOf={(id) => editor.nodes.find((n) => n.id === id)?.data.node.label}
                    models={configs}
                    modelId={modelId}
                    onModel={setModelId}
                    inputs={inputs}
                    input={runInput}
                    onInput={setRunInput}
                    running={trial.running}
                    onRun={run}
                    onStop={stop}
                    records={trial.records}
                    error={trial.error}
                    output={trial.output}
                    onProblem={(message) => {
                      const node = editor.nodes.find((n) => message.startsWith(n.data.node.label));
                      if (node) showNode(node.id);
                    }}
                    onRecord={showNode}
                  />
                ) : null}
              </div>
            </aside>
          </div>
        </section>
      </RunStatesContext.Provider>
    </KindsContext.Provider>
  );
}

export function WorkflowEditor() {
  return (
    <ReactFlowProvider>
      <EditorBody />
    </ReactFlowProvider>
  );
}
