// The left panel of the coach page: the task's name and description, its prompt, cases and
// settings in three tabs, the task's error, and the run controls. Every edit is one
// `coach.updateConfig` with that field; the store normalises it (clamps, repairs) and the field
// shows the stored value once its calls are answered (useBoundValue), so typing never waits for
// the host. While the task runs every control that edits it is disabled; tabs and the cases'
// open/close toggles stay usable.

import { FlaskConical, Play, Plus, RotateCcw, SlidersHorizontal, Square } from 'lucide-react';
import { memo, useCallback, useId, useState, useSyncExternalStore, type ReactNode } from 'react';

import { callHost } from '../bridge/calls';
import type { ModelConfig, OptimizationTask, TestCase } from '../bridge/records';
import { useStoresSource } from '../bridge/StoresProvider';
import { useBoundValue } from '../bridge/useBoundValue';
import { failureReporter } from '../components/failures';
import { CaseCard } from './CaseCard';
import {
  caseStartsOpen,
  fieldNumber,
  modelLabel,
  newCase,
  percentText,
  removeById,
  replaceById,
  shareOfPercent,
  toggleStudent,
} from './logic';

type Tab = 'prompt' | 'cases' | 'settings';

const PROMPT_PLACEHOLDER = '定义模型角色、任务、约束、执行步骤和输出格式，可使用 {{变量}}。';
const PROMPT_NOTE =
  '提示词作为 System 消息发送；用例中的 User 消息作为实际输入。优化过程不会自动覆盖此草稿，完成后可采纳最佳版本。';

type Update = (fields: Partial<OptimizationTask>) => Promise<unknown>;

// A member of the task as the mirror holds it at this drawing. The page hears of store changes
// once per display frame, while a call's answer comes right after the change it made: a value
// handed down from the page at the answer would still be the one before the change, and a field
// whose calls have all been answered would show it for a frame (a renamed variable's row would
// jump back and lose its focus). The fields read their stored value here instead.
function useStoredMember<K extends keyof OptimizationTask>(
  task: OptimizationTask,
  member: K,
): OptimizationTask[K] {
  const source = useStoresSource();
  const subscribe = useCallback((listener: () => void) => source.subscribe(listener), [source]);
  return useSyncExternalStore(subscribe, () => {
    const live = source.getState()?.coach.currentSession;
    return live && live.id === task.id ? live[member] : task[member];
  });
}

function PromptTab({
  task,
  locked,
  update,
}: {
  task: OptimizationTask;
  locked: boolean;
  update: Update;
}) {
  const id = useId();
  const [prompt, setPrompt] = useBoundValue(
    useStoredMember(task, 'promptTemplate'),
    (promptTemplate: string) => update({ promptTemplate }),
  );
  return (
    <div className="coach-tab-body">
      <label className="coach-label" htmlFor={id}>
        待优化系统提示词
      </label>
      <textarea
        id={id}
        className="coach-input coach-prompt"
        rows={16}
        placeholder={PROMPT_PLACEHOLDER}
        value={prompt}
        disabled={locked}
        onChange={(event) => setPrompt(event.target.value)}
      />
      <p className="coach-note">{PROMPT_NOTE}</p>
    </div>
  );
}

function CasesTab({
  cases,
  locked,
  setCases,
}: {
  cases: TestCase[];
  locked: boolean;
  setCases: (cases: TestCase[]) => void;
}) {
  return (
    <div className="coach-tab-body">
      <p className="coach-hint">
        <FlaskConical size={13} aria-hidden />
        每个用例最后一条 Assistant 消息作为参考答案。
      </p>
      {cases.map((testCase, index) => (
        <CaseCard
          key={testCase.id}
          testCase={testCase}
          startsOpen={caseStartsOpen(index)}
          locked={locked}
          onChange={(next) => setCases(replaceById(cases, next))}
          onRemove={(caseId) => setCases(removeById(cases, caseId))}
        />
      ))}
      <button
        type="button"
        className="coach-add-case"
        disabled={locked}
        onClick={() => setCases([...cases, newCase(cases.length)])}
      >
        <Plus size={14} aria-hidden />
        添加测试用例
      </button>
    </div>
  );
}

function NumberField({
  label,
  min,
  max,
  stored,
  write,
  locked,
}: {
  label: string;
  min: number;
  max: number;
  // The stored value as the field shows it.
  stored: string;
  write: (text: string) => Promise<unknown>;
  locked: boolean;
}) {
  const id = useId();
  const [text, setText] = useBoundValue(stored, write);
  return (
    <div className="coach-field">
      <label className="coach-label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        type="number"
        className="coach-input"
        min={min}
        max={max}
        step={1}
        value={text}
        disabled={locked}
        onChange={(event) => setText(event.target.value)}
      />
    </div>
  );
}

function Field({ label, children }: { label: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="coach-field">
      <label className="coach-label" htmlFor={id}>
        {label}
      </label>
      {children(id)}
    </div>
  );
}

