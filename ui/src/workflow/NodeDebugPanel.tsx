// The "调试" tab: runs one node with an input the user edits (the outputs saved from upstream
// nodes' debug runs injected), shows what it streamed, its output and its traces, and saves the
// output for the nodes downstream.

import { Bug, ChevronDown, ChevronRight, Database, Play, RefreshCw, Square } from 'lucide-react';
import { useState } from 'react';

import type { ModelConfig } from '../bridge/records';
import type { CanvasNode } from './canvasModel';
import { ModelChoice } from './ModelChoice';

export interface TraceEntry {
  id: string;
  type: string;
  title: string;
  data: unknown;
  timestamp: number;
}

export interface DebugResult {
  output: unknown;
  duration?: number;
}

export interface DebugState {
  streamed: string;
  error: string | null;
  result: DebugResult | null;
  traces: TraceEntry[];
}

export const EMPTY_DEBUG: DebugState = { streamed: '', error: null, result: null, traces: [] };

// A value as the panels show it: a text unchanged, anything else as indented JSON.
export function shown(value: unknown): string {
  return typeof value === 'string' ? value : (JSON.stringify(value, null, 2) ?? '');
}

// The debug input text as the node gets it: a JSON object as it is, another JSON value or a text
// that does not parse as the member "input".
export function debugInput(text: string): Record<string, unknown> {
  try {
    const value: unknown = JSON.parse(text);
    if (value && typeof value === 'object' && !Array.isArray(value))
      return value as Record<string, unknown>;
    return { input: value };
  } catch {
    return { input: text };
  }
}

function Trace({ entry }: { entry: TraceEntry }) {
  const [open, setOpen] = useState(false);
  return (
    <li className="wf-trace">
      <button type="button" onClick={() => setOpen(!open)}>
        {open ? <ChevronDown size={13} /> : <ChevronRight size={13} />} {entry.title}
        <span className="wf-trace-time">{new Date(entry.timestamp).toLocaleTimeString()}</span>
      </button>
      {open ? <pre>{shown(entry.data)}</pre> : null}
    </li>
  );
}

const MODEL_KINDS = new Set(['llm', 'react-agent']);

export function NodeDebugPanel({
  node,
  models,
  modelId,
  onModel,
  injected,
  input,
  onInput,
  state,
  running,
  saved,
  onRun,
  onStop,
  onSave,
}: {
  node: CanvasNode | undefined;
  models: readonly ModelConfig[];
  modelId: string;
  onModel: (id: string) => void;
  injected: readonly string[];
  input: string;
  onInput: (text: string) => void;
  state: DebugState;
  running: boolean;
  saved: boolean;
  onRun: () => void;
  onStop: () => void;
  onSave: () => void;
}) {
  if (!node) {
    return (
      <div className="wf-panel-empty">
        <p>选择节点后点击“调试此节点”</p>
      </div>
    );
  }
  const workflowNode = node.data.node;
  const needsModel = MODEL_KINDS.has(workflowNode.type);
  const configured =
    modelId !== '' ||
    (typeof workflowNode.config?.modelConfigId === 'string' && workflowNode.config.modelConfigId);
  let runButton;
  if (running)
    runButton = (
      <button type="button" className="wf-run-button is-stop" onClick={onStop}>
        <Square size={14} /> 停止调试
      </button>
    );
  else
    runButton = (
      <button
        type="button"
        className="wf-run-button"
        disabled={needsModel && !configured}
        onClick={onRun}
      >
        {state.result || state.error ? <RefreshCw size={14} /> : <Play size={14} />}{' '}
        {state.result || state.error ? '重新运行' : '运行节点'}
      </button>
    );
  return (
    <div className="wf-debug">
      <div className="wf-debug-header">
        <div>
          <strong>
            <Bug size={14} /> {workflowNode.label}
          </strong>
          <p>仅执行当前节点，不运行整条工作流。</p>
        </div>
        {saved ? <span className="wf-badge is-ready">已保存输出</span> : null}
      </div>
      {needsModel ? (
        <ModelChoice
          label="调试模型"
          emptyLabel="选择模型"
          models={models}
          value={modelId}
          onChange={onModel}
        />
      ) : null}
      {injected.length > 0 ? (
        <div className="wf-injected">
          <div>
            <Database size={14} /> 已自动注入上游测试数据
          </div>
          <div className="wf-injected-chips">
            {injected.map((name) => (
              <span key={name} className="wf-node-chip">
                {name}
              </span>
            ))}
          </div>
        </div>
      ) : null}
      <label className="wf-field">
        <span>节点输入变量（JSON）</span>
        <textarea rows={8} value={input} onChange={(event) => onInput(event.target.value)} />
      </label>
      {runButton}
      {state.streamed ? (
        <section className="wf-debug-section">
          <h4>流式输出</h4>
          <pre className="wf-scroll">{state.streamed}</pre>
        </section>
      ) : null}
      {state.error ? <div className="wf-error">{state.error}</div> : null}
      {state.result ? (
        <section className="wf-debug-section">
          <h4>节点输出 · {state.result.duration ?? 0}ms</h4>
          <button type="button" className="wf-save-output" onClick={onSave}>
            <Database size={14} /> {saved ? '更新下游数据' : '保存给下游'}
          </button>
          <pre className="wf-scroll">{shown(state.result.output)}</pre>
        </section>
      ) : null}
      {state.traces.length > 0 ? (
        <section className="wf-debug-section">
          <h4>调试详情</h4>
          <ul className="wf-traces">
            {state.traces.map((entry, i) => (
              <Trace key={entry.id || i} entry={entry} />
            ))}
          </ul>
        </section>
      ) : null}
    </div>
  );
}
