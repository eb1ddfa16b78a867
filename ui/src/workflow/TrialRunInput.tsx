// The trial run's input: one control per input of the start node, or a free text.

import type { WorkflowNode } from '../bridge/calls';
import { currentInputObject, withInputMember, type StartInput } from './logic/runInput';

export interface StartVariable extends StartInput {
  description: string;
  required: boolean;
  default: unknown;
}

// The inputs of the canvas's first start node.
export function startInputs(nodes: readonly WorkflowNode[]): StartVariable[] {
  const start = nodes.find((node) => node.type === 'start');
  const inputs = start?.config?.inputs;
  if (!Array.isArray(inputs)) return [];
  return inputs
    .filter((v): v is Record<string, unknown> => typeof v === 'object' && v !== null)
    .map((v) => ({
      name: typeof v.name === 'string' ? v.name : '',
      type: typeof v.type === 'string' ? v.type : 'string',
      description: typeof v.description === 'string' ? v.description : '',
      required: v.required === true,
      default: v.default,
    }));
}

// What a run is given: the input object when the start node has inputs, else the text.
export function runInputValue(text: string, inputs: readonly StartVariable[]): unknown {
  return inputs.length > 0 ? currentInputObject(text, inputs) : text;
}

export function TrialRunInput({
  inputs,
  text,
  onText,
}: {
  inputs: readonly StartVariable[];
  text: string;
  onText: (text: string) => void;
}) {
  if (inputs.length === 0) {
    return (
      <label className="wf-field">
        <span>工作流输入（文本或 JSON）</span>
        <textarea rows={5} value={text} onChange={(event) => onText(event.target.value)} />
      </label>
    );
  }
  const current = currentInputObject(text, inputs);
  const set = (name: string, value: unknown) => onText(withInputMember(text, inputs, name, value));
  return (
    <section className="wf-run-inputs">
      <h3>工作流输入</h3>
      {inputs.map((input) => {
        const label = `${input.name}${input.required ? ' *' : ''}`;
        const value = input.name in current ? current[input.name] : input.default;
        if (input.type === 'boolean')
          return (
            <label key={input.name} className="wf-field wf-field-check">
              <span>{label}</span>
              <span>
                <input
                  type="checkbox"
                  checked={value === true}
                  onChange={(event) => set(input.name, event.target.checked)}
                />{' '}
                {input.description || input.name}
              </span>
            </label>
          );
        const numeric = input.type === 'number' || input.type === 'integer';
        return (
          <label key={input.name} className="wf-field">
            <span>{label}</span>
            <input
              type={numeric ? 'number' : 'text'}
              placeholder={numeric ? undefined : input.description}
              value={value === undefined || value === null ? '' : String(value)}
              onChange={(event) =>
                set(input.name, numeric ? Number(event.target.value) : event.target.value)
              }
            />
          </label>
        );
      })}
      <details>
        <summary>查看原始 JSON</summary>
        <textarea rows={5} value={text} onChange={(event) => onText(event.target.value)} />
      </details>
    </section>
  );
}