function StudentModels({
  task,
  configs,
  locked,
  update,
}: {
  task: OptimizationTask;
  configs: ModelConfig[];
  locked: boolean;
  update: Update;
}) {
  const [ids, setIds] = useBoundValue(
    useStoredMember(task, 'studentModelIds'),
    (studentModelIds: string[]) => update({ studentModelIds }),
  );
  // A ticked model whose configuration was deleted stays listed under its id, so that it can be
  // unticked: the run refuses to start while the list names a model that does not exist.
  const known = new Set(configs.map((config) => config.id));
  const rows = [
    ...configs.map((config) => ({ id: config.id, label: modelLabel(config) })),
    ...ids.filter((id) => !known.has(id)).map((id) => ({ id, label: id })),
  ];
  return (
    <div className="coach-field" role="group" aria-label="运行模型">
      <span className="coach-label">运行模型</span>
      <div className="coach-students">
        {rows.map((row) => (
          <label key={row.id} className="coach-student">
            <input
              type="checkbox"
              className="coach-check"
              checked={ids.includes(row.id)}
              disabled={locked}
              onChange={(event) => setIds(toggleStudent(ids, row.id, event.target.checked))}
            />
            <span>{row.label}</span>
          </label>
        ))}
      </div>
    </div>
  );
}

function SettingsTab({
  task,
  configs,
  locked,
  update,
}: {
  task: OptimizationTask;
  configs: ModelConfig[];
  locked: boolean;
  update: Update;
}) {
  const [coachModelId, setCoachModelId] = useBoundValue(
    useStoredMember(task, 'coachModelId'),
    (id: string) => update({ coachModelId: id }),
  );
  const [evaluationType, setEvaluationType] = useBoundValue(
    useStoredMember(task, 'evaluationType'),
    (type: string) => update({ evaluationType: type }),
  );
  const [criteria, setCriteria] = useBoundValue(
    useStoredMember(task, 'evaluationCriteria'),
    (text: string) => update({ evaluationCriteria: text }),
  );
  const [knowledge, setKnowledge] = useBoundValue(
    useStoredMember(task, 'externalKnowledge'),
    (text: string) => update({ externalKnowledge: text }),
  );
  const maxIterations = useStoredMember(task, 'maxIterations');
  const targetAccuracy = useStoredMember(task, 'targetAccuracy');
  const exampleCount = useStoredMember(task, 'exampleCount');
  const llmParallel = useStoredMember(task, 'llmParallel');

  return (
    <div className="coach-tab-body">
      <section className="coach-settings-section">
        <h3 className="coach-section-title">
          <SlidersHorizontal size={13} aria-hidden />
          优化参数
        </h3>
        <div className="coach-number-grid">
          <NumberField
            label="最大优化轮次"
            min={1}
            max={20}
            stored={String(maxIterations)}
            write={(text) => update({ maxIterations: fieldNumber(text) })}
            locked={locked}
          />
          <NumberField
            label="目标准确率 %"
            min={1}
            max={100}
            stored={percentText(targetAccuracy)}
            write={(text) => update({ targetAccuracy: shareOfPercent(text) })}
            locked={locked}
          />
          <NumberField
            label="示例数量"
            min={0}
            max={20}
            stored={String(exampleCount)}
            write={(text) => update({ exampleCount: fieldNumber(text) })}
            locked={locked}
          />
          <NumberField
            label="LLM 并发数"
            min={1}
            max={10}
            stored={String(llmParallel)}
            write={(text) => update({ llmParallel: fieldNumber(text) })}
            locked={locked}
          />
        </div>
      </section>
      <Field label="优化模型">
        {(id) => (
          <select
            id={id}
            className="coach-input"
            value={coachModelId}
            disabled={locked}
            onChange={(event) => setCoachModelId(event.target.value)}
          >
            <option value="">请选择</option>
            {configs.map((config) => (
              <option key={config.id} value={config.id}>
                {modelLabel(config)}
              </option>
            ))}
          </select>
        )}
      </Field>
      <StudentModels task={task} configs={configs} locked={locked} update={update} />
      <Field label="评估方式">
        {(id) => (
          <select
            id={id}
            className="coach-input"
            value={evaluationType}
            disabled={locked}
            onChange={(event) => setEvaluationType(event.target.value)}
          >
            <option value="objective">客观评估（参考答案）</option>
            <option value="subjective">主观评估（评估规则）</option>
          </select>
        )}
      </Field>
      <Field label="评估规则">
        {(id) => (
          <textarea
            id={id}
            className="coach-input"
            rows={5}
            value={criteria}
            disabled={locked}
            onChange={(event) => setCriteria(event.target.value)}
          />
        )}
      </Field>
      <Field label="外部知识">
        {(id) => (
          <textarea
            id={id}
            className="coach-input"
            rows={4}
            placeholder="评估与优化时使用的领域背景知识（可选）"
            value={knowledge}
            disabled={locked}
            onChange={(event) => setKnowledge(event.target.value)}
          />
        )}
      </Field>
    </div>
  );
}

