import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import catalogText from '../../../tests/shared_cases/node_catalog.json?raw';
import type { NodeCatalog, WorkflowNode } from '../bridge/calls';
import { toCanvasNode } from './canvasModel';
import { NodeConfigPanel } from './NodeConfigPanel';

afterEach(cleanup);

const catalog = JSON.parse(catalogText) as NodeCatalog;

function panel(
  node: WorkflowNode,
  upstream: { name: string; type: string; nodeLabel: string }[] = [],
) {
  const onPatch = vi.fn();
  render(
    <NodeConfigPanel
      node={toCanvasNode(node)}
      kind={catalog.kinds.find((k) => k.type === node.type)}
      toolNames={[]}
      upstream={upstream}
      models={[]}
      onPatch={onPatch}
      onDebug={() => {}}
      onDuplicate={() => {}}
      onDelete={() => {}}
    />,
  );
  return onPatch;
}

const node = (type: string, config: Record<string, unknown>): WorkflowNode => ({
  id: 'n',
  type,
  label: type,
  x: 0,
  y: 0,
  config,
});

describe('NodeConfigPanel', () => {
  it('with nothing upstream, adds a binding without a source and says what is missing', () => {
    const onPatch = panel(node('llm', { inputBindings: [] }));
    expect(screen.getByText('请先连接包含输出变量的上游节点。')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '添加输入变量' }));
    const [patch] = onPatch.mock.calls[0]! as [
      { inputBindings: { name: string; source: string }[] },
    ];
    expect(patch.inputBindings.map(({ name, source }) => ({ name, source }))).toEqual([
      { name: 'input_1', source: '' },
    ]);
  });

  it('offers each upstream variable as "{name} · {label}"', () => {
    panel(node('llm', { inputBindings: [{ name: 'input', source: 'output' }] }), [
      { name: 'output', type: 'unknown', nodeLabel: '大模型' },
      { name: 'output', type: 'unknown', nodeLabel: '智能体' },
    ]);
    const options = screen.getAllByRole('option').map((o) => o.textContent);
    expect(options).toContain('output · 大模型');
    expect(options).toContain('output · 智能体');
  });

  it('merges a whole JSON object into the config and ignores text that is not one', () => {
    const onPatch = panel(node('loop', { times: 2 }));
    const area = screen.getByLabelText('节点配置 JSON');
    fireEvent.change(area, { target: { value: '{"times": 3' } });
    fireEvent.change(area, { target: { value: '[1]' } });
    expect(onPatch).not.toHaveBeenCalled();
    fireEvent.change(area, { target: { value: '{"times": 3, "extra": true}' } });
    expect(onPatch).toHaveBeenCalledWith({ times: 3, extra: true });
  });

  it('stores a cleared iteration limit as 1 and a cleared token limit as 0', () => {
    const onPatch = panel(node('react-agent', {}));
    fireEvent.change(screen.getByLabelText('最大迭代次数'), { target: { value: '' } });
    fireEvent.change(screen.getByLabelText('Max Tokens'), { target: { value: '' } });
    expect(onPatch.mock.calls).toEqual([[{ maxIterations: 1 }], [{ maxTokens: 0 }]]);
  });
});
