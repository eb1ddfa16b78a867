/*
 * Keeps the workflow records and the selection, and passes changes on to be saved. The editing
 * operations share one pattern: copy the current state, change the copy, describe the same change
 * as a StorePatch and hand both to store_.setState. The copy shares its record pointers with the
 * old state, so unchanged records are not duplicated. State and patch must agree, since a listener
 * may follow the patch alone. Creating and importing differ in the record they build and meet in
 * append().
 */
#include "core/workflow/workflow_store.h"

#include <algorithm>
#include <utility>

#include "core/app/item_list.h"
#include "core/base/iso_time.h"
#include "core/base/json_util.h"
#include "core/base/uuid.h"
#include "core/workflow/node_factory.h"

namespace kivotra::workflow {

using app::PatchOp;
using app::StorePatch;
using Kind = PatchOp::Kind;

namespace {

// Both conversions are static members, so the spec can hold plain pointers to them and `store_`
// can be built while the WorkflowStore itself is still under construction.
app::StoreSpec<WorkflowState> workflowSpec() {
  app::StoreSpec<WorkflowState> spec;
  spec.recordName = WorkflowStore::kRecordName;
  spec.version = WorkflowStore::kVersion;
  spec.toFields = &WorkflowStore::toFields;
  spec.fromFields = &WorkflowStore::fromFields;
  return spec;
}

Json currentIdJson(const std::optional<std::string>& id) {
  return id ? Json(*id) : Json(nullptr);
}

}  // namespace

// Calling an empty std::function throws, so an empty `now` is replaced here and the other methods
// call `now_` without a check.
WorkflowStore::WorkflowStore(app::RecordWriter& writer, Clock now)
    : now_(now ? std::move(now) : Clock(&base::nowEpochMs)),
      store_(workflowSpec(), writer, WorkflowState{}) {}

WorkflowRecordPtr WorkflowStore::findWorkflow(std::string_view id) const {
  return app::findById(state()->workflows, id);
}

std::string WorkflowStore::createWorkflow(std::string name, app::SaveCallback onSaved) {
  WorkflowRecord record;
  record.graph = createDefaultWorkflow();
  // Copied, because the next line moves `name` away.
  record.graph.name = name;
  record.name = std::move(name);
  return append(std::move(record), std::move(onSaved));
}

std::string WorkflowStore::importWorkflow(WorkflowGraph graph, std::string description,
                                          app::SaveCallback onSaved) {
  WorkflowRecord record;
  // Only the record gets the fallback name; a graph without a name stays without one. The name has
  // to be read before `graph` is moved below.
  record.name = graph.name.empty() ? std::string(kImportedWorkflowName) : graph.name;
  record.description = std::move(description);
  record.graph = std::move(graph);
  return append(std::move(record), std::move(onSaved));
}

std::string WorkflowStore::append(WorkflowRecord record, app::SaveCallback onSaved) {
  // An id or times already in `record` are replaced. One clock reading serves both times, so they
  // are equal until the first update.
  record.id = base::newUuid();
  record.createdAt = base::formatIsoTime(now_());
  record.updatedAt = record.createdAt;
  std::string id = record.id;
  auto next = std::make_shared<WorkflowState>(*state());
  StorePatch patch;
  // The JSON is made while `record` is still whole, as it is moved into the new state just below.
  patch.push_back(
      {Kind::Push, Json::array({"workflows"}), Json::array({workflowRecordToJson(record)})});
  patch.push_back(app::setIdOp("currentWorkflowId", id));
  next->workflows.push_back(std::make_shared<const WorkflowRecord>(std::move(record)));
  next->currentWorkflowId = id;
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
  return id;
}

// Builds the edited record and its patch side by side: a patch with only a name gives two Set
// operations, one for `name` and one for `updated_at`. Even a patch with nothing in it stamps a
// new `updated_at` on a record that is found.
void WorkflowStore::updateWorkflow(std::string_view id, const WorkflowRecordPatch& patch,
                                   app::SaveCallback onSaved) {
  std::vector<WorkflowRecordPtr> workflows;
  StorePatch ops;
  std::string updatedAt = base::formatIsoTime(now_());
  bool updated = app::editById(
      state()->workflows, workflows, Json::array({"workflows"}), id, ops,
      [&](const WorkflowRecordPtr& current, const Json& path, StorePatch& out) {
        // Extends the record's own path by one member name, so that each operation addresses that
        // member alone.
        auto member = [&](const char* name) {
          Json full = path;
          full.push_back(name);
          return full;
        };
        // Works on a copy, since older states and callers of findWorkflow may still hold the
        // current record.
        WorkflowRecord record = *current;
        if (patch.name) {
          record.name = *patch.name;
          out.push_back({Kind::Set, member("name"), record.name});
        }
        if (patch.description) {
          record.description = *patch.description;
          out.push_back({Kind::Set, member("description"), record.description});
        }
        if (patch.graph) {
          record.graph = *patch.graph;
          out.push_back({Kind::Set, member("graph"), graphToJson(record.graph)});
        }
        if (patch.extra.is_object()) {
          for (auto it = patch.extra.begin(); it != patch.extra.end(); ++it) {
            // The known members travel in the patch's typed fields (the id and times never do).
            if (isWorkflowRecordMember(it.key())) continue;
            // Merged key by key: unknown members that the patch does not mention stay as they are.
            // A null is stored in the record as null and does not remove the key.
            record.extra[it.key()] = it.value();
            out.push_back({Kind::Set, member(it.key().c_str()), it.value()});
          }
        }
        record.updatedAt = updatedAt;
        out.push_back({Kind::Set, member("updated_at"), record.updatedAt});
        return WorkflowRecordPtr(std::make_shared<const WorkflowRecord>(std::move(record)));
      });
  // No record matched, so the same state goes in with an empty patch, and `onSaved` is still
  // handed to the store.
  if (!updated) return store_.setState(state(), {}, std::move(onSaved));
  auto next = std::make_shared<WorkflowState>(*state());
  next->workflows = std::move(workflows);
  store_.setState(std::move(next), std::move(ops), std::move(onSaved));
}

void WorkflowStore::deleteWorkflow(std::string_view id, app::SaveCallback onSaved) {
  auto next = std::make_shared<WorkflowState>(*state());
  StorePatch patch = app::eraseById(next->workflows, Json::array({"workflows"}), id);
  // An empty patch is taken to mean that no record had this id.
  if (patch.empty()) return store_.setState(state(), {}, std::move(onSaved));
  // `state()` is still the old state here, because the new one is set last.
  if (state()->currentWorkflowId == id) {
    next->currentWorkflowId.reset();
    patch.push_back(app::setIdOp("currentWorkflowId", std::nullopt));
  }
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
}

void WorkflowStore::selectWorkflow(std::optional<std::string> id, app::SaveCallback onSaved) {
  // Two empty selections compare equal too, so clearing when nothing is selected also ends here.
  if (state()->currentWorkflowId == id) return store_.setState(state(), {}, std::move(onSaved));
  auto next = std::make_shared<WorkflowState>(*state());
  next->currentWorkflowId = std::move(id);
  StorePatch patch;
  // Reads the id from `next`, since `id` itself was moved from above.
  patch.push_back(app::setIdOp("currentWorkflowId", next->currentWorkflowId));
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
}

void WorkflowStore::setState(StatePtr next, app::SaveCallback onSaved) {
  store_.setState(std::move(next), {}, std::move(onSaved));
}

Json WorkflowStore::toFields(const WorkflowState& state) {
  Json fields = Json::object();
  Json workflows = Json::array();
  for (const WorkflowRecordPtr& record : state.workflows)
    workflows.push_back(workflowRecordToJson(*record));
  fields["workflows"] = std::move(workflows);
  fields["currentWorkflowId"] = currentIdJson(state.currentWorkflowId);
  // The fields written above win over members of the same name in `extra`.
  for (auto it = state.extra.begin(); it != state.extra.end(); ++it)
    if (!fields.contains(it.key())) fields[it.key()] = it.value();
  return fields;
}

WorkflowState WorkflowStore::fromFields(const Json& fields) {
  WorkflowState state;
  // Anything but a list reads as no workflows.
  if (const Json* workflows = base::findMember(fields, "workflows");
      workflows && workflows->is_array()) {
    for (const Json& stored : *workflows) {
      if (!stored.is_object()) continue;
      WorkflowRecord record = workflowRecordFromJson(stored);
      // The sidebar, the editor and agents find records by id; one without could never be
      // opened, saved or deleted.
      if (record.id.empty()) record.id = base::newUuid();
      state.workflows.push_back(std::make_shared<const WorkflowRecord>(std::move(record)));
    }
  }
  // Not compared with the records read above, so the stored id may match none of them;
  // findWorkflow then gives null.
  if (const Json* current = base::findMember(fields, "currentWorkflowId");
      current && current->is_string())
    state.currentWorkflowId = current->get<std::string>();
  // The two names have to match the fields that toFields writes itself; a field missing here would
  // be kept in `extra` as well.
  state.extra = base::unknownMembers(fields, {"workflows", "currentWorkflowId"});
  return state;
}

}  // namespace kivotra::workflow