function ControlRow({
  taskId,
  running,
  hasRounds,
}: {
  taskId: string;
  running: boolean;
  hasRounds: boolean;
}) {
  const start = () =>
    void callHost('coach.start', { id: taskId }).catch(failureReporter('启动优化失败'));
  const stop = () =>
    void callHost('coach.stop', { id: taskId }).catch(failureReporter('停止优化失败'));
  // The runner's own flag decides, not this task's status: a run of another task, or one that
  // began after this page last heard, must not lose its rounds.
  const reset = async () => {
    try {
      const { running: going } = await callHost('coach.running');
      if (going) return;
      await callHost('coach.resetIterations', { id: taskId });
    } catch (text) {
      failureReporter('清空运行记录失败')(text);
    }
  };

  return (
    <div className="coach-controls">
      {running ? (
        <button type="button" className="coach-run is-stop" onClick={stop}>
          <Square size={14} aria-hidden />
          停止
        </button>
      ) : (
        <button type="button" className="coach-run" onClick={start}>
          <Play size={14} aria-hidden />
          {hasRounds ? '继续优化' : '开始优化'}
        </button>
      )}
      <button
        type="button"
        className="coach-reset"
        title="清空运行记录"
        aria-label="清空运行记录"
        disabled={running || !hasRounds}
        onClick={() => void reset()}
      >
        <RotateCcw size={15} aria-hidden />
      </button>
    </div>
  );
}

export interface TaskEditorProps {
  task: OptimizationTask;
  configs: ModelConfig[];
}

function TaskEditorView({ task, configs }: TaskEditorProps) {
  const [tab, setTab] = useState<Tab>('prompt');
  const taskId = task.id;
  const running = task.status === 'running';
  const update: Update = useCallback(
    (fields) => callHost('coach.updateConfig', { id: taskId, fields }),
    [taskId],
  );
  const [name, setName] = useBoundValue(useStoredMember(task, 'name'), (value: string) =>
    update({ name: value }),
  );
  const [description, setDescription] = useBoundValue(
    useStoredMember(task, 'description'),
    (value: string) => update({ description: value }),
  );
  const [cases, setCases] = useBoundValue(useStoredMember(task, 'cases'), (value: TestCase[]) =>
    update({ cases: value }),
  );

  const tabs: [Tab, string][] = [
    ['prompt', '提示词'],
    ['cases', `用例 ${cases.length}`],
    ['settings', '参数'],
  ];

  let body;
  if (tab === 'prompt') body = <PromptTab task={task} locked={running} update={update} />;
  else if (tab === 'cases') body = <CasesTab cases={cases} locked={running} setCases={setCases} />;
  else body = <SettingsTab task={task} configs={configs} locked={running} update={update} />;

  return (
    <aside className="coach-editor" aria-label="优化任务">
      <div className="coach-editor-titles">
        <input
          className="coach-task-name"
          placeholder="优化任务名称"
          value={name}
          disabled={running}
          onChange={(event) => setName(event.target.value)}
        />
        <input
          className="coach-task-description"
          placeholder="任务描述（可选）"
          value={description}
          disabled={running}
          onChange={(event) => setDescription(event.target.value)}
        />
      </div>
      <div className="coach-tabs" role="tablist">
        {tabs.map(([key, label]) => (
          <button
            key={key}
            type="button"
            role="tab"
            aria-selected={tab === key}
            className={tab === key ? 'is-active' : undefined}
            onClick={() => setTab(key)}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="coach-editor-scroll" role="tabpanel">
        {body}
      </div>
      {task.error ? (
        <div className="coach-error-box" role="alert">
          {task.error}
        </div>
      ) : null}
      <ControlRow taskId={taskId} running={running} hasRounds={task.iterations.length > 0} />
    </aside>
  );
}

// The members of a task the editor shows. A run changes the task many times a second (every
// streamed piece); none of those touch these, so the editor is not drawn again for them.
const EDITED = [
  'id',
  'name',
  'description',
  'promptTemplate',
  'cases',
  'coachModelId',
  'studentModelIds',
  'maxIterations',
  'targetAccuracy',
  'exampleCount',
  'llmParallel',
  'evaluationType',
  'evaluationCriteria',
  'externalKnowledge',
  'status',
  'error',
] as const;

function sameEditor(before: TaskEditorProps, after: TaskEditorProps): boolean {
  return (
    before.configs === after.configs &&
    before.task.iterations.length > 0 === after.task.iterations.length > 0 &&
    EDITED.every((member) => Object.is(before.task[member], after.task[member]))
  );
}

export const TaskEditor = memo(TaskEditorView, sameEditor);
