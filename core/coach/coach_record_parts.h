#pragma once
// CoachRecordParts: the coach record's saved fields as RecordParts (core/app/record_storage.h),
// made on the storage writer thread. A run appends every streamed piece to one evaluation of one
// round, and a task gathers its rounds run after run: written whole, each write of the record
// would cost every round ever run. In parts (the task's members before its rounds, each round,
// the task's members after them) a write carries the round that changed and the task's own
// members, so it costs the same with one round as with fifty.
//
// The parts join to exactly the text of coachStateFields(state); a part's text keeps its
// pointer while its record is the same shared object, so the writer skips it.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/app/record_storage.h"
#include "core/coach/coach_state.h"

namespace kivotra::coach {

class CoachRecordParts {
 public:
  // How many texts the last call made anew (the rest came from the cache).
  struct Stats {
    std::size_t tasks = 0;
    std::size_t iterations = 0;
    std::size_t evaluations = 0;
  };

  // The saved fields of `state` in parts. The texts of this state's records are kept (with the
  // records, so that their addresses stay theirs) until the next call. Any thread; calls are
  // serialised.
  app::RecordParts savedStateParts(const CoachState& state);

  // What the last call made anew. Any thread.
  Stats lastStats() const;

 private:
  using Text = std::shared_ptr<const std::string>;
  struct PairHash {
    template <typename Pointer>
    std::size_t operator()(const std::pair<Pointer, bool>& key) const {
      return std::hash<Pointer>()(key.first) ^ static_cast<std::size_t>(key.second);
    }
  };
  template <typename Record>
  struct Entry {
    std::shared_ptr<const Record> record;  // held: its address names it in the cache
    Text text;
  };
  // Keyed by the record's address and whether its text begins with a comma.
  template <typename Record>
  using Texts = std::unordered_map<std::pair<const Record*, bool>, Entry<Record>, PairHash>;
  struct TaskTexts {
    std::shared_ptr<const OptimizationTask> record;
    Text head;  // "{…members before the rounds…,"iterations":["
    Text tail;  // "]…members after them…}"
  };
  struct Generation {
    std::unordered_map<std::pair<const OptimizationTask*, bool>, TaskTexts, PairHash> tasks;
    Texts<OptimizationIteration> iterations;
    std::unordered_map<const CaseEvaluation*, Entry<CaseEvaluation>> evaluations;
  };

  const TaskTexts& taskTexts(const OptimizationTaskPtr& task, bool comma, Generation& next);
  const Text& iterationText(const OptimizationIterationPtr& iteration, bool comma,
                            Generation& next);
  const std::string& evaluationText(const CaseEvaluationPtr& evaluation, Generation& next);

  mutable std::mutex lock_;
  Generation last_;
  Stats stats_;
};

}  // namespace kivotra::coach
