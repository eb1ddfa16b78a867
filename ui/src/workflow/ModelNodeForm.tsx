// The forms of the nodes whose configuration is more than a few fields: the start node's input
// variables, and the model nodes' bindings, model, numbers, prompts, tools and output.

import { Plus, Trash2 } from 'lucide-react';

import type { ModelConfig } from '../bridge/records';
import type { UpstreamVariable } from './logic/upstream';
import { ModelChoice } from './ModelChoice';
import { VARIABLE_TYPES, variableName } from './logic/upstream';

type Config = Record<string, unknown>;
type Patch = (patch: Config) => void;

const TYPE_LABELS: Record<string, string> = {
  string: '文本',
  number: '数字',
  integer: '整数',
  boolean: '布尔',
  object: '对象',
  array: '数组',
};

function list(value: unknown): Config[] {
  return Array.isArray(value)
    ? value.filter((v): v is Config => typeof v === 'object' && v !== null)
    : [];
}
function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function TypeChoice({ value, onChange }: { value: string; onChange: (type: string) => void }) {
  return (
    <select value={value} onChange={(event) => onChange(event.target.value)}>
      {VARIABLE_TYPES.map((type) => (
        <option key={type} value={type}>
          {TYPE_LABELS[type]}
        </option>
      ))}
    </select>
  );
}

function DeleteButton({ onClick }: { onClick: () => void }) {
  return (
    <button type="button" className="wf-icon-button is-danger" aria-label="删除" onClick={onClick}>
      <Trash2 size={14} />
    </button>
  );
}

function SectionHeader({
  title,
  add,
  tooltip,
}: {
  title: string;
  add: () => void;
  tooltip?: string;
}) {
  return (
    <div className="wf-section-header">
      <span>{title}</span>
      <button
        type="button"
        className="wf-icon-button"
        title={tooltip}
        aria-label={tooltip ?? `添加${title}`}
        onClick={add}
      >
        <Plus size={14} />
      </button>
    </div>
  );
}

// Replaces the element at `index` of the list under `key` by `element` laid over it.
function editAt(config: Config, key: string, index: number, element: Config): Config {
  const items = list(config[key]);
  return { [key]: items.map((item, i) => (i === index ? { ...item, ...element } : item)) };
}
function removeAt(config: Config, key: string, index: number): Config {
  return { [key]: list(config[key]).filter((_, i) => i !== index) };
}

export function StartVariables({ config, onPatch }: { config: Config; onPatch: Patch }) {
  const inputs = list(config.inputs);
  const add = () =>
    onPatch({
      inputs: [
        ...inputs,
        {
          id: crypto.randomUUID(),
          name: `variable_${inputs.length + 1}`,
          type: 'string',
          description: '',
          required: true,
          default: '',
        },
      ],
    });
  return (
    <section className="wf-section">
      <SectionHeader title="输入变量" add={add} tooltip="添加变量" />
      {inputs.map((input, i) => (
        <div key={text(input.id) || i} className="wf-box">
          <div className="wf-row">
            <input
              placeholder="变量名"
              value={text(input.name)}
              onChange={(event) =>
                onPatch(editAt(config, 'inputs', i, { name: variableName(event.target.value) }))
              }
            />
            <TypeChoice
              value={text(input.type) || 'string'}
              onChange={(type) => onPatch(editAt(config, 'inputs', i, { type }))}
            />
            <DeleteButton onClick={() => onPatch(removeAt(config, 'inputs', i))} />
          </div>
          <input
            placeholder="变量描述"
            value={text(input.description)}
            onChange={(event) =>
              onPatch(editAt(config, 'inputs', i, { description: event.target.value }))
            }
          />
          <div className="wf-row">
            <input
              placeholder="默认值"
              value={
                input.default === undefined || input.default === null ? '' : String(input.default)
              }
              onChange={(event) =>
                onPatch(editAt(config, 'inputs', i, { default: event.target.value }))
              }
            />
            <label className="wf-check">
              <input
                type="checkbox"
                checked={input.required === true}
                onChange={(event) =>
                  onPatch(editAt(config, 'inputs', i, { required: event.target.checked }))
                }
              />
              必填
            </label>
          </div>
        </div>
      ))}
    </section>
  );
}

