// The agent development page: a draft of the current agent (basic facts, prompt, model and
// limits, tools, the workflows it carries), saved into the agents store, switched on or off for
// the chat, and exported as one file that bundles the chosen workflows.

import {
  Bot,
  Check,
  Download,
  Link,
  MessageSquare,
  Power,
  PowerOff,
  Save,
  Settings,
  TriangleAlert,
  Wrench,
  type LucideIcon,
} from 'lucide-react';
import { useId, useState, type ReactNode } from 'react';

import type { ModelConfig, WorkflowRecord } from '../bridge/records';
import { useStore } from '../bridge/StoresProvider';
import {
  constraintCount,
  editDraft,
  modelConfigId,
  selectedRecords,
  setConstraintCount,
  setModelConfig,
  setSystemPrompt,
  systemPrompt,
  textMember,
  toggleWorkflow,
  toolsWarning,
  type AgentDraft,
  type ConstraintCount,
} from './agentDraft';
import { useAgentDraft } from './useAgentDraft';
import './AgentPage.css';

type Edit = (change: (draft: AgentDraft) => AgentDraft) => void;

const AGENT_TYPES: { value: string; label: string }[] = [
  { value: 'react', label: 'ReAct 智能体' },
  { value: 'workflow', label: '工作流智能体' },
];

function Section({
  Icon,
  title,
  children,
}: {
  Icon: LucideIcon;
  title: string;
  children: ReactNode;
}) {
  const headingId = useId();
  return (
    <section className="agent-section" aria-labelledby={headingId}>
      <h2 id={headingId} className="agent-section-title">
        <Icon size={16} strokeWidth={1.8} aria-hidden />
        {title}
      </h2>
      {children}
    </section>
  );
}

function Field({ label, wide, children }: { label: string; wide?: boolean; children: ReactNode }) {
  return (
    <label className={wide ? 'agent-field is-wide' : 'agent-field'}>
      <span className="agent-field-label">{label}</span>
      {children}
    </label>
  );
}

function Header({
  ready,
  saved,
  saving,
  bound,
  active,
  onExport,
  onSave,
  onToggle,
}: {
  ready: boolean;
  saved: boolean;
  saving: boolean;
  bound: boolean;
  active: boolean;
  onExport: () => void;
  onSave: () => void;
  onToggle: () => void;
}) {
  const toggleLabel = active ? '停用' : '启用';
  return (
    <header className="agent-header">
      <Bot className="agent-header-icon" size={22} strokeWidth={1.8} aria-hidden />
      <div className="agent-header-titles">
        <h1>智能体开发</h1>
        <p>配置智能体，并组合可复用工作流与工具。</p>
      </div>
      <div className="agent-header-actions">
        <button type="button" className="agent-button" disabled={!ready} onClick={onExport}>
          <Download size={15} strokeWidth={1.8} aria-hidden />
          导出 Agent
        </button>
        <button
          type="button"
          className="agent-button is-primary"
          disabled={!ready || saving}
          onClick={onSave}
        >
          {saved ? (
            <Check size={15} strokeWidth={2} aria-hidden />
          ) : (
            <Save size={15} strokeWidth={1.8} aria-hidden />
          )}
          {saved ? '已保存' : '保存'}
        </button>
        <button
          type="button"
          className={active ? 'agent-button agent-toggle is-active' : 'agent-button agent-toggle'}
          title={toggleLabel}
          aria-label={toggleLabel}
          aria-pressed={active}
          disabled={!bound}
          onClick={onToggle}
        >
          {active ? (
            <Power size={16} strokeWidth={2} aria-hidden />
          ) : (
            <PowerOff size={16} strokeWidth={1.8} aria-hidden />
          )}
        </button>
      </div>
    </header>
  );
}

