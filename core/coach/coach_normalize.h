#pragma once
// Repair of coach records: missing members are filled in, numbers clamped, and records written
// by earlier versions of the store (a task-level reference answer and variables instead of test
// cases; rounds of student outputs instead of case evaluations) are turned into the current
// form. Nothing is ever rejected. Free-threaded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/iso_time.h"
#include "core/base/json.h"
#include "core/coach/coach_records.h"

namespace kivotra::coach {

inline constexpr const char* kLegacyCaseName = "迁移用例";
inline constexpr const char* kLegacyCaseInput = "请按系统提示完成任务。";
inline constexpr const char* kLegacyCaseId = "legacy-case";
inline constexpr const char* kLegacyReason = "由旧版教练记录迁移";

// "用例 {position}", the default name of the case at `index` (counted from 0).
std::string defaultCaseName(std::size_t index);

// A case named `name`, enabled, with a new id and two messages with new ids: an empty user
// message with an empty variable map, then an empty assistant message.
TestCase newTestCase(std::string name = defaultCaseName(0));

// The case `value` at position `index`, repaired: ids where they are missing, roles reduced to
// "user" and "assistant", a variable map on exactly the messages whose role was "user", the two
// default messages when it has none.
TestCase normalizeTestCase(const Json& value, std::size_t index);
// The same rules for a case held already; the same pointer when nothing needed repair.
TestCasePtr normalizeTestCase(const TestCasePtr& testCase, std::size_t index);

// One round, repaired. A value whose `caseEvaluations` is a list is of the current form; any
// other value is a legacy round whose student outputs become evaluations against the first of
// `cases` (or "legacy-case" when there is none).
OptimizationIteration normalizeIteration(const Json& value, const std::vector<TestCasePtr>& cases,
                                         std::int64_t nowMs = base::nowEpochMs());
// The current-form rules for a round held already; the same pointer when nothing needed repair.
OptimizationIterationPtr normalizeIteration(const OptimizationIterationPtr& iteration);

// One task, repaired and clamped: its cases (or the one case made from a legacy reference
// answer and variables), its rounds, the best prompt, and `maxIterations` 1..20,
// `targetAccuracy` 0..1, `exampleCount` 0 or more, `llmParallel` 1..10.
OptimizationTask normalizeTask(const Json& value, std::int64_t nowMs = base::nowEpochMs());

// normalizeTask of `task` with every member of `patch` laid over it and `updatedAt` = `nowMs`.
// Cases and rounds that the patch does not replace and that need no repair are shared with
// `task`.
OptimizationTask patchTask(const OptimizationTask& task, const Json& patch, std::int64_t nowMs);

}  // namespace kivotra::coach
