#pragma once
// The two texts the coach model is sent, each as the only (user) message of its request: the
// judge's, which scores one answer, and the optimizer's, which reads a scored round and proposes
// a better prompt. Their wording is fixed to the character: models are tuned against it, and
// the rounds of earlier runs were judged by it. Free-threaded.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/coach/coach_records.h"

namespace kivotra::coach {

// One round as the optimizer sees the task's history.
struct PromptVersion {
  std::int64_t iterationNumber = 0;
  double score = 0;
  std::string prompt;
};

// The judge's text for `evaluation` (its input, reference answer and answer filled in): the
// reference answer for an objective task, the note on subjective judging otherwise; the answer
// whole; the task's criteria and knowledge; the pass mark with two decimals.
std::string buildJudgePrompt(const OptimizationTask& task, const CaseEvaluation& evaluation);

// The optimizer's text for the round that evaluated `prompt` (as written, unfilled) with
// `evaluations` as its results: the failed evaluations, the best-scored ones as examples (at most
// the task's exampleCount, answers cut to 4000 characters) and `history`, every round of the task
// in order.
std::string buildOptimizerPrompt(const OptimizationTask& task, std::string_view prompt,
                                 const std::vector<CaseEvaluation>& evaluations,
                                 const std::vector<PromptVersion>& history);

// `value` with exactly `digits` decimals, as the web platform's toFixed writes it: rounded from
// its exact binary value, halves away from zero ("0.0625" to three decimals is "0.063").
std::string fixedDecimals(double value, int digits);

}  // namespace kivotra::coach
