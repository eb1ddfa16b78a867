#pragma once
// Internal to the coach records: one table per record type that names each known member in its
// written order with how to read it from the record, set it from JSON and compare it. Writing,
// reading, patching, diffing and the cached record text all walk the same table, so a member is
// declared once. Free-threaded (the tables are immutable after first use).
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/coach/coach_records.h"

namespace kivotra::coach::detail {

template <typename Record>
struct FieldRule {
  std::string_view name;
  // The member's JSON value, or nullopt when the record leaves the member out.
  std::function<std::optional<Json>(const Record&)> get;
  // Sets the field from a JSON value; a value of the wrong type gives the field's default.
  std::function<void(Record&, const Json&)> set;
  // Whether the field is the same in both records (list fields compare the shared pointers).
  std::function<bool(const Record&, const Record&)> same;
};

template <typename Record>
using FieldRules = std::vector<FieldRule<Record>>;

// The rule of the member `name`, or null when the record does not know it.
template <typename Record>
const FieldRule<Record>* findRule(const FieldRules<Record>& rules, std::string_view name) {
  for (const auto& rule : rules)
    if (rule.name == name) return &rule;
  return nullptr;
}

const FieldRules<CaseMessage>& caseMessageRules();
const FieldRules<TestCase>& testCaseRules();
const FieldRules<CaseEvaluation>& caseEvaluationRules();
const FieldRules<OptimizationIteration>& iterationRules();
const FieldRules<OptimizationTask>& taskRules();

}  // namespace kivotra::coach::detail