function NumberField({
  label,
  value,
  fallback,
  min,
  max,
  step,
  empty,
  onChange,
}: {
  label: string;
  value: unknown;
  fallback: number;
  min?: number;
  max?: number;
  step?: number;
  empty: number;
  onChange: (value: number) => void;
}) {
  return (
    <label className="wf-field">
      <span>{label}</span>
      <input
        type="number"
        min={min}
        max={max}
        step={step}
        value={typeof value === 'number' ? value : fallback}
        onChange={(event) =>
          onChange(event.target.value === '' ? empty : Number(event.target.value))
        }
      />
    </label>
  );
}

// A prompt text area with a button per binding that appends its placeholder.
function PromptEditor({
  label,
  value,
  placeholder,
  bindings,
  onChange,
}: {
  label: string;
  value: string;
  placeholder: string;
  bindings: string[];
  onChange: (text: string) => void;
}) {
  return (
    <div className="wf-field">
      <span>{label}</span>
      <textarea
        rows={7}
        placeholder={placeholder}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
      <div className="wf-placeholders">
        {bindings.map((name) => (
          <button
            key={name}
            type="button"
            onClick={() => onChange(`${value}${value ? ' ' : ''}{{${name}}}`)}
          >
            + {name}
          </button>
        ))}
      </div>
    </div>
  );
}

