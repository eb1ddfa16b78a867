#pragma once
// The migration of the coach record: a stored state of any version other than the store's own
// may hold tasks and rounds in the legacy form, so every task is passed through normalizeTask,
// whatever the stored version number says. Free-threaded.
#include "core/base/iso_time.h"
#include "core/base/json.h"

namespace kivotra::coach {

// The state to load for a stored `state` of `storedVersion`: `sessions` = every stored task (an
// object) through normalizeTask, `currentSessionId` = the stored text or null; other stored
// fields are carried along as they are.
Json migrateCoachState(const Json& state, double storedVersion,
                       std::int64_t nowMs = base::nowEpochMs());

}  // namespace kivotra::coach
