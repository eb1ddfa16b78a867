// The workflow mode's page: the toolbar, the node palette, the canvas and the side panel.

import {
  Background,
  BackgroundVariant,
  Controls,
  MiniMap,
  ReactFlow,
  ReactFlowProvider,
  useReactFlow,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { Plus } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type DragEvent } from 'react';

import { callHost, type NodeCatalog } from '../bridge/calls';
import { onHostEvent } from '../bridge/client';
import { failureReporter } from '../components/failures';
import { workflowNodes, type CanvasNode, type NodeRunState } from './canvasModel';
import { EditorToolbar } from './EditorToolbar';
import { NodeConfigPanel } from './NodeConfigPanel';
import { runInputValue, startInputs, TrialRunInput } from './TrialRunInput';
import { upstreamVariables } from './logic/upstream';
import { useStore } from '../bridge/StoresProvider';
import { NODE_DRAG_TYPE, NodePalette } from './NodePalette';
import { useKinds, useWorkflowEditor, type SideTab } from './useWorkflowEditor';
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

// A trial run: its id while it runs; each run event sets its node's run state. The events a
// call causes come before its answer, so those of a run whose id is not known yet are held.
function useTrialRun(setRunState: (nodeId: string, state: NodeRunState | undefined) => void) {
  const [runId, setRunId] = useState<string | null>(null);
  const [result, setResult] = useState<{ status: string; text: string } | null>(null);
  const setState = useRef(setRunState);
  useLayoutEffect(() => {
    setState.current = setRunState;
  });
  const active = useRef<string | null>(null);
  const held = useRef<Record<string, unknown>[]>([]);

  const handle = useCallback((data: Record<string, unknown>) => {
    const run = data.run as NodeRunState | undefined;
    if (run && typeof data.nodeId === 'string') setState.current(data.nodeId, run);
    if (data.type !== 'end') return;
    active.current = null;
    setRunId(null);
    setResult(
      data.status === 'success'
        ? { status: 'success', text: JSON.stringify(data.output, null, 2) ?? '' }
        : { status: String(data.status), text: String(data.error ?? '') },
    );
  }, []);

  useEffect(
    () =>
      onHostEvent((event) => {
        if (event.type !== 'engine' || event.engine !== 'workflow') return;
        const data = { ...(event.data as Record<string, unknown>), runId: event.run };
        if (active.current !== null && event.run === active.current) handle(data);
        else if (active.current === null) held.current.push(data);
      }),
    [handle],
  );

  const start = (answer: Promise<string>) => {
    active.current = null;
    held.current = [];
    setResult(null);
    answer.then((id) => {
      active.current = id;
      setRunId(id);
      const waiting = held.current.filter((data) => data.runId === id);
      held.current = [];
      waiting.forEach(handle);
    }, failureReporter('试运行失败'));
  };
  return { runId, result, start };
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
  // around after an auto layout.
  useEffect(() => {
    const timer = setTimeout(() => void flow.fitView({ maxZoom: 1 }), 0);
    return () => clearTimeout(timer);
  }, [editor.shown, flow]);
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
  const inputs = startInputs(workflowNodes(editor.nodes));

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
        modelId: null,
      }),
    );
  };
  const stop = () => {
    if (trial.runId) void callHost('workflows.cancel', { runId: trial.runId });
  };
  const addAtCentre = (type: string) =>
    editor.addNode(
      type,
      flow.screenToFlowPosition({ x: window.innerWidth / 2, y: window.innerHeight / 2 }),
    );
  const selected = editor.selected;

  return (
    <KindsContext.Provider value={kinds}>
      <section className="wf-editor" data-testid="workflow-editor">
        <EditorToolbar editor={editor} running={trial.runId !== null} onRun={run} onStop={stop} />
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
                      ? upstreamVariables(
                          selected.id,
                          workflowNodes(editor.nodes),
                          editor.workflowEdges,
                        )
                      : []
                  }
                  models={configs}
                  onPatch={(config, label) =>
                    selected && editor.patchNode(selected.id, config, label)
                  }
                  onDebug={() => editor.setTab('debug')}
                  onDuplicate={() => selected && editor.duplicateNode(selected.id)}
                  onDelete={() => selected && editor.deleteNode(selected.id)}
                />
              ) : null}
              {editor.tab === 'debug' ? (
                <div className="wf-panel-empty">
                  <p>选择节点后点击“调试此节点”</p>
                </div>
              ) : null}
              {editor.tab === 'run' ? (
                <div className="wf-run">
                  <TrialRunInput inputs={inputs} text={runInput} onText={setRunInput} />
                  {problems.length > 0 ? (
                    <ul className="wf-problems">
                      {problems.map((problem, i) => (
                        <li key={i}>{problem}</li>
                      ))}
                    </ul>
                  ) : (
                    <p className="wf-valid">工作流校验通过</p>
                  )}
                  {trial.result ? (
                    <pre className={`wf-run-result is-${trial.result.status}`}>
                      {trial.result.text}
                    </pre>
                  ) : null}
                </div>
              ) : null}
            </div>
          </aside>
        </div>
      </section>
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
