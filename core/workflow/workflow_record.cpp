/*
 * Converts workflow records to and from JSON and reads the patches that updates carry. Reading
 * splits an object in two: members listed in kKnown may fill typed fields, the others land in
 * `extra`, and writing joins the two again with the typed fields first. Records and patches share
 * one test for what is known, so reading never puts a member in both places.
 */
#include "core/workflow/workflow_record.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/base/json_util.h"

namespace kivotra::workflow {
namespace {

// Has to name the same members that workflowRecordToJson writes from typed fields; one added there
// but not here would also be kept in `extra` as unknown.
constexpr std::array<std::string_view, 6> kKnown = {"id",    "name",       "description",
                                                    "graph", "created_at", "updated_at"};

Json unknownOf(const Json& object) {
  Json rest = Json::object();
  if (!object.is_object()) return rest;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!isWorkflowRecordMember(it.key())) rest[it.key()] = it.value();
  return rest;
}

}  // namespace

bool isWorkflowRecordMember(std::string_view name) {
  return std::find(kKnown.begin(), kKnown.end(), name) != kKnown.end();
}

Json workflowRecordToJson(const WorkflowRecord& record) {
  Json object = Json::object();
  object["id"] = record.id;
  object["name"] = record.name;
  object["description"] = record.description;
  object["graph"] = graphToJson(record.graph);
  object["created_at"] = record.createdAt;
  object["updated_at"] = record.updatedAt;
  // Typed fields win: a "name" inside `extra` cannot replace the name written above.
  if (record.extra.is_object()) {
    for (auto it = record.extra.begin(); it != record.extra.end(); ++it)
      if (!object.contains(it.key())) object[it.key()] = it.value();
  }
  return object;
}

WorkflowRecord workflowRecordFromJson(const Json& object) {
  WorkflowRecord record;
  record.id = base::stringOr(object, "id", "");
  record.name = base::stringOr(object, "name", "");
  record.description = base::stringOr(object, "description", "");
  if (const Json* graph = base::findMember(object, "graph")) record.graph = graphFromJson(*graph);
  record.createdAt = base::stringOr(object, "created_at", "");
  record.updatedAt = base::stringOr(object, "updated_at", "");
  record.extra = unknownOf(object);
  return record;
}

// A known member of the wrong type is dropped, not moved to `extra`: {"name": 5, "tag": "x"} gives
// a patch with no name and an `extra` of {"tag": "x"}.
WorkflowRecordPatch workflowRecordPatchFromJson(const Json& fields) {
  WorkflowRecordPatch patch;
  if (const Json* name = base::findMember(fields, "name"); name && name->is_string())
    patch.name = name->get<std::string>();
  if (const Json* description = base::findMember(fields, "description");
      description && description->is_string())
    patch.description = description->get<std::string>();
  if (const Json* graph = base::findMember(fields, "graph"); graph && graph->is_object())
    patch.graph = graphFromJson(*graph);
  patch.extra = unknownOf(fields);
  return patch;
}

}  // namespace kivotra::workflow
