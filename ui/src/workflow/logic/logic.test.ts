// The editor's rules that are plain code: undo and redo, auto layout, the palette's search,
// connecting ports, what a node gets from upstream, and the trial run's input object.
import { describe, expect, it } from 'vitest';

import catalogText from '../../../../tests/shared_cases/node_catalog.json?raw';
import type { NodeCatalog, WorkflowEdge, WorkflowNode } from '../../bridge/calls';
import { autoLayout } from './autoLayout';
import { connectEdge } from './connect';
import { emptyHistory, redo, takeSnapshot, undo, UNDO_LIMIT, type EditHistory } from './history';
import { paletteCategories } from './palette';
import { currentInputObject, withInputMember } from './runInput';
import { ancestors, upstreamTestData, upstreamVariables, variableName } from './upstream';

const catalog = JSON.parse(catalogText) as NodeCatalog;

function node(id: string, type = 'llm', config: Record<string, unknown> = {}, label = id) {
  return { id, type, label, x: 0, y: 0, config } satisfies WorkflowNode;
}
function edge(source: string, target: string, sourceHandle: string | null = null): WorkflowEdge {
  return { id: `${source}-${target}-${sourceHandle}`, source, target, sourceHandle };
}

describe('undo and redo', () => {
  it('keep the last 30 snapshots and walk them back and forth', () => {
    let history: EditHistory<number> = emptyHistory();
    // States 0..31: a snapshot of each state is taken before it changes.
    for (let state = 0; state <= UNDO_LIMIT; state++) history = takeSnapshot(history, state);
    let current = UNDO_LIMIT + 1;
    expect(history.undo).toHaveLength(UNDO_LIMIT);
    const visited = [];
    for (let step = undo(history, current); step; step = undo(history, current)) {
      ({ history, restored: current } = step);
      visited.push(current);
    }
    expect(visited).toEqual(Array.from({ length: 30 }, (_, i) => 30 - i)); // 0 was dropped
    for (let step = redo(history, current); step; step = redo(history, current))
      ({ history, restored: current } = step);
    expect(current).toBe(UNDO_LIMIT + 1);
    expect(history.undo).toHaveLength(UNDO_LIMIT);
    expect(history.redo).toHaveLength(0);
  });

  it('a new snapshot empties the redo stack', () => {
    let history = takeSnapshot(takeSnapshot(emptyHistory<string>(), 'a'), 'b');
    history = undo(history, 'c')!.history;
    expect(history.redo).toEqual(['c']);
    expect(takeSnapshot(history, 'x').redo).toEqual([]);
    expect(undo(emptyHistory<string>(), 'a')).toBeNull();
    expect(redo(emptyHistory<string>(), 'a')).toBeNull();
  });
});

describe('auto layout', () => {
  it.each([
    [
      'a diamond: levels are the longest path',
      ['start', 'a', 'b', 'c'],
      [edge('start', 'a'), edge('start', 'b'), edge('a', 'c'), edge('b', 'c')],
      { start: [80, 80], a: [400, 80], b: [400, 240], c: [720, 80] },
    ],
    [
      'one cycle: every node in column 0, in canvas order',
      ['x', 'y', 'z'],
      [edge('x', 'y'), edge('y', 'z'), edge('z', 'x')],
      { x: [80, 80], y: [80, 240], z: [80, 400] },
    ],
    [
      'a longer branch pushes the join right',
      ['s', 'p', 'q', 'j'],
      [edge('s', 'p'), edge('p', 'q'), edge('q', 'j'), edge('s', 'j')],
      { s: [80, 80], p: [400, 80], q: [720, 80], j: [1040, 80] },
    ],
  ])('%s', (_, ids, edges, expected) => {
    const positions = autoLayout(
      ids.map((id) => ({ id })),
      edges,
    );
    expect(Object.fromEntries([...positions].map(([id, p]) => [id, [p.x, p.y]]))).toEqual(expected);
  });
});

describe('palette search', () => {
  const shown = (search: string) =>
    paletteCategories(catalog, search).map((c) => [c.name, c.kinds.map((k) => k.title)]);

  it('matches title and description, lower-cased, in catalog order', () => {
    // The agent kind's description ("ReAct 工具调用循环") matches too.
    expect(shown('循环')).toEqual([
      ['智能', ['智能体']],
      ['逻辑', ['循环', '继续循环', '退出循环']],
    ]);
    expect(shown('HTTP')).toEqual(shown('http'));
    expect(shown('没有这种节点')).toEqual([]);
  });

  it('shows every category in order when the search is empty', () => {
    expect(paletteCategories(catalog, '').map((c) => c.name)).toEqual(catalog.categories);
    const count = paletteCategories(catalog, '').reduce((n, c) => n + c.kinds.length, 0);
    expect(count).toBe(catalog.kinds.length);
  });
});

