#pragma once
// WorkflowRecord: a standalone workflow as the WorkflowStore lists it, with its JSON form.
// The functions below are pure and free-threaded.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/workflow/workflow_graph.h"

namespace kivotra::workflow {

struct WorkflowRecord {
  std::string id;  // a UUID of its own, distinct from the graph's id
  std::string name;
  std::string description;
  WorkflowGraph graph;
  std::string createdAt;        // `created_at`: ISO 8601 UTC with milliseconds
  std::string updatedAt;        // `updated_at`
  Json extra = Json::object();  // members this version does not know

  bool operator==(const WorkflowRecord&) const = default;
};

// Some members of a record, for updateWorkflow: the given ones replace the record's whole, and
// the members of `extra` are laid over its unknown ones. The id and both times are not among
// them: the id is how every reader finds the record, and the store keeps the times.
struct WorkflowRecordPatch {
  std::optional<std::string> name = {};
  std::optional<std::string> description = {};
  std::optional<WorkflowGraph> graph = {};
  Json extra = Json::object();
};

// Whether `name` is one of the members a record holds as a typed field ("id", "name",
// "description", "graph", "created_at", "updated_at").
bool isWorkflowRecordMember(std::string_view name);

// The JSON form: id, name, description, graph, created_at, updated_at, then unknown members.
Json workflowRecordToJson(const WorkflowRecord& record);

// A record read from storage: missing or mistyped members read as empty, unknown ones are kept.
WorkflowRecord workflowRecordFromJson(const Json& object);

// The members of `fields` that a patch may carry: `name`, `description` (texts) and `graph` (an
// object) when of the right type; `id`, `created_at`, `updated_at` and mistyped members are
// ignored, other members go to `extra`.
WorkflowRecordPatch workflowRecordPatchFromJson(const Json& fields);

}  // namespace kivotra::workflow
