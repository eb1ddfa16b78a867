// The "节点" tab: the selected node's kind, its name, its configuration and its buttons.

import { Bug, Copy, Trash2 } from 'lucide-react';
import { useState } from 'react';

import type { NodeCatalog } from '../bridge/calls';
import type { ModelConfig } from '../bridge/records';
import type { UpstreamVariable } from './logic/upstream';
import { ModelNodeForm, StartVariables } from './ModelNodeForm';
import type { CanvasNode } from './canvasModel';

type Kind = NodeCatalog['kinds'][number];

// The configuration as JSON: an edit applies when the whole text parses as an object, merged
// over the config (members can be added or changed, not removed); an invalid text is kept
// only while it is being typed.
function ConfigJson({
  config,
  onPatch,
}: {
  config: Record<string, unknown>;
  onPatch: (patch: Record<string, unknown>) => void;
}) {
  const shown = JSON.stringify(config, null, 2);
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <label className="wf-field">
      <span>节点配置 JSON</span>
      <textarea
        rows={9}
        spellCheck={false}
        value={draft ?? shown}
        onChange={(event) => {
          const text = event.target.value;
          try {
            const parsed: unknown = JSON.parse(text);
            if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
              setDraft(null);
              onPatch(parsed as Record<string, unknown>);
              return;
            }
          } catch {
            // Not JSON yet.
          }
          setDraft(text);
        }}
        onBlur={() => setDraft(null)}
      />
    </label>
  );
}

// One field of a kind's form: a single-line field, a text area of some rows, or a choice.
type FormField =
  | { key: string; label: string; kind: 'field'; placeholder?: string }
  | { key: string; label: string; kind: 'area'; rows: number }
  | { key: string; label: string; kind: 'choice'; options: [string, string][] };

const field = (key: string, label: string, placeholder?: string): FormField => ({
  key,
  label,
  kind: 'field',
  placeholder,
});
const area = (key: string, label: string, rows: number): FormField => ({
  key,
  label,
  kind: 'area',
  rows,
});

// The kinds whose configuration is a few plain fields.
const FORMS: Record<string, FormField[]> = {
  condition: [
    field('expression', '左值'),
    {
      key: 'operator',
      label: '运算符',
      kind: 'choice',
      options: [
        ['not_empty', '不为空'],
        ['equals', '等于'],
        ['contains', '包含'],
        ['greater_than', '大于'],
      ],
    },
    field('value', '右值'),
  ],
  'http-request': [
    {
      key: 'method',
      label: '方法',
      kind: 'choice',
      options: ['GET', 'POST', 'PUT', 'DELETE', 'PATCH'].map((m) => [m, m]),
    },
    field('url', 'URL'),
    area('headers', '请求头 JSON', 4),
    area('body', '请求体', 5),
  ],
  variable: [field('variable', '变量名'), field('value', '变量值')],
  'variable-merge': [
    field('variables', '变量列表', 'input,result'),
    field('outputVariable', '输出变量'),
  ],
  'text-editor': [area('template', '文本模板', 6)],
  output: [area('value', '输出值', 6)],
  end: [area('value', '输出值', 6)],
};

// The kinds whose form covers their whole configuration (start nodes show the JSON area too).
const NO_JSON = new Set([...Object.keys(FORMS), 'plugin', 'llm', 'react-agent']);

function FormFieldView({
  spec,
  config,
  onPatch,
}: {
  spec: FormField;
  config: Record<string, unknown>;
  onPatch: (patch: Record<string, unknown>) => void;
}) {
  const value = typeof config[spec.key] === 'string' ? (config[spec.key] as string) : '';
  const set = (text: string) => onPatch({ [spec.key]: text });
  let control;
  if (spec.kind === 'choice')
    control = (
      <select value={value} onChange={(event) => set(event.target.value)}>
        {spec.options.map(([option, label]) => (
          <option key={option} value={option}>
            {label}
          </option>
        ))}
      </select>
    );
  else if (spec.kind === 'area')
    control = (
      <textarea rows={spec.rows} value={value} onChange={(event) => set(event.target.value)} />
    );
  else
    control = (
      <input
        value={value}
        placeholder={spec.placeholder}
        onChange={(event) => set(event.target.value)}
      />
    );
  return (
    <label className="wf-field">
      <span>{spec.label}</span>
      {control}
    </label>
  );
}

