// The coach mode's page: the current optimization task's editor on the left, its rounds on the
// right. The page is drawn afresh whenever the mode is entered; a run goes on without it, and
// its progress reaches the page as changes of the current task in the coach store.

import { Check, FlaskConical, GraduationCap, Sparkles } from 'lucide-react';
import { useCallback, useLayoutEffect, useMemo, useRef } from 'react';

import { callHost } from '../bridge/calls';
import type { ModelConfig, OptimizationTask } from '../bridge/records';
import { useStore } from '../bridge/StoresProvider';
import { failureReporter } from '../components/failures';
import { IterationCard } from './IterationCard';
import { bestRoundName, modelLabel, percent, roundStartsOpen, targetReached } from './logic';
import { TaskEditor } from './TaskEditor';
import './CoachPage.css';

function EmptyState() {
  const create = () =>
    void callHost('coach.createSession').catch(failureReporter('创建优化任务失败'));
  return (
    <section className="coach-page coach-empty" data-testid="coach-page">
      <GraduationCap className="coach-empty-icon" size={44} strokeWidth={1.6} aria-hidden />
      <h2>提示词自优化</h2>
      <p>使用测试用例反复评测和优化系统提示词，并保留每轮结果。</p>
      <button type="button" className="coach-primary" onClick={create}>
        创建优化任务
      </button>
    </section>
  );
}

function ResultsHeader({ task }: { task: OptimizationTask }) {
  const enabledCases = task.cases.filter((testCase) => testCase.enabled).length;
  return (
    <header className="coach-results-header">
      <div className="coach-results-titles">
        <h2>{task.name}</h2>
        <p>{`基线 + 最多 ${task.maxIterations} 轮优化`}</p>
      </div>
      <div className="coach-results-facts">
        <span className="coach-fact">
          <FlaskConical size={13} aria-hidden />
          {`${enabledCases} 个用例`}
        </span>
        <span className="coach-fact">
          <Sparkles size={13} aria-hidden />
          {`最佳 ${percent(task.bestScore)}%`}
        </span>
        {targetReached(task) ? (
          <span className="coach-badge is-good">
            <Check size={11} aria-hidden />
            达到目标
          </span>
        ) : null}
        {task.status === 'running' ? (
          <span className="coach-fact coach-running">
            <span className="coach-running-dot" aria-hidden />
            运行中
          </span>
        ) : null}
      </div>
    </header>
  );
}

// While the task runs, the list goes to its end when the run starts and whenever a round is
// added, so the round at work is in view.
function useFollowNewestRound(running: boolean, rounds: number) {
  const list = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = list.current;
    if (running && el) el.scrollTop = el.scrollHeight;
  }, [running, rounds]);
  return list;
}

function Rounds({
  task,
  configs,
  onAdopt,
}: {
  task: OptimizationTask;
  configs: ModelConfig[];
  onAdopt: (prompt: string) => void;
}) {
  const iterations = task.iterations;
  const list = useFollowNewestRound(task.status === 'running', iterations.length);
  const caseNames = useMemo(
    () => new Map(task.cases.map((testCase) => [testCase.id, testCase.name])),
    [task.cases],
  );
  const modelNames = useMemo(
    () => new Map(configs.map((config) => [config.id, modelLabel(config)])),
    [configs],
  );
  return (
    <div ref={list} className="coach-rounds-scroll">
      {iterations.length === 0 ? (
        <div className="coach-rounds-empty">
          <FlaskConical size={36} strokeWidth={1.6} aria-hidden />
          <p>配置提示词、用例和模型后开始优化</p>
        </div>
      ) : (
        <div className="coach-rounds">
          {iterations.map((iteration, index) => (
            <IterationCard
              key={iteration.id}
              iteration={iteration}
              targetAccuracy={task.targetAccuracy}
              startsOpen={roundStartsOpen(index, iterations.length)}
              caseNames={caseNames}
              modelNames={modelNames}
              onAdopt={onAdopt}
            />
          ))}
        </div>
      )}
    </div>
  );
}

function BestFooter({
  task,
  onAdopt,
}: {
  task: OptimizationTask;
  onAdopt: (prompt: string) => void;
}) {
  return (
    <footer className="coach-best">
      <div className="coach-best-text">
        <div className="coach-best-title">
          {`最佳提示词：${bestRoundName(task.bestIteration)} · ${percent(task.bestScore)}%`}
        </div>
        <div className="coach-best-prompt" title={task.bestPrompt}>
          {task.bestPrompt}
        </div>
      </div>
      <button type="button" className="coach-primary" onClick={() => onAdopt(task.bestPrompt)}>
        采纳最佳版本
      </button>
    </footer>
  );
}

function TaskView({ task, configs }: { task: OptimizationTask; configs: ModelConfig[] }) {
  const taskId = task.id;
  const adopt = useCallback(
    (prompt: string) =>
      void callHost('coach.adoptPrompt', { id: taskId, prompt }).catch(
        failureReporter('采纳提示词失败'),
      ),
    [taskId],
  );
  return (
    <section className="coach-page" data-testid="coach-page">
      <TaskEditor task={task} configs={configs} />
      <div className="coach-results">
        <ResultsHeader task={task} />
        <Rounds task={task} configs={configs} onAdopt={adopt} />
        {task.bestIteration >= 0 ? <BestFooter task={task} onAdopt={adopt} /> : null}
      </div>
    </section>
  );
}

export function CoachPage() {
  const { currentSession, currentSessionId } = useStore('coach');
  const { configs } = useStore('config');
  const task =
    currentSessionId !== null && currentSession?.id === currentSessionId ? currentSession : null;
  if (!task) return <EmptyState />;
  // A task of its own for each: the tab, the open cards and fields being typed in start afresh.
  return <TaskView key={task.id} task={task} configs={configs} />;
}