describe('connecting ports', () => {
  it('labels the condition ports and adds no second edge between the same ports', () => {
    let ids = 0;
    const newId = () => `e${++ids}`;
    let edges = connectEdge(
      [],
      { source: 'c', sourceHandle: 'true', target: 'a', targetHandle: null },
      newId,
    );
    edges = connectEdge(
      edges,
      { source: 'c', sourceHandle: 'false', target: 'b', targetHandle: null },
      newId,
    );
    edges = connectEdge(
      edges,
      { source: 'c', sourceHandle: 'default', target: 'a', targetHandle: null },
      newId,
    );
    const again = connectEdge(
      edges,
      { source: 'c', sourceHandle: 'true', target: 'a', targetHandle: null },
      newId,
    );
    expect(again).toBe(edges);
    expect(edges.map((e) => [e.id, e.sourceHandle, e.label, e.animated])).toEqual([
      ['e1', 'true', '是', true],
      ['e2', 'false', '否', true],
      ['e3', 'default', undefined, true],
    ]);
  });
});

describe('upstream', () => {
  const nodes = [
    node(
      'start',
      'start',
      {
        inputs: [
          { name: 'question', type: 'string' },
          { name: 'n', type: 'odd' },
        ],
      },
      '开始',
    ),
    node(
      'llm1',
      'llm',
      {
        outputVariable: 'output',
        outputFormat: 'json',
        outputSchema: [{ name: 'answer', type: 'string' }],
      },
      '大 模型',
    ),
    node('http', 'http-request', { outputVariable: 'response' }, '请求'),
    node('plugin', 'plugin', {}, '插件'),
    node('var', 'variable', { variable: 'value' }, '变量'),
    node('end', 'end', {}, '结束'),
  ];
  const edges = [
    edge('start', 'llm1'),
    edge('llm1', 'http'),
    edge('plugin', 'end'),
    edge('http', 'end'),
    edge('var', 'http'),
  ];

  it('keeps only letters, digits and underscores of a typed variable name', () => {
    expect(variableName('my var-名_1')).toBe('myvar_1');
  });

  it('finds ancestors nearest first, each once', () => {
    expect(ancestors('end', edges)).toEqual(['plugin', 'http', 'llm1', 'var', 'start']);
    expect(ancestors('start', edges)).toEqual([]);
  });

  it('offers the variables the ancestors declare, in canvas order', () => {
    expect(upstreamVariables('end', nodes, edges)).toEqual([
      { name: 'question', type: 'string', nodeLabel: '开始' },
      { name: 'n', type: 'unknown', nodeLabel: '开始' },
      { name: 'output', type: 'unknown', nodeLabel: '大 模型' },
      { name: 'answer', type: 'string', nodeLabel: '大 模型' },
      { name: 'response', type: 'unknown', nodeLabel: '请求' },
      { name: 'value', type: 'unknown', nodeLabel: '变量' },
    ]);
  });

  it('injects saved outputs by id, label and variable, and a single direct one as input', () => {
    const saved = new Map<string, unknown>([
      ['llm1', { answer: 42 }],
      ['http', 'body'],
    ]);
    expect(upstreamTestData('end', nodes, edges, saved)).toEqual({
      http: 'body',
      请求: 'body',
      response: 'body',
      llm1: { answer: 42 },
      大_模型: { answer: 42 },
      output: { answer: 42 },
      input: 'body',
      result: 'body',
    });
    // Two direct sources with saved outputs: no `input`.
    saved.set('plugin', 'p');
    const two = upstreamTestData('end', nodes, edges, saved);
    expect('input' in two).toBe(false);
    expect(upstreamTestData('start', nodes, edges, saved)).toEqual({});
  });
});

describe('trial run input', () => {
  const one = [{ name: 'question', type: 'string' }];
  const two = [...one, { name: 'n', type: 'number' }];

  it.each([
    ['an object', '{"question":"hi"}', two, { question: 'hi' }],
    ['a list', '[1,2]', two, {}],
    ['plain text with one input', '你好', one, { question: '你好' }],
    ['plain text with two inputs', '你好', two, {}],
    ['a JSON text that is no object', '"hi"', one, {}],
  ])('reads %s', (_, text, inputs, expected) => {
    expect(currentInputObject(text, inputs)).toEqual(expected);
  });

  it('writes a control back as the whole object, indented', () => {
    expect(withInputMember('你好', two, 'n', 3)).toBe('{\n  "n": 3\n}');
    expect(withInputMember('你好', one, 'flag', true)).toBe(
      '{\n  "question": "你好",\n  "flag": true\n}',
    );
  });
});
