// The "运行" tab: whether the workflow can run, the run's model and input, its trace of nodes and
// its output.

import { AlertTriangle, CheckCircle2, Play, Square } from 'lucide-react';

import type { ModelConfig } from '../bridge/records';
import { ModelChoice } from './ModelChoice';
import { shown } from './NodeDebugPanel';
import { TrialRunInput, type StartVariable } from './TrialRunInput';

// One node of the run, as its events told it.
export interface RunRecord {
  nodeId: string;
  status: 'running' | 'success' | 'error';
  duration?: number;
  error?: string;
}

export function TrialRunPanel({
  problems,
  nodeCount,
  labelOf,
  models,
  modelId,
  onModel,
  inputs,
  input,
  onInput,
  running,
  onRun,
  onStop,
  records,
  error,
  output,
  onProblem,
  onRecord,
}: {
  problems: readonly string[];
  nodeCount: number;
  labelOf: (nodeId: string) => string | undefined;
  models: readonly ModelConfig[];
  modelId: string;
  onModel: (id: string) => void;
  inputs: readonly StartVariable[];
  input: string;
  onInput: (text: string) => void;
  running: boolean;
  onRun: () => void;
  onStop: () => void;
  records: readonly RunRecord[];
  error: string | null;
  output: unknown;
  onProblem: (message: string) => void;
  onRecord: (nodeId: string) => void;
}) {
  return (
    <div className="wf-run">
      {problems.length > 0 ? (
        <div className="wf-status is-warning">
          <AlertTriangle size={16} />
          <div>
            <strong>发现 {problems.length} 个问题</strong>
            <p>修复以下问题后才能运行。</p>
          </div>
        </div>
      ) : (
        <div className="wf-status is-ok">
          <CheckCircle2 size={16} />
          <div>
            <strong>工作流校验通过</strong>
            <p>{nodeCount} 个节点可按连线顺序执行。</p>
          </div>
        </div>
      )}
      {problems.map((problem, i) => (
        <button key={i} type="button" className="wf-problem" onClick={() => onProblem(problem)}>
          {problem}
        </button>
      ))}
      <ModelChoice
        label="运行模型"
        emptyLabel="选择模型"
        models={models}
        value={modelId}
        onChange={onModel}
      />
      <TrialRunInput inputs={inputs} text={input} onText={onInput} />
      {running ? (
        <button type="button" className="wf-run-button is-stop" onClick={onStop}>
          <Square size={14} /> 停止运行
        </button>
      ) : (
        <button
          type="button"
          className="wf-run-button"
          disabled={problems.length > 0}
          onClick={onRun}
        >
          <Play size={14} /> 开始试运行
        </button>
      )}
      {records.length > 0 || running ? (
        <section className="wf-debug-section">
          <h4>执行轨迹</h4>
          {records.map((record) => (
            <button
              key={record.nodeId}
              type="button"
              className="wf-record"
              onClick={() => onRecord(record.nodeId)}
            >
              <span className={`wf-dot is-${record.status}`} />
              <span>{labelOf(record.nodeId) ?? record.nodeId}</span>
              {record.duration !== undefined ? (
                <span className="wf-record-time">{record.duration}ms</span>
              ) : null}
              {record.status === 'error' && record.error ? (
                <span className="wf-record-error">{record.error}</span>
              ) : null}
            </button>
          ))}
        </section>
      ) : null}
      {error ? <div className="wf-error">{error}</div> : null}
      {output !== undefined ? (
        <section className="wf-debug-section">
          <h4>最终输出</h4>
          <pre className="wf-scroll wf-run-result">{shown(output)}</pre>
        </section>
      ) : null}
      <footer className="wf-run-footer">
        <strong>执行器范围</strong>
        <p>
          可真实执行开始、结束、大模型、ReAct、条件、变量、变量聚合、文本、插件、HTTP
          与记忆节点。遇到尚未接入的节点会明确失败并停在对应节点。
        </p>
      </footer>
    </div>
  );
}
