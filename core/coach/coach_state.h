#pragma once
// The CoachStore's state and its saved fields: the tasks (`sessions`, newest first) and the
// task shown in the coach view (`currentSessionId`).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/coach/coach_records.h"

namespace kivotra::coach {

// Tasks are immutable and shared between states.
struct CoachState {
  std::vector<OptimizationTaskPtr> sessions;  // newest first
  std::optional<std::string> currentSessionId;
  Json extra = Json::object();  // saved fields this version does not know, written back as read
};

// The saved fields: `sessions`, `currentSessionId`, then the unknown fields. Free-threaded.
Json coachStateFields(const CoachState& state);

// The state stored as `fields`, records as they are (no normalisation): tasks that are no
// objects are dropped, a task without an id gets a new one (every operation finds tasks by id),
// a `currentSessionId` that is no text reads as null. Free-threaded.
CoachState coachStateFromFields(const Json& fields);

}  // namespace kivotra::coach
