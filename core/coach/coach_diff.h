#pragma once
// What changed between two versions of a coach record, as patch ops for the UI's mirror: one Set
// per member that changed or appeared and one Remove per member that went. Lists of shared
// records (cases, rounds, evaluations) count as changed when any element is a different object,
// and are then set whole; operations that change one element describe it more finely
// themselves. Free-threaded.
#include "core/app/store_patch.h"
#include "core/base/json.h"
#include "core/coach/coach_records.h"

namespace kivotra::coach {

// Appends to `ops` the ops that turn `before` into `after`; `path` is the record's own path.
void diffRecord(const OptimizationTask& before, const OptimizationTask& after, const Json& path,
                app::StorePatch& ops);
void diffRecord(const OptimizationIteration& before, const OptimizationIteration& after,
                const Json& path, app::StorePatch& ops);
void diffRecord(const CaseEvaluation& before, const CaseEvaluation& after, const Json& path,
                app::StorePatch& ops);

// `path` with `key` (a member name or an array index) appended.
Json childPath(const Json& path, const Json& key);

}  // namespace kivotra::coach
