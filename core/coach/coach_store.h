#pragma once
// CoachStore: the optimization tasks of the coach mode, in the record "kivotra-coach" (version 3;
// saved fields `sessions` and `currentSessionId`). A record of any other version is migrated at
// load (every task through normalizeTask) and written back at once; a record of version 3 is
// loaded as stored. Only createSession and updateConfig normalise; the other operations store
// what they are given. Operations on an unknown id change nothing.
//
// A run appends every streamed piece of every evaluation, so an operation copies only the path
// from the state down to what it changes (the task list, one task, its round list, one round, its
// evaluation list, one evaluation) and shares the rest; the record is written in parts (each
// task's own members and each of its rounds, coach_record_parts.h), made on the storage writer
// thread from cached texts, so a write carries the rounds that changed. Each change is
// also described as a StorePatch (paths from the root of toFields()): a streamed piece is one
// Append to one `output`.
//
// All members are for the main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/persistent_store.h"
#include "core/app/store_patch.h"
#include "core/base/json.h"
#include "core/coach/coach_records.h"
#include "core/coach/coach_state.h"

namespace kivotra::coach {

class CoachStore {
 public:
  static constexpr const char* kRecordName = "kivotra-coach";
  static constexpr int kVersion = 3;

  using StatePtr = std::shared_ptr<const CoachState>;
  using Listener = app::PersistentStore<CoachState>::Listener;
  using ListenerId = app::PersistentStore<CoachState>::ListenerId;
  // Milliseconds since the epoch: the time that tasks and rounds are stamped with.
  using Clock = std::function<std::int64_t()>;

  // Creates the store and loads (and, for another version, migrates) it from its record.
  // `writer` must outlive it; `now` defaults to the system clock.
  explicit CoachStore(app::RecordWriter& writer, Clock now = {});

  // The current state.
  const StatePtr& state() const { return store_.state(); }

  // The first task with `id`, or null.
  OptimizationTaskPtr findSession(std::string_view id) const;
  // The task `currentSessionId` names, or null.
  OptimizationTaskPtr currentSession() const;

  // Puts a new task (normalised, with one new test case) first and makes it current; returns
  // its id.
  std::string createSession(app::SaveCallback onSaved = {});

  // Removes the task; when it was current, the first remaining task (or none) becomes current.
  void deleteSession(std::string_view id, app::SaveCallback onSaved = {});

  // Sets `currentSessionId` (null for none); the id is not checked.
  void setCurrentSession(std::optional<std::string> id, app::SaveCallback onSaved = {});

  // The task becomes normalizeTask of the task with every member of `patch` laid over it and
  // `updatedAt` = now.
  void updateConfig(std::string_view id, const Json& patch, app::SaveCallback onSaved = {});

  // Appends the round as given to the task's `iterations`; `updatedAt` = now.
  void addIteration(std::string_view id, OptimizationIteration iteration,
                    app::SaveCallback onSaved = {});

  // Lays `patch` over the round `iterationId` of the task (see withPatch).
  void updateIteration(std::string_view id, std::string_view iterationId, const Json& patch,
                       app::SaveCallback onSaved = {});

  // Appends `text` to the round's `optimizerContent`; its `optimizerStatus` becomes "streaming".
  void appendOptimizerContent(std::string_view id, std::string_view iterationId,
                              std::string_view text, app::SaveCallback onSaved = {});

  // Appends `text` to the `output` of the round's evaluation of `caseId` on `modelId`; its
  // `status` becomes "streaming".
  void appendEvaluationContent(std::string_view id, std::string_view iterationId,
                               std::string_view caseId, std::string_view modelId,
                               std::string_view text, app::SaveCallback onSaved = {});

  // Lays `patch` over the round's evaluation of `caseId` on `modelId` (see withPatch).
  void updateEvaluation(std::string_view id, std::string_view iterationId, std::string_view caseId,
                        std::string_view modelId, const Json& patch,
                        app::SaveCallback onSaved = {});

  // Sets `promptTemplate` to `prompt` and `updatedAt` to now; the best fields stay.
  void adoptPrompt(std::string_view id, std::string prompt, app::SaveCallback onSaved = {});

  // Clears the rounds: `iterations` empty, `bestPrompt` = `promptTemplate`, `bestScore` 0,
  // `bestIteration` -1, `status` "idle", no `error`, `updatedAt` = now.
  void resetIterations(std::string_view id, app::SaveCallback onSaved = {});

  // Replaces the whole state (saved like any change; the patch sets each changed field).
  void setState(StatePtr next, app::SaveCallback onSaved = {});

  // Calls `listener` after every change with the new and the previous state and the change as
  // patch ops (the view bridge forwards them to the UI's mirror as they are).
  ListenerId subscribe(Listener listener) { return store_.subscribe(std::move(listener)); }
  // Stops calling a listener; unknown ids are ignored.
  void unsubscribe(ListenerId id) { store_.unsubscribe(id); }

  // How loading went, and whether changes reach the storage.
  app::LoadOutcome loadOutcome() const { return store_.loadOutcome(); }
  bool persistent() const { return store_.persistent(); }

  // The saved fields of `state` (coachStateFields). Free-threaded.
  static Json toFields(const CoachState& state);
  // The state stored as `fields`, records as they are (coachStateFromFields). Free-threaded.
  static CoachState fromFields(const Json& fields);

 private:
  using Path = Json;

  // Makes `next` the state, described by `patch` (the current state: nothing changes).
  void commit(StatePtr next, app::StorePatch patch, app::SaveCallback onSaved);
  // Replaces every task with `id` by edit(task, path, patch) (the same pointer: unchanged).
  template <typename Edit>
  void editTasks(std::string_view id, app::SaveCallback onSaved, Edit edit);
  // As editTasks, for the rounds with `iterationId` of the tasks with `id`.
  template <typename Edit>
  void editIterations(std::string_view id, std::string_view iterationId, app::SaveCallback onSaved,
                      Edit edit);
  // As editIterations, for the evaluations of `caseId` on `modelId` in those rounds.
  template <typename Edit>
  void editEvaluations(std::string_view id, std::string_view iterationId, std::string_view caseId,
                       std::string_view modelId, app::SaveCallback onSaved, Edit edit);
  std::int64_t now() const;

  Clock now_;  // before store_: loading may migrate, which stamps times
  app::PersistentStore<CoachState> store_;
};

}  // namespace kivotra::coach