export function ModelNodeForm({
  type,
  config,
  onPatch,
  upstream,
  models,
  toolNames,
}: {
  type: 'llm' | 'react-agent';
  config: Config;
  onPatch: Patch;
  upstream: readonly UpstreamVariable[];
  models: readonly ModelConfig[];
  toolNames: readonly string[];
}) {
  const bindings = list(config.inputBindings);
  const bindingNames = bindings.map((b) => text(b.name)).filter((name) => name !== '');
  const addBinding = () =>
    onPatch({
      inputBindings: [
        ...bindings,
        {
          id: crypto.randomUUID(),
          name: `input_${bindings.length + 1}`,
          source: upstream[0]?.name ?? '',
        },
      ],
    });
  const tools = Array.isArray(config.toolNames) ? (config.toolNames as unknown[]).map(text) : [];
  const fields = list(config.outputSchema);
  return (
    <>
      <section className="wf-section">
        <SectionHeader title="输入变量" add={addBinding} />
        {upstream.length === 0 ? <p className="wf-hint">请先连接包含输出变量的上游节点。</p> : null}
        {bindings.map((binding, i) => (
          <div key={text(binding.id) || i} className="wf-row">
            <input
              placeholder="参数名"
              value={text(binding.name)}
              onChange={(event) =>
                onPatch(editAt(config, 'inputBindings', i, { name: event.target.value }))
              }
            />
            <select
              value={text(binding.source)}
              onChange={(event) =>
                onPatch(editAt(config, 'inputBindings', i, { source: event.target.value }))
              }
            >
              <option value="">选择上游变量</option>
              {upstream.map((variable, k) => (
                <option key={k} value={variable.name}>
                  {variable.name} · {variable.nodeLabel}
                </option>
              ))}
            </select>
            <DeleteButton onClick={() => onPatch(removeAt(config, 'inputBindings', i))} />
          </div>
        ))}
      </section>
      <ModelChoice
        label="模型"
        emptyLabel="使用试运行选择的模型"
        models={models}
        value={text(config.modelConfigId)}
        onChange={(modelConfigId) => onPatch({ modelConfigId })}
      />
      <div className="wf-row wf-numbers">
        <NumberField
          label="Temperature"
          value={config.temperature}
          fallback={0.7}
          min={0}
          max={2}
          step={0.1}
          empty={0}
          onChange={(temperature) => onPatch({ temperature })}
        />
        <NumberField
          label="Top P"
          value={config.topP}
          fallback={0.9}
          min={0}
          max={1}
          step={0.1}
          empty={0}
          onChange={(topP) => onPatch({ topP })}
        />
        <NumberField
          label="Max Tokens"
          value={config.maxTokens}
          fallback={2048}
          min={1}
          empty={0}
          onChange={(maxTokens) => onPatch({ maxTokens })}
        />
      </div>
      <PromptEditor
        label="系统提示词"
        value={text(config.systemPrompt)}
        placeholder="定义模型角色、规则和约束"
        bindings={bindingNames}
        onChange={(systemPrompt) => onPatch({ systemPrompt })}
      />
      {type === 'llm' ? (
        <PromptEditor
          label="用户提示词"
          value={text(config.userPrompt) || text(config.prompt) || '{{input}}'}
          placeholder="描述本次任务，使用 {{city}} 引用输入变量"
          bindings={bindingNames}
          onChange={(userPrompt) => onPatch({ userPrompt })}
        />
      ) : null}
      {type === 'react-agent' ? (
        <>
          <NumberField
            label="最大迭代次数"
            value={config.maxIterations}
            fallback={5}
            min={1}
            max={20}
            empty={1}
            onChange={(value) => onPatch({ maxIterations: value === 0 ? 1 : value })}
          />
          <section className="wf-section">
            <div className="wf-section-header">
              <span>技能 / 工具</span>
            </div>
            {toolNames.length === 0 ? (
              <p className="wf-hint">请先在智能体开发中配置工具。</p>
            ) : null}
            {toolNames.map((name) => (
              <label key={name} className="wf-check">
                <input
                  type="checkbox"
                  checked={tools.includes(name)}
                  onChange={() =>
                    onPatch({
                      toolNames: tools.includes(name)
                        ? tools.filter((t) => t !== name)
                        : [...tools, name],
                    })
                  }
                />
                {name}
              </label>
            ))}
          </section>
        </>
      ) : null}
      {type === 'llm' ? (
        <label className="wf-field">
          <span>输出格式</span>
          <select
            value={text(config.outputFormat) || 'text'}
            onChange={(event) => onPatch({ outputFormat: event.target.value })}
          >
            <option value="text">文本</option>
            <option value="markdown">Markdown</option>
            <option value="json">JSON</option>
          </select>
        </label>
      ) : null}
      {type === 'llm' && config.outputFormat === 'json' ? (
        <section className="wf-section">
          <SectionHeader
            title="JSON 输出字段"
            add={() =>
              onPatch({
                outputSchema: [
                  ...fields,
                  {
                    id: crypto.randomUUID(),
                    name: `field_${fields.length + 1}`,
                    type: 'string',
                    description: '',
                    required: true,
                  },
                ],
              })
            }
          />
          {fields.map((field, i) => (
            <div key={text(field.id) || i} className="wf-box">
              <div className="wf-row">
                <input
                  value={text(field.name)}
                  onChange={(event) =>
                    onPatch(editAt(config, 'outputSchema', i, { name: event.target.value }))
                  }
                />
                <TypeChoice
                  value={text(field.type) || 'string'}
                  onChange={(fieldType) =>
                    onPatch(editAt(config, 'outputSchema', i, { type: fieldType }))
                  }
                />
                <DeleteButton onClick={() => onPatch(removeAt(config, 'outputSchema', i))} />
              </div>
              <input
                placeholder="字段描述"
                value={text(field.description)}
                onChange={(event) =>
                  onPatch(editAt(config, 'outputSchema', i, { description: event.target.value }))
                }
              />
            </div>
          ))}
        </section>
      ) : null}
      <label className="wf-field">
        <span>输出变量</span>
        <input
          value={text(config.outputVariable) || 'output'}
          onChange={(event) => onPatch({ outputVariable: event.target.value })}
        />
      </label>
    </>
  );
}
