// How a node is drawn on the canvas: its kind's colour bar and badge, label and description,
// run status, inputs, a status line and its ports.

import { Handle, Position, type NodeProps } from '@xyflow/react';
import { AlertCircle, CheckCircle2, Loader2 } from 'lucide-react';
import { createContext, memo, useContext } from 'react';

import type { NodeCatalog } from '../bridge/calls';
import type { CanvasNode } from './canvasModel';
import { useNodeRunState } from './runStates';

type Kind = NodeCatalog['kinds'][number];

// The catalog's kinds by type, for the nodes to draw themselves.
export const KindsContext = createContext<ReadonlyMap<string, Kind>>(new Map());

const NO_INPUT = new Set(['start', 'comment']);
const NO_OUTPUT = new Set(['end', 'output', 'comment']);
const BRANCHING = new Set(['condition', 'intent']);
const FALLBACK_COLOR = '#64748b';

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function records(value: unknown): Record<string, unknown>[] {
  return Array.isArray(value)
    ? value.filter((v): v is Record<string, unknown> => typeof v === 'object' && v !== null)
    : [];
}

// The chips of the "输入" row: a start node's input names, a model node's binding sources.
function inputChips(type: string, config: Record<string, unknown>): string[] {
  if (type === 'start') return records(config.inputs).map((input) => text(input.name));
  if (type === 'llm' || type === 'react-agent')
    return records(config.inputBindings).map((binding) => text(binding.source));
  return [];
}

// The node's status line while it has no run state.
function idleLine(type: string, config: Record<string, unknown>): string {
  if (type === 'llm' || type === 'react-agent')
    return text(config.userPrompt) || text(config.prompt) || '配置用户提示词';
  if (type === 'http-request')
    return `${text(config.method) || 'GET'} ${text(config.url) || 'URL'}`;
  if (type === 'plugin') return text(config.toolName) || '选择工具';
  return '点击节点配置参数';
}

export const WorkflowNodeView = memo(function WorkflowNodeView({
  id,
  data,
  selected,
}: NodeProps<CanvasNode>) {
  const kinds = useContext(KindsContext);
  const run = useNodeRunState(id);
  const { node } = data;
  const kind = kinds.get(node.type);
  const color = kind?.color ?? FALLBACK_COLOR;
  const config = node.config ?? {};
  const chips = inputChips(node.type, config);

  let status = null;
  if (run?.status === 'running') status = <Loader2 className="wf-node-spin" size={15} />;
  else if (run?.status === 'success') status = <CheckCircle2 color="#22c55e" size={15} />;
  else if (run?.status === 'error') status = <AlertCircle color="#ef4444" size={15} />;
  else if (kind && !kind.executable)
    status = (
      <span title="尚未接入执行器">
        <AlertCircle color="#f59e0b" size={15} />
      </span>
    );

  let line = idleLine(node.type, config);
  if (run?.status === 'running') line = '正在执行...';
  else if (run?.status === 'error') line = run.error ?? '';
  else if (run?.status === 'success') line = `完成 · ${run.duration ?? 0}ms`;

  return (
    <div className={`wf-node${selected ? ' is-selected' : ''}`}>
      <div className="wf-node-bar" style={{ background: color }} />
      <div className="wf-node-header">
        <span className="wf-node-badge" style={{ background: color }}>
          {(kind?.title ?? node.type).slice(0, 2)}
        </span>
        <div className="wf-node-titles">
          <div className="wf-node-label">{node.label}</div>
          <div className="wf-node-description">{kind?.description ?? ''}</div>
        </div>
        <span className="wf-node-status">{status}</span>
      </div>
      {chips.length > 0 ? (
        <div className="wf-node-inputs">
          <span className="wf-node-inputs-title">输入</span>
          {chips.map((name, i) => (
            <span key={i} className="wf-node-chip">
              A= {name}
            </span>
          ))}
        </div>
      ) : null}
      <div className={`wf-node-line${run?.status === 'error' ? ' is-error' : ''}`}>{line}</div>
      {NO_INPUT.has(node.type) ? null : (
        <Handle type="target" position={Position.Left} style={{ background: color }} />
      )}
      {NO_OUTPUT.has(node.type) ? null : (
        <Handle
          id="default"
          type="source"
          position={Position.Right}
          style={{ background: color }}
        />
      )}
      {BRANCHING.has(node.type) ? (
        <>
          <Handle
            id="true"
            type="source"
            position={Position.Right}
            style={{ top: '55%', background: '#22c55e' }}
          />
          <Handle
            id="false"
            type="source"
            position={Position.Right}
            style={{ top: '82%', background: '#ef4444' }}
          />
        </>
      ) : null}
    </div>
  );
});
