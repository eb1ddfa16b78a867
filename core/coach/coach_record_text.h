#pragma once
// CoachTextCache: the JSON text of the coach record's saved fields, made on the storage writer
// thread. A run appends every streamed piece of every evaluation to the store, so the record is
// rewritten while only one evaluation (or a few) changed since the last write; the text of every
// task, round and evaluation that is still the same shared object is taken from the last text
// made instead of being serialised again.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/coach/coach_state.h"

namespace kivotra::coach {

class CoachTextCache {
 public:
  // How many records the last call serialised anew (the rest came from the cache).
  struct Stats {
    std::size_t tasks = 0;
    std::size_t iterations = 0;
    std::size_t evaluations = 0;
  };

  // The text of coachStateFields(state), byte for byte. The cache keeps the texts of this
  // state's records (and the records themselves, so that their addresses stay theirs) until the
  // next call. Any thread; calls are serialised.
  std::string savedStateText(const CoachState& state);

  // What the last savedStateText call serialised anew. Any thread.
  Stats lastStats() const;

 private:
  template <typename Record>
  using Texts = std::unordered_map<
      const Record*, std::pair<std::shared_ptr<const Record>, std::shared_ptr<const std::string>>>;
  struct Generation {
    Texts<OptimizationTask> tasks;
    Texts<OptimizationIteration> iterations;
    Texts<CaseEvaluation> evaluations;
  };

  const std::string& taskText(const OptimizationTaskPtr& task, Generation& next);
  const std::string& iterationText(const OptimizationIterationPtr& iteration, Generation& next);
  const std::string& evaluationText(const CaseEvaluationPtr& evaluation, Generation& next);
  // Carry the cached texts of a reused record's elements into `next`.
  void carryIterations(const OptimizationTask& task, Generation& next);
  void carryEvaluations(const OptimizationIteration& iteration, Generation& next);

  mutable std::mutex lock_;
  Generation last_;
  Stats stats_;
};

}  // namespace kivotra::coach
