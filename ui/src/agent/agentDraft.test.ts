import { describe, expect, it } from 'vitest';

import type { WorkflowRecord } from '../bridge/records';
import {
  countEntry,
  exportFile,
  packDraft,
  parseToolsText,
  setConstraintCount,
  setSystemPrompt,
  toggleWorkflow,
  toolsWarning,
  TOOLS_NOT_A_LIST_WARNING,
  type AgentDraft,
} from './agentDraft';

const NOW = new Date('2025-03-04T05:06:07.089Z');

function record(id: string, nodes: number): WorkflowRecord {
  return {
    id,
    name: id,
    description: '',
    graph: {
      name: id,
      nodes: Array.from({ length: nodes }, (_, i) => ({ id: `${id}${i}` })),
      edges: [],
    },
    created_at: '',
    updated_at: '',
  };
}

function draft(fields: Partial<AgentDraft> = {}): AgentDraft {
  return {
    agent_name: '新智能体',
    configs: { system_prompt: 'old', temperature: 0.3 },
    prompt_template: [{ role: 'system', content: 'old' }],
    constraint: { reserved_max_chat_rounds: 10, max_iteration: 5 },
    tools: [],
    workflows: [{ name: 'own' }],
    updated_at: '2000-01-01T00:00:00.000Z',
    ...fields,
  };
}

// The store lists B before A.
const A = record('A', 1);
const B = record('B', 2);
const STORE = [B, A];

describe('choosing workflows', () => {
  it('keeps the order of clicking in the refs and the store order in the workflows', () => {
    const once = toggleWorkflow(draft(), 'A', STORE, NOW);
    expect(once.workflow_refs).toEqual(['A']);
    expect(once.workflows).toEqual([A.graph]);
    expect(once.updated_at).toBe(NOW.toISOString());
    const twice = toggleWorkflow(once, 'B', STORE, NOW);
    expect(twice.workflow_refs).toEqual(['A', 'B']);
    expect(twice.workflows).toEqual([B.graph, A.graph]);
  });

  it('keeps the graphs carried so far when the only chosen one is let go', () => {
    const chosen = toggleWorkflow(draft(), 'A', STORE, NOW);
    const none = toggleWorkflow(chosen, 'A', STORE, NOW);
    expect(none.workflow_refs).toEqual([]);
    expect(none.workflows).toEqual([A.graph]);
  });

  it('keeps refs of records that are gone without carrying anything for them', () => {
    const chosen = toggleWorkflow(draft({ workflow_refs: ['gone'] }), 'B', STORE, NOW);
    expect(chosen.workflow_refs).toEqual(['gone', 'B']);
    expect(chosen.workflows).toEqual([B.graph]);
  });
});

describe('packing', () => {
  it('takes the chosen graphs as they are now, not as they were when chosen', () => {
    const chosen = toggleWorkflow(draft(), 'A', STORE, NOW);
    const edited = { ...A, graph: { ...A.graph, nodes: [...A.graph.nodes, { id: 'new' }] } };
    const packed = packDraft(chosen, [B, edited]);
    expect(packed.workflows).toEqual([edited.graph]);
    expect(packed.workflow_refs).toEqual(['A']);
    expect(JSON.parse(exportFile(chosen, [B, edited]).text).workflows).toEqual([edited.graph]);
  });

  it("keeps the draft's own workflows when no chosen record exists", () => {
    const own = draft({ workflow_refs: ['gone'] });
    expect(packDraft(own, STORE)).toBe(own);
    expect(packDraft(draft(), STORE).workflows).toEqual([{ name: 'own' }]);
  });
});

describe('count fields', () => {
  it.each([
    ['0', 1],
    ['80', 80],
    ['', 1],
    ['  ', 1],
    ['abc', 1],
    ['7', 7],
  ])('%j stores %d', (text, stored) => {
    expect(countEntry(text)).toBe(stored);
    const edited = setConstraintCount(draft(), 'max_iteration', text, NOW);
    expect(edited.constraint).toEqual({ reserved_max_chat_rounds: 10, max_iteration: stored });
  });
});

describe('the system prompt', () => {
  it('leaves exactly one system entry and the other configs', () => {
    const several = draft({
      prompt_template: [
        { role: 'system', content: 'A' },
        { role: 'user', content: 'U' },
        { role: 'system', content: 'B' },
      ],
    });
    const edited = setSystemPrompt(several, 'new prompt', NOW);
    expect(edited.prompt_template).toEqual([{ role: 'system', content: 'new prompt' }]);
    expect(edited.configs).toEqual({ system_prompt: 'new prompt', temperature: 0.3 });
    expect(edited.updated_at).toBe(NOW.toISOString());
  });
});

describe('the tool text', () => {
  it.each([
    ['[{"name": "a",}]', false],
    ['', false],
    ['[]', true],
    ['{"name": "a"}', true],
    ['42', true],
  ])('%j parses: %s', (text, ok) => {
    expect(parseToolsText(text).ok).toBe(ok);
  });

  it.each([
    [[], null],
    [[{ name: 'search', schema: '{}' }], null],
    [{ name: 'search' }, TOOLS_NOT_A_LIST_WARNING],
    [[{ type: 'function', function: { name: 'search' } }], TOOLS_NOT_A_LIST_WARNING],
    [[{ name: ' ' }], TOOLS_NOT_A_LIST_WARNING],
    [['search'], TOOLS_NOT_A_LIST_WARNING],
    [null, TOOLS_NOT_A_LIST_WARNING],
  ])('%j warns %j', (tools, warning) => {
    expect(toolsWarning(tools)).toBe(warning);
  });
});

describe('export', () => {
  it.each([
    ['客服', '客服.agent.json'],
    ['', 'agent.agent.json'],
    ['../x', '_._x.agent.json'],
    ['a/b\\c', 'a_b_c.agent.json'],
    ['bell\u0007tab\t', 'bell_tab_.agent.json'],
  ])('names an agent called %j %j', (name, fileName) => {
    expect(exportFile(draft({ agent_name: name }), STORE).fileName).toBe(fileName);
  });

  it('writes the packed document indented by two spaces, without a final line feed', () => {
    const chosen = toggleWorkflow(draft({ extra: { kept: true } }), 'B', STORE, NOW);
    const file = exportFile(chosen, STORE);
    expect(file.mediaType).toBe('application/json');
    expect(file.text).toBe(JSON.stringify(chosen, null, 2));
    expect(file.text.endsWith('}')).toBe(true);
    expect(file.text.split('\n')[1]).toBe('  "agent_name": "新智能体",');
    expect(JSON.parse(file.text)).toMatchObject({ workflow_refs: ['B'], extra: { kept: true } });
  });
});