export function NodeConfigPanel({
  node,
  kind,
  toolNames,
  upstream,
  models,
  onPatch,
  onDebug,
  onDuplicate,
  onDelete,
  hasSavedOutput = false,
}: {
  node: CanvasNode | undefined;
  kind: Kind | undefined;
  toolNames: readonly string[];
  upstream: readonly UpstreamVariable[];
  models: readonly ModelConfig[];
  onPatch: (config: Record<string, unknown>, label?: string) => void;
  onDebug: () => void;
  onDuplicate: () => void;
  onDelete: () => void;
  hasSavedOutput?: boolean;
}) {
  if (!node) {
    return (
      <div className="wf-panel-empty">
        <p>选择画布中的节点</p>
        <p>查看并编辑参数</p>
      </div>
    );
  }
  const { node: workflowNode } = node.data;
  return (
    <div className="wf-config" key={node.id}>
      <div className="wf-config-kind" style={{ borderLeftColor: kind?.color }}>
        <div>
          <strong>{kind?.title ?? workflowNode.type}</strong>
          <span>{kind?.description ?? ''}</span>
        </div>
        <span className={`wf-badge ${kind?.executable ? 'is-ready' : 'is-pending'}`}>
          {kind?.executable ? '可执行' : '待接入'}
        </span>
      </div>
      <label className="wf-field">
        <span>节点名称</span>
        <input value={workflowNode.label} onChange={(event) => onPatch({}, event.target.value)} />
      </label>
      {workflowNode.type === 'start' ? (
        <StartVariables config={workflowNode.config ?? {}} onPatch={(patch) => onPatch(patch)} />
      ) : null}
      {workflowNode.type === 'llm' || workflowNode.type === 'react-agent' ? (
        <ModelNodeForm
          type={workflowNode.type}
          config={workflowNode.config ?? {}}
          onPatch={(patch) => onPatch(patch)}
          upstream={upstream}
          models={models}
          toolNames={toolNames}
        />
      ) : null}
      {(FORMS[workflowNode.type] ?? []).map((spec) => (
        <FormFieldView
          key={spec.key}
          spec={spec}
          config={workflowNode.config ?? {}}
          onPatch={(patch) => onPatch(patch)}
        />
      ))}
      {workflowNode.type === 'plugin' ? (
        <>
          <label className="wf-field">
            <span>工具</span>
            <select
              value={
                typeof workflowNode.config?.toolName === 'string'
                  ? workflowNode.config.toolName
                  : ''
              }
              onChange={(event) => onPatch({ toolName: event.target.value })}
            >
              <option value="">选择工具</option>
              {toolNames.map((name) => (
                <option key={name} value={name}>
                  {name}
                </option>
              ))}
            </select>
          </label>
          <FormFieldView
            spec={area('arguments', '参数 JSON', 5)}
            config={workflowNode.config ?? {}}
            onPatch={(patch) => onPatch(patch)}
          />
        </>
      ) : null}
      {NO_JSON.has(workflowNode.type) ? null : (
        <ConfigJson config={workflowNode.config ?? {}} onPatch={(patch) => onPatch(patch)} />
      )}
      <div className="wf-config-buttons">
        <button type="button" onClick={onDebug}>
          <Bug size={14} /> 调试此节点
          {hasSavedOutput ? ' · 已有测试输出' : ''}
        </button>
        <button type="button" onClick={onDuplicate}>
          <Copy size={14} /> 复制
        </button>
        <button type="button" className="is-danger" onClick={onDelete}>
          <Trash2 size={14} /> 删除
        </button>
      </div>
    </div>
  );
}
