#pragma once
// WorkflowStore: the standalone workflows that the sidebar lists and the editor saves to, in the
// record "kivotra-workflows" (version 0, saved fields `workflows` and `currentWorkflowId`).
//
// Records are immutable and shared between states, so an operation copies only the record it
// changes. Listeners are told each change as a StorePatch as well, for the view bridge.
//
// Members are for the main thread only, unless noted.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/persistent_store.h"
#include "core/app/store_patch.h"
#include "core/base/json.h"
#include "core/workflow/workflow_graph.h"
#include "core/workflow/workflow_record.h"

namespace kivotra::workflow {

// Name of a workflow made with the sidebar's new-item button.
inline constexpr const char* kNewWorkflowName = "新工作流";
// Name of an imported workflow whose graph has none.
inline constexpr const char* kImportedWorkflowName = "导入工作流";

using WorkflowRecordPtr = std::shared_ptr<const WorkflowRecord>;

struct WorkflowState {
  std::vector<WorkflowRecordPtr> workflows;  // oldest first
  std::optional<std::string> currentWorkflowId;
  Json extra = Json::object();  // saved fields this version does not know, written back as read
};

class WorkflowStore {
 public:
  static constexpr const char* kRecordName = "kivotra-workflows";
  static constexpr int kVersion = 0;

  using StatePtr = std::shared_ptr<const WorkflowState>;
  using Listener = app::PersistentStore<WorkflowState>::Listener;
  using ListenerId = app::PersistentStore<WorkflowState>::ListenerId;
  // Milliseconds since the epoch: the time that records are stamped with.
  using Clock = std::function<std::int64_t()>;

  // Creates the store and loads it from its record. `writer` must outlive it; `now` defaults to
  // the system clock.
  explicit WorkflowStore(app::RecordWriter& writer, Clock now = {});

  // The current state.
  const StatePtr& state() const { return store_.state(); }

  // The record with `id`, or null.
  WorkflowRecordPtr findWorkflow(std::string_view id) const;

  // Appends a record holding a new default workflow named `name` (graph and record alike),
  // selects it and returns its id.
  std::string createWorkflow(std::string name = kNewWorkflowName, app::SaveCallback onSaved = {});

  // Appends a record holding `graph` as it is, named after the graph ("导入工作流" when it has no
  // name), selects it and returns its id.
  std::string importWorkflow(WorkflowGraph graph, std::string description = "",
                             app::SaveCallback onSaved = {});

  // Lays `patch` over the record with `id` and stamps its `updated_at`; an unknown id changes
  // nothing.
  void updateWorkflow(std::string_view id, const WorkflowRecordPatch& patch,
                      app::SaveCallback onSaved = {});

  // Removes the record with `id`; when it was selected, nothing is selected afterwards.
  void deleteWorkflow(std::string_view id, app::SaveCallback onSaved = {});

  // Sets `currentWorkflowId` (null for none); the id is not checked.
  void selectWorkflow(std::optional<std::string> id, app::SaveCallback onSaved = {});

  // Replaces the whole state (saved like any change; listeners get no patch).
  void setState(StatePtr next, app::SaveCallback onSaved = {});

  // Calls `listener` after every change with the new and the previous state and the change's
  // patch (paths from the root of the saved fields).
  ListenerId subscribe(Listener listener) { return store_.subscribe(std::move(listener)); }

  // Stops calling a listener; unknown ids are ignored.
  void unsubscribe(ListenerId id) { store_.unsubscribe(id); }

  // How loading went, and whether changes reach the storage.
  app::LoadOutcome loadOutcome() const { return store_.loadOutcome(); }
  bool persistent() const { return store_.persistent(); }

  // The saved fields of `state` as a JSON object. Any thread (reads immutable data only).
  static Json toFields(const WorkflowState& state);

  // The state stored as `fields`: records that are not objects are dropped, one without an id
  // gets a new one, a missing or malformed `currentWorkflowId` reads as none. Graphs are taken
  // as stored, not normalised.
  static WorkflowState fromFields(const Json& fields);

 private:
  // Appends `record`, selects it and returns its id.
  std::string append(WorkflowRecord record, app::SaveCallback onSaved);

  Clock now_;
  app::PersistentStore<WorkflowState> store_;
};

}  // namespace kivotra::workflow
