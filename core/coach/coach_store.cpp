/*
 * Holds the coach's tasks as immutable records and changes them by building a new state beside the
 * old one. An edit goes down through editTasks, editIterations and editEvaluations, which extend
 * the path and pick the matching records; on the way back each level copies its record only if
 * something below it changed. The ops gather in one StorePatch meanwhile, and commit hands state
 * and patch to the PersistentStore together. An edit that changes nothing commits the current
 * state with an empty patch, so the save callback still goes to the store.
 */
#include "core/coach/coach_store.h"

#include "core/app/item_list.h"
#include "core/base/json_util.h"
#include "core/base/uuid.h"
#include "core/coach/coach_diff.h"
#include "core/coach/coach_migration.h"
#include "core/coach/coach_normalize.h"
#include "core/coach/coach_record_parts.h"

namespace kivotra::coach {
namespace {

using app::PatchOp;
using app::StorePatch;

std::int64_t clockNow(const CoachStore::Clock& clock) {
  return clock ? clock() : base::nowEpochMs();
}

app::StoreSpec<CoachState> coachSpec(CoachStore::Clock clock) {
  app::StoreSpec<CoachState> spec;
  spec.recordName = CoachStore::kRecordName;
  spec.version = CoachStore::kVersion;
  spec.migrate = [clock = std::move(clock)](Json state, double storedVersion) {
    return migrateCoachState(state, storedVersion, clockNow(clock));
  };
  spec.toFields = &CoachStore::toFields;
  spec.fromFields = &CoachStore::fromFields;
  // In parts: a streamed piece then costs a write of its round, not of every round run so far.
  spec.savedStateParts = [cache = std::make_shared<CoachRecordParts>()](const CoachState& state) {
    // Held through a shared_ptr, so copies of this function use one cache and a later write finds
    // the texts made by an earlier one.
    return cache->savedStateParts(state);
  };
  return spec;
}

// A state with `sessions` and everything else of `current`.
std::shared_ptr<CoachState> withSessions(const CoachState& current,
                                         std::vector<OptimizationTaskPtr> sessions) {
  // Just pointers are copied for the tasks, which both states then share. A new member of
  // CoachState must be copied here too, or the edits that build their state this way would reset
  // it.
  auto next = std::make_shared<CoachState>();
  next->sessions = std::move(sessions);
  next->currentSessionId = current.currentSessionId;
  next->extra = current.extra;
  return next;
}

// `after` in place of `before`, with the ops between them; `before` itself when nothing changed.
template <typename Record>
std::shared_ptr<const Record> replaced(const std::shared_ptr<const Record>& before, Record after,
                                       const Json& path, StorePatch& patch) {
  // `patch` may already hold ops of other records in the same edit, so the count before the diff
  // is the mark to compare with, not zero. Handing back `before` itself tells the calling level
  // that nothing changed, and it then copies nothing.
  std::size_t opsBefore = patch.size();
  diffRecord(*before, after, path, patch);
  if (patch.size() == opsBefore) return before;
  return std::make_shared<const Record>(std::move(after));
}

}  // namespace

CoachStore::CoachStore(app::RecordWriter& writer, Clock now)
    : now_(std::move(now)), store_(coachSpec(now_), writer, CoachState{}) {}

std::int64_t CoachStore::now() const {
  return clockNow(now_);
}

Json CoachStore::toFields(const CoachState& state) {
  return coachStateFields(state);
}

CoachState CoachStore::fromFields(const Json& fields) {
  return coachStateFromFields(fields);
}

OptimizationTaskPtr CoachStore::findSession(std::string_view id) const {
  return app::findById(state()->sessions, id);
}

OptimizationTaskPtr CoachStore::currentSession() const {
  const auto& id = state()->currentSessionId;
  return id ? findSession(*id) : nullptr;
}

std::string CoachStore::createSession(app::SaveCallback onSaved) {
  std::int64_t at = now();
  // Members not set here are left to normalizeTask. The id used below is that of the normalised
  // task, not of the seed.
  Json seed = Json::object();
  seed["id"] = base::newUuid();
  seed["name"] = kDefaultTaskName;
  seed["createdAt"] = at;
  seed["updatedAt"] = at;
  seed["cases"] = Json::array({toJson(newTestCase())});
  auto task = std::make_shared<const OptimizationTask>(normalizeTask(seed, at));

  const CoachState& current = *state();
  std::vector<OptimizationTaskPtr> sessions;
  sessions.reserve(current.sessions.size() + 1);
  sessions.push_back(task);
  sessions.insert(sessions.end(), current.sessions.begin(), current.sessions.end());
  auto next = withSessions(current, std::move(sessions));
  next->currentSessionId = task->id;
  StorePatch patch;
  // Index 0 mirrors the new task going ahead of the old ones in `sessions`; list and patch must
  // agree on the position.
  patch.push_back(PatchOp{PatchOp::Kind::Insert, Json::array({"sessions"}), toJson(*task), 0});
  patch.push_back(app::setIdOp("currentSessionId", task->id));
  commit(std::move(next), std::move(patch), std::move(onSaved));
  return task->id;
}

void CoachStore::deleteSession(std::string_view id, app::SaveCallback onSaved) {
  const CoachState& current = *state();
  std::vector<OptimizationTaskPtr> sessions = current.sessions;
  StorePatch patch = app::eraseById(sessions, Json::array({"sessions"}), id);
  if (patch.empty()) return commit(state(), {}, std::move(onSaved));
  auto next = withSessions(current, std::move(sessions));
  // With tasks A, B, C and A current, deleting A makes B current and adds an op for the id;
  // deleting B leaves A current and the patch has just the removal.
  if (current.currentSessionId == id) {
    next->currentSessionId = next->sessions.empty()
                                 ? std::nullopt
                                 : std::optional<std::string>(next->sessions.front()->id);
    patch.push_back(app::setIdOp("currentSessionId", next->currentSessionId));
  }
  commit(std::move(next), std::move(patch), std::move(onSaved));
}

void CoachStore::setCurrentSession(std::optional<std::string> id, app::SaveCallback onSaved) {
  if (state()->currentSessionId == id) return commit(state(), {}, std::move(onSaved));
  auto next = withSessions(*state(), state()->sessions);
  next->currentSessionId = std::move(id);
  StorePatch patch{app::setIdOp("currentSessionId", next->currentSessionId)};
  commit(std::move(next), std::move(patch), std::move(onSaved));
}

// Runs `edit` on the tasks with `id` and builds the new list from the results. `edit` must leave
// the record it gets untouched, since older states share it, and must add ops to the patch for
// exactly what it changes. It can run more than once when tasks share an id, so it must not move
// from what it captured.
template <typename Edit>
void CoachStore::editTasks(std::string_view id, app::SaveCallback onSaved, Edit edit) {
  const CoachState& current = *state();
  std::vector<OptimizationTaskPtr> sessions;
  StorePatch patch;
  bool changed =
      app::editById(current.sessions, sessions, Json::array({"sessions"}), id, patch, edit);
  if (!changed) return commit(state(), {}, std::move(onSaved));
  commit(withSessions(current, std::move(sessions)), std::move(patch), std::move(onSaved));
}

template <typename Edit>
void CoachStore::editIterations(std::string_view id, std::string_view iterationId,
                                app::SaveCallback onSaved, Edit edit) {
  // The same `patch` is passed down and childPath extends the task's path, so ops made for a round
  // already start at the root of the state. Capturing by reference works because the edit runs
  // before editTasks returns.
  editTasks(id, std::move(onSaved),
            [&](const OptimizationTaskPtr& task, const Json& path, StorePatch& patch) {
              std::vector<OptimizationIterationPtr> rounds;
              bool changed = app::editById(task->iterations, rounds, childPath(path, "iterations"),
                                           iterationId, patch, edit);
              if (!changed) return task;
              auto copy = std::make_shared<OptimizationTask>(*task);
              copy->iterations = std::move(rounds);
              return OptimizationTaskPtr(std::move(copy));
            });
}

template <typename Edit>
void CoachStore::editEvaluations(std::string_view id, std::string_view iterationId,
                                 std::string_view caseId, std::string_view modelId,
                                 app::SaveCallback onSaved, Edit edit) {
  editIterations(
      id, iterationId, std::move(onSaved),
      [&](const OptimizationIterationPtr& round, const Json& path, StorePatch& patch) {
        std::vector<CaseEvaluationPtr> evaluations;
        // An evaluation is found by case and model together, since one case can run on several
        // models: for case c1 on m1 and m2, a piece for m2 must not reach the output of m1.
        bool changed = app::editItems(
            round->caseEvaluations, evaluations, childPath(path, "caseEvaluations"), patch,
            [&](const CaseEvaluation& e) { return e.caseId == caseId && e.modelId == modelId; },
            edit);
        if (!changed) return round;
        auto copy = std::make_shared<OptimizationIteration>(*round);
        copy->caseEvaluations = std::move(evaluations);
        return OptimizationIterationPtr(std::move(copy));
      });
}

void CoachStore::updateConfig(std::string_view id, const Json& patch, app::SaveCallback onSaved) {
  std::int64_t at = now();
  editTasks(id, std::move(onSaved),
            [&](const OptimizationTaskPtr& task, const Json& path, StorePatch& ops) {
              return replaced(task, patchTask(*task, patch, at), path, ops);
            });
}

void CoachStore::addIteration(std::string_view id, OptimizationIteration iteration,
                              app::SaveCallback onSaved) {
  auto round = std::make_shared<const OptimizationIteration>(std::move(iteration));
  std::int64_t at = now();
  editTasks(id, std::move(onSaved),
            [&](const OptimizationTaskPtr& task, const Json& path, StorePatch& ops) {
              auto copy = std::make_shared<OptimizationTask>(*task);
              copy->iterations.push_back(round);
              copy->updatedAt = at;
              // Pushes just the new round. A round is always added, so unlike `replaced` this edit
              // never returns the old task.
              ops.push_back(PatchOp{PatchOp::Kind::Push, childPath(path, "iterations"),
                                    Json::array({toJson(*round)})});
              if (task->updatedAt != at)
                ops.push_back(PatchOp{PatchOp::Kind::Set, childPath(path, "updatedAt"), at});
              return OptimizationTaskPtr(std::move(copy));
            });
}

void CoachStore::updateIteration(std::string_view id, std::string_view iterationId,
                                 const Json& patch, app::SaveCallback onSaved) {
  editIterations(id, iterationId, std::move(onSaved),
                 [&](const OptimizationIterationPtr& round, const Json& path, StorePatch& ops) {
                   return replaced(round, withPatch(*round, patch), path, ops);
                 });
}

void CoachStore::appendOptimizerContent(std::string_view id, std::string_view iterationId,
                                        std::string_view text, app::SaveCallback onSaved) {
  editIterations(id, iterationId, std::move(onSaved),
                 [&](const OptimizationIterationPtr& round, const Json& path, StorePatch& ops) {
                   // An empty piece still matters the first time, as it switches the status to
                   // "streaming". Once that is set it would change nothing, so the old pointer
                   // goes back.
                   if (text.empty() && round->optimizerStatus == "streaming") return round;
                   auto copy = std::make_shared<OptimizationIteration>(*round);
                   copy->optimizerContent += text;
                   // The op carries just the piece. "Hel" and then "lo" on a round not yet
                   // streaming give Append "Hel" with a Set of the status, then a single Append
                   // "lo", however long the text has grown.
                   if (!text.empty())
                     ops.push_back(PatchOp{PatchOp::Kind::Append,
                                           childPath(path, "optimizerContent"), std::string(text)});
                   if (copy->optimizerStatus != "streaming") {
                     copy->optimizerStatus = "streaming";
                     ops.push_back(PatchOp{PatchOp::Kind::Set, childPath(path, "optimizerStatus"),
                                           "streaming"});
                   }
                   return OptimizationIterationPtr(std::move(copy));
                 });
}

void CoachStore::appendEvaluationContent(std::string_view id, std::string_view iterationId,
                                         std::string_view caseId, std::string_view modelId,
                                         std::string_view text, app::SaveCallback onSaved) {
  editEvaluations(
      id, iterationId, caseId, modelId, std::move(onSaved),
      [&](const CaseEvaluationPtr& evaluation, const Json& path, StorePatch& ops) {
        if (text.empty() && evaluation->status == "streaming") return evaluation;
        auto copy = std::make_shared<CaseEvaluation>(*evaluation);
        copy->output += text;
        if (!text.empty())
          ops.push_back(
              PatchOp{PatchOp::Kind::Append, childPath(path, "output"), std::string(text)});
        // A piece that arrives after another status was set turns it back to "streaming", so a
        // final status must be stored after the last piece.
        if (copy->status != "streaming") {
          copy->status = "streaming";
          ops.push_back(PatchOp{PatchOp::Kind::Set, childPath(path, "status"), "streaming"});
        }
        return CaseEvaluationPtr(std::move(copy));
      });
}

void CoachStore::updateEvaluation(std::string_view id, std::string_view iterationId,
                                  std::string_view caseId, std::string_view modelId,
                                  const Json& patch, app::SaveCallback onSaved) {
  editEvaluations(id, iterationId, caseId, modelId, std::move(onSaved),
                  [&](const CaseEvaluationPtr& evaluation, const Json& path, StorePatch& ops) {
                    return replaced(evaluation, withPatch(*evaluation, patch), path, ops);
                  });
}

void CoachStore::adoptPrompt(std::string_view id, std::string prompt, app::SaveCallback onSaved) {
  std::int64_t at = now();
  editTasks(id, std::move(onSaved),
            [&](const OptimizationTaskPtr& task, const Json& path, StorePatch& ops) {
              OptimizationTask adopted = *task;
              // Copied, not moved: with several tasks under one id the edit runs again and still
              // needs the text.
              adopted.promptTemplate = prompt;
              adopted.updatedAt = at;
              return replaced(task, std::move(adopted), path, ops);
            });
}

void CoachStore::resetIterations(std::string_view id, app::SaveCallback onSaved) {
  std::int64_t at = now();
  editTasks(id, std::move(onSaved),
            [&](const OptimizationTaskPtr& task, const Json& path, StorePatch& ops) {
              OptimizationTask reset = *task;
              reset.iterations.clear();
              // The task's present prompt becomes the baseline: an adopted prompt is kept, while a
              // better one that was found but not adopted is overwritten here.
              reset.bestPrompt = reset.promptTemplate;
              reset.bestScore = 0;
              reset.bestIteration = -1;
              reset.status = "idle";
              reset.error = std::nullopt;
              reset.updatedAt = at;
              return replaced(task, std::move(reset), path, ops);
            });
}

void CoachStore::setState(StatePtr next, app::SaveCallback onSaved) {
  if (next == nullptr || next == state()) return commit(state(), {}, std::move(onSaved));
  Json before = toFields(*state());
  Json after = toFields(*next);
  StorePatch patch;
  for (auto it = after.begin(); it != after.end(); ++it) {
    const Json* old = base::findMember(before, it.key());
    // Compares whole top-level fields, so one changed character in one round puts all of
    // `sessions` into a Set.
    if (old == nullptr || *old != it.value())
      patch.push_back(PatchOp{PatchOp::Kind::Set, Json::array({it.key()}), it.value()});
  }
  // Fields that only the old state had, which can come from its `extra`, need a Remove, or a
  // mirror that replays the patch would keep them.
  for (auto it = before.begin(); it != before.end(); ++it)
    if (!after.contains(it.key()))
      patch.push_back(PatchOp{PatchOp::Kind::Remove, Json::array({it.key()}), nullptr});
  commit(std::move(next), std::move(patch), std::move(onSaved));
}

// `next` and `patch` must describe the same change: listeners get both, and a mirror fed by the
// patch would otherwise drift from the state.
void CoachStore::commit(StatePtr next, app::StorePatch patch, app::SaveCallback onSaved) {
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
}

}  // namespace kivotra::coach
