/*
 * Converts a CoachState to the JSON fields of its saved record and back. Reading collects the
 * members it does not know in `extra` and writing adds them again, so a load followed by a save
 * keeps them.
 */
#include "core/coach/coach_state.h"

#include "core/base/json_util.h"
#include "core/base/uuid.h"

namespace kivotra::coach {

Json coachStateFields(const CoachState& state) {
  Json fields = Json::object();
  Json sessions = Json::array();
  for (const OptimizationTaskPtr& task : state.sessions)
    sessions.push_back(toJson(*task));
  fields["sessions"] = std::move(sessions);
  // Null is written out, so a cleared selection overwrites the old id instead of leaving the field
  // absent.
  fields["currentSessionId"] =
      state.currentSessionId ? Json(*state.currentSessionId) : Json(nullptr);
  // A known field wins over an entry of `extra` with the same name.
  for (auto it = state.extra.begin(); it != state.extra.end(); ++it)
    if (!fields.contains(it.key())) fields[it.key()] = it.value();
  return fields;
}

CoachState coachStateFromFields(const Json& fields) {
  CoachState state;
  if (const Json* sessions = base::findMember(fields, "sessions");
      sessions && sessions->is_array()) {
    for (const Json& stored : *sessions) {
      if (!stored.is_object()) continue;
      OptimizationTask task = taskFromJson(stored);
      if (task.id.empty()) task.id = base::newUuid();
      state.sessions.push_back(std::make_shared<const OptimizationTask>(std::move(task)));
    }
  }
  if (const Json* current = base::findMember(fields, "currentSessionId");
      current && current->is_string())
    state.currentSessionId = current->get<std::string>();
  state.extra = base::unknownMembers(fields, {"sessions", "currentSessionId"});
  return state;
}

}  // namespace kivotra::coach
