/*
 * Builds the JSON text of a coach state from the top down, each level asking for its elements'
 * texts only when its own text is not cached. Records are known by address, so a change is seen
 * only when a new shared object replaces the old one; a record altered in place would keep its old
 * text. Each call fills a fresh generation from the previous one and puts it in place at the end,
 * holding one lock throughout.
 */
#include "core/coach/coach_record_text.h"

#include <string_view>

#include "core/base/json_util.h"
#include "core/coach/record_fields.h"

namespace kivotra::coach {
namespace {

// Writes the members of one JSON object, in the order they are given.
class ObjectText {
 public:
  // Opens the brace at once; close() has to be called once after the last member, as no destructor
  // does it.
  explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
  // Starts the member `name`; its value text follows.
  std::string& member(std::string_view name) {
    // The comma goes before a member rather than after it, so a field that is left out leaves no
    // stray comma.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += base::dumpJson(Json(std::string(name)));
    out_ += ':';
    return out_;
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The text of `record` as toJson writes it, with the list member `listName` written by
// `writeList` (from cached element texts).
template <typename Record, typename WriteList>
std::string recordText(const detail::FieldRules<Record>& rules, const Record& record,
                       std::string_view listName, WriteList writeList) {
  std::string out;
  ObjectText object(out);
  for (const auto& rule : rules) {
    // The list is written at its place in the rules' order. Its rule's get is not called, as that
    // would serialise every element again.
    if (rule.name == listName) {
      writeList(object.member(rule.name));
      continue;
    }
    if (std::optional<Json> value = rule.get(record))
      object.member(rule.name) += base::dumpJson(*value);
  }
  // An extra member named like a known field is dropped, as in writeRecord; otherwise the object
  // could hold the same key twice.
  for (auto it = record.extra.begin(); it != record.extra.end(); ++it)
    if (detail::findRule(rules, it.key()) == nullptr)
      object.member(it.key()) += base::dumpJson(it.value());
  object.close();
  return out;
}

// The cached text of `record` from the last generation, carried into `next` (with `onHit`
// carrying the texts of its elements, which a later change of the record can reuse), or the text
// made by `make` (and `made` counted).
template <typename Record, typename Texts, typename Make, typename OnHit>
const std::string& cachedText(const std::shared_ptr<const Record>& record, Texts& last, Texts& next,
                              std::size_t& made, Make make, OnHit onHit) {
  // A record met twice in one call is taken from this generation, so it is not counted again.
  if (auto found = next.find(record.get()); found != next.end()) return *found->second.second;
  std::shared_ptr<const std::string> text;
  if (auto found = last.find(record.get()); found != last.end()) {
    text = found->second.second;
    // A hit does not visit the elements. Without carrying them, their texts would go with the old
    // generation and the next change of this record would serialise them all again.
    onHit();
  } else {
    text = std::make_shared<const std::string>(make());
    ++made;
  }
  // The entry holds the record too, so its address cannot pass to a new record that would then
  // find a stale text. The returned reference is to the shared string and survives a rehash of the
  // map.
  return *next.emplace(record.get(), std::make_pair(record, std::move(text))).first->second.second;
}

}  // namespace

// Example: a task has rounds R1 and R2, R2 holds evaluations E1 and E2, and E2 is replaced, which
// also gives a new R2 and a new task. The texts of R1 and E1 are reused, and lastStats() gives 1
// task, 1 round and 1 evaluation.
std::string CoachTextCache::savedStateText(const CoachState& state) {
  std::lock_guard guard(lock_);
  stats_ = {};
  Generation next;
  std::string out;
  ObjectText object(out);
  // This is a reference to `out` itself, so the list must be closed before the next member is
  // started.
  std::string& sessions = object.member("sessions");
  sessions += '[';
  for (std::size_t i = 0; i < state.sessions.size(); ++i) {
    if (i > 0) sessions += ',';
    sessions += taskText(state.sessions[i], next);
  }
  sessions += ']';
  object.member("currentSessionId") +=
      state.currentSessionId ? base::dumpJson(Json(*state.currentSessionId)) : "null";
  for (auto it = state.extra.begin(); it != state.extra.end(); ++it)
    if (it.key() != "sessions" && it.key() != "currentSessionId")
      object.member(it.key()) += base::dumpJson(it.value());
  object.close();
  // Records that left the state leave the cache with this generation.
  last_ = std::move(next);
  return out;
}

CoachTextCache::Stats CoachTextCache::lastStats() const {
  std::lock_guard guard(lock_);
  return stats_;
}

const std::string& CoachTextCache::taskText(const OptimizationTaskPtr& task, Generation& next) {
  return cachedText(
      task, last_.tasks, next.tasks, stats_.tasks,
      [&] {
        return recordText(detail::taskRules(), *task, "iterations", [&](std::string& out) {
          out += '[';
          for (std::size_t i = 0; i < task->iterations.size(); ++i) {
            if (i > 0) out += ',';
            out += iterationText(task->iterations[i], next);
          }
          out += ']';
        });
      },
      [&] { carryIterations(*task, next); });
}

// Goes down to the evaluations as well: a changed task may keep this round, and a changed round
// may keep its evaluations.
void CoachTextCache::carryIterations(const OptimizationTask& task, Generation& next) {
  for (const OptimizationIterationPtr& iteration : task.iterations) {
    auto found = last_.iterations.find(iteration.get());
    if (found == last_.iterations.end()) continue;
    next.iterations.insert(*found);
    carryEvaluations(*iteration, next);
  }
}

void CoachTextCache::carryEvaluations(const OptimizationIteration& iteration, Generation& next) {
  for (const CaseEvaluationPtr& evaluation : iteration.caseEvaluations) {
    auto found = last_.evaluations.find(evaluation.get());
    if (found != last_.evaluations.end()) next.evaluations.insert(*found);
  }
}

const std::string& CoachTextCache::iterationText(const OptimizationIterationPtr& iteration,
                                                 Generation& next) {
  return cachedText(
      iteration, last_.iterations, next.iterations, stats_.iterations,
      [&] {
        return recordText(detail::iterationRules(), *iteration, "caseEvaluations",
                          [&](std::string& out) {
                            out += '[';
                            for (std::size_t i = 0; i < iteration->caseEvaluations.size(); ++i) {
                              if (i > 0) out += ',';
                              out += evaluationText(iteration->caseEvaluations[i], next);
                            }
                            out += ']';
                          });
      },
      [&] { carryEvaluations(*iteration, next); });
}

const std::string& CoachTextCache::evaluationText(const CaseEvaluationPtr& evaluation,
                                                  Generation& next) {
  return cachedText(
      evaluation, last_.evaluations, next.evaluations, stats_.evaluations,
      [&] { return base::dumpJson(toJson(*evaluation)); }, [] {});
}

}  // namespace kivotra::coach
