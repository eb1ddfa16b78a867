// One round of a run: its header (title, best mark, passed count, score) and, open, its prompt,
// its evaluations, the optimizer's analysis and the candidate beside the prompt it replaces.
//
// A run streams into one evaluation of one round at a time; the store's changes keep the
// identity of everything off their path, so with the card and its rows memoised a streamed
// piece draws its round's card and that one row again. A closed card draws no rows at all.

import { ChevronDown, ChevronRight, CircleCheck, CircleX, Clock, Sparkles } from 'lucide-react';
import { memo, useState } from 'react';

import type { CaseEvaluation, OptimizationIteration } from '../bridge/records';
import { CopyButton } from '../components/CopyButton';
import { evaluationMark, percent, roundTitle, scoreTone, showsAnalysis } from './logic';

function Pane({ title, text, tone }: { title: string; text: string; tone?: string }) {
  return (
    <div className={tone ? `coach-pane is-${tone}` : 'coach-pane'}>
      <div className="coach-pane-title">{title}</div>
      <div className="coach-pane-text">{text}</div>
    </div>
  );
}

function MarkIcon({ evaluation }: { evaluation: CaseEvaluation }) {
  const mark = evaluationMark(evaluation);
  if (mark === 'passed')
    return <CircleCheck size={14} className="coach-mark is-passed" data-mark={mark} aria-hidden />;
  return <CircleX size={14} className={`coach-mark is-${mark}`} data-mark={mark} aria-hidden />;
}

export interface EvaluationRowProps {
  evaluation: CaseEvaluation;
  caseName: string;
  modelName: string;
}

export const EvaluationRow = memo(function EvaluationRow({
  evaluation,
  caseName,
  modelName,
}: EvaluationRowProps) {
  const [open, setOpen] = useState(false);
  const answer = evaluation.output || evaluation.error || '(无输出)';
  return (
    <li className={open ? 'coach-eval is-open' : 'coach-eval'}>
      <button
        type="button"
        className="coach-eval-summary"
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
      >
        <MarkIcon evaluation={evaluation} />
        <span className="coach-eval-case">{caseName}</span>
        <span className="coach-eval-model">{modelName}</span>
        <span className="coach-eval-time">
          <Clock size={11} aria-hidden />
          {`${evaluation.durationMs} ms`}
        </span>
        <span className="coach-eval-score">{`${percent(evaluation.score)}%`}</span>
      </button>
      {open ? (
        <div className="coach-eval-panes">
          <Pane title="输入" text={evaluation.input} />
          <Pane title="参考答案" text={evaluation.expectedOutput} />
          <Pane title="模型回答" text={answer} tone={evaluation.status === 'error' ? 'bad' : ''} />
          <Pane title="评分理由" text={evaluation.reason || '(等待评估)'} />
        </div>
      ) : null}
    </li>
  );
});

export interface IterationCardProps {
  iteration: OptimizationIteration;
  targetAccuracy: number;
  // Whether the card is open when first drawn; later it is the reader's.
  startsOpen: boolean;
  // Display names by id; an id missing from them is shown as it is.
  caseNames: ReadonlyMap<string, string>;
  modelNames: ReadonlyMap<string, string>;
  onAdopt: (prompt: string) => void;
}

function IterationBody({
  iteration,
  caseNames,
  modelNames,
  onAdopt,
}: Omit<IterationCardProps, 'targetAccuracy' | 'startsOpen'>) {
  return (
    <div className="coach-round-body">
      <section className="coach-round-section">
        <div className="coach-round-section-head">
          <h4>本轮系统提示词</h4>
          <CopyButton
            text={iteration.promptTemplate}
            label="复制提示词"
            className="coach-icon-button"
            size={13}
          />
        </div>
        <pre className="coach-prompt-box">{iteration.promptTemplate}</pre>
      </section>
      <section className="coach-round-section">
        <h4>用例评测</h4>
        <ul className="coach-evals">
          {iteration.caseEvaluations.map((evaluation, index) => (
            <EvaluationRow
              key={`${index}:${evaluation.caseId}:${evaluation.modelId}`}
              evaluation={evaluation}
              caseName={caseNames.get(evaluation.caseId) ?? evaluation.caseId}
              modelName={modelNames.get(evaluation.modelId) ?? evaluation.modelId}
            />
          ))}
        </ul>
      </section>
      {showsAnalysis(iteration) ? (
        <section className="coach-round-section">
          <h4>优化分析</h4>
          <div className="coach-analysis">
            {iteration.analysis || '优化模型正在分析失败用例...'}
          </div>
        </section>
      ) : null}
      {iteration.improvedPrompt ? (
        <section className="coach-round-section">
          <div className="coach-round-section-head">
            <h4>候选提示词对比</h4>
            <button
              type="button"
              className="coach-adopt"
              onClick={() => onAdopt(iteration.improvedPrompt)}
            >
              采纳此版本
            </button>
          </div>
          <div className="coach-compare">
            <Pane title="优化前" text={iteration.promptTemplate} tone="before" />
            <Pane title="优化后" text={iteration.improvedPrompt} tone="after" />
          </div>
        </section>
      ) : null}
    </div>
  );
}

export const IterationCard = memo(function IterationCard({
  iteration,
  targetAccuracy,
  startsOpen,
  caseNames,
  modelNames,
  onAdopt,
}: IterationCardProps) {
  const [open, setOpen] = useState(startsOpen);
  const Chevron = open ? ChevronDown : ChevronRight;
  return (
    <article
      className={open ? 'coach-round is-open' : 'coach-round'}
      aria-label={roundTitle(iteration.iterationNumber)}
      data-round-id={iteration.id}
    >
      <button
        type="button"
        className="coach-round-head"
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
      >
        <Chevron size={15} aria-hidden />
        <span className="coach-round-title">{roundTitle(iteration.iterationNumber)}</span>
        {iteration.isBest ? (
          <span className="coach-badge is-good">
            <Sparkles size={11} aria-hidden />
            最佳
          </span>
        ) : null}
        <span className="coach-round-passed">{`${iteration.passedCount}/${iteration.totalCount} 通过`}</span>
        <span
          className={`coach-round-score is-${scoreTone(iteration.score, targetAccuracy)}`}
        >{`${percent(iteration.score)}%`}</span>
      </button>
      {open ? (
        <IterationBody
          iteration={iteration}
          caseNames={caseNames}
          modelNames={modelNames}
          onAdopt={onAdopt}
        />
      ) : null}
    </article>
  );
});
