#include "core/coach/coach_migration.h"

#include "core/base/json_util.h"
#include "core/coach/coach_normalize.h"

namespace kivotra::coach {

Json migrateCoachState(const Json& state, double /*storedVersion*/, std::int64_t nowMs) {
  Json migrated = Json::object();
  Json sessions = Json::array();
  if (const Json* stored = base::findMember(state, "sessions"); stored && stored->is_array()) {
    // Only objects are tasks: anything else would come back as an invented empty task.
    for (const Json& task : *stored)
      if (task.is_object()) sessions.push_back(toJson(normalizeTask(task, nowMs)));
  }
  migrated["sessions"] = std::move(sessions);
  const Json* current = base::findMember(state, "currentSessionId");
  migrated["currentSessionId"] = current && current->is_string() ? *current : Json(nullptr);
  // Fields this version does not know are kept, as every record keeps them.
  Json rest = base::unknownMembers(state, {"sessions", "currentSessionId"});
  for (auto it = rest.begin(); it != rest.end(); ++it)
    migrated[it.key()] = it.value();
  return migrated;
}

}  // namespace kivotra::coach