function BasicsSection({ draft, edit }: { draft: AgentDraft; edit: Edit }) {
  const type = textMember(draft, 'agent_type');
  const setText = (member: string) => (text: string) =>
    edit((previous) => editDraft(previous, { [member]: text }));
  return (
    <Section Icon={Bot} title="基本信息">
      <div className="agent-grid">
        <Field label="智能体名称">
          <input
            value={textMember(draft, 'agent_name')}
            onChange={(e) => setText('agent_name')(e.target.value)}
          />
        </Field>
        <Field label="类型">
          <select value={type} onChange={(e) => setText('agent_type')(e.target.value)}>
            {AGENT_TYPES.map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
            {/* A type this page does not offer (from an imported document) is shown as it is. */}
            {AGENT_TYPES.some((option) => option.value === type) ? null : (
              <option value={type}>{type}</option>
            )}
          </select>
        </Field>
        <Field label="描述" wide>
          <textarea
            rows={3}
            value={textMember(draft, 'description')}
            onChange={(e) => setText('description')(e.target.value)}
          />
        </Field>
        <Field label="开场白" wide>
          <textarea
            rows={3}
            value={textMember(draft, 'opening_remarks')}
            onChange={(e) => setText('opening_remarks')(e.target.value)}
          />
        </Field>
      </div>
    </Section>
  );
}

function PromptSection({ draft, edit }: { draft: AgentDraft; edit: Edit }) {
  return (
    <Section Icon={MessageSquare} title="角色与提示词">
      <Field label="System Prompt" wide>
        <textarea
          className="is-mono"
          rows={12}
          value={systemPrompt(draft)}
          onChange={(e) => {
            const text = e.target.value;
            edit((previous) => setSystemPrompt(previous, text));
          }}
        />
      </Field>
    </Section>
  );
}

function countsOf(record: WorkflowRecord): string {
  const nodes = Array.isArray(record.graph?.nodes) ? record.graph.nodes.length : 0;
  const edges = Array.isArray(record.graph?.edges) ? record.graph.edges.length : 0;
  return `${nodes} 个节点 · ${edges} 条连线`;
}

function WorkflowsSection({
  draft,
  edit,
  records,
}: {
  draft: AgentDraft;
  edit: Edit;
  records: WorkflowRecord[];
}) {
  const chosen = new Set(selectedRecords(draft, records).map((record) => record.id));
  return (
    <Section Icon={Link} title="工作流">
      <p className="agent-note">
        工作流在“工作流编排”中独立维护；导出 Agent 时会自动打包为单文件。
      </p>
      {records.length === 0 ? (
        <div className="agent-empty">尚无独立工作流，请前往“工作流编排”创建。</div>
      ) : (
        <div className="agent-workflows" role="list">
          {records.map((record) => {
            const selected = chosen.has(record.id);
            return (
              <label
                key={record.id}
                role="listitem"
                className={selected ? 'agent-workflow is-selected' : 'agent-workflow'}
              >
                <input
                  type="checkbox"
                  checked={selected}
                  onChange={() => edit((previous) => toggleWorkflow(previous, record.id, records))}
                />
                <span className="agent-workflow-text">
                  <span className="agent-workflow-name">{record.name}</span>
                  <span className="agent-workflow-counts">{countsOf(record)}</span>
                </span>
              </label>
            );
          })}
        </div>
      )}
    </Section>
  );
}

// A count field keeps what is being typed (an emptied field, a half-typed number) while the
// draft stores the number it stands for; leaving the field shows the stored number again.
function CountField({
  label,
  max,
  draft,
  member,
  edit,
}: {
  label: string;
  max: number;
  draft: AgentDraft;
  member: ConstraintCount;
  edit: Edit;
}) {
  const [typing, setTyping] = useState<string | null>(null);
  return (
    <Field label={label}>
      <input
        type="number"
        min={1}
        max={max}
        value={typing ?? constraintCount(draft, member)}
        onChange={(e) => {
          const text = e.target.value;
          setTyping(text);
          edit((previous) => setConstraintCount(previous, member, text));
        }}
        onBlur={() => setTyping(null)}
      />
    </Field>
  );
}

function ModelSection({
  draft,
  edit,
  configs,
}: {
  draft: AgentDraft;
  edit: Edit;
  configs: ModelConfig[];
}) {
  return (
    <Section Icon={Settings} title="模型与运行">
      <div className="agent-grid">
        <Field label="默认模型" wide>
          <select
            value={modelConfigId(draft)}
            onChange={(e) => {
              const id = e.target.value;
              edit((previous) => setModelConfig(previous, id));
            }}
          >
            <option value="">使用运行时模型</option>
            {configs.map((config) => (
              <option key={config.id} value={config.id}>
                {config.name} · {config.model}
              </option>
            ))}
          </select>
        </Field>
        <CountField label="工具迭代" max={50} draft={draft} member="max_iteration" edit={edit} />
        <CountField
          label="对话轮次"
          max={100}
          draft={draft}
          member="reserved_max_chat_rounds"
          edit={edit}
        />
      </div>
    </Section>
  );
}

function ToolsSection({
  text,
  tools,
  onText,
  onLeave,
}: {
  text: string;
  tools: unknown;
  onText: (text: string) => void;
  onLeave: () => void;
}) {
  const warning = toolsWarning(tools);
  return (
    <Section Icon={Wrench} title="工具定义">
      <Field label="OpenAI Tools JSON" wide>
        <textarea
          className="is-mono"
          rows={16}
          spellCheck={false}
          value={text}
          onChange={(e) => onText(e.target.value)}
          onBlur={onLeave}
        />
      </Field>
      <p className="agent-hint">失去焦点时校验并保存。</p>
      {warning ? (
        <p className="agent-warning" role="status">
          <TriangleAlert size={14} strokeWidth={1.8} aria-hidden />
          {warning}
        </p>
      ) : null}
    </Section>
  );
}

export function AgentPage() {
  const page = useAgentDraft();
  const { configs } = useStore('config');
  const { draft, edit } = page;
  return (
    <div className="agent-page" data-testid="agent-page">
      <Header
        ready={draft !== null}
        saved={page.saved}
        saving={page.saving}
        bound={page.bound !== null}
        active={page.active}
        onExport={page.exportAgent}
        onSave={page.save}
        onToggle={page.toggleActive}
      />
      {draft ? (
        <div className="agent-body">
          <div className="agent-column">
            <BasicsSection draft={draft} edit={edit} />
            <PromptSection draft={draft} edit={edit} />
            <WorkflowsSection draft={draft} edit={edit} records={page.workflows} />
          </div>
          <div className="agent-column is-side">
            <ModelSection draft={draft} edit={edit} configs={configs} />
            <ToolsSection
              text={page.toolText}
              tools={draft.tools}
              onText={page.setToolText}
              onLeave={page.commitToolText}
            />
          </div>
        </div>
      ) : null}
    </div>
  );
}
