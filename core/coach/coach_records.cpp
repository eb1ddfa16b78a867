/*
 * Turns coach records into JSON and back through one table of field rules per record type. A rule
 * knows how to get, set and compare one field; writeRecord walks the table to write, and
 * layOverRecord looks members up in it to read or patch. Nested records go through the same
 * functions, so reading a task also reads its cases, rounds and evaluations. The CoachTextCache
 * uses the same tables, so their order and names shape its text too.
 */
#include "core/coach/coach_records.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/base/json_util.h"
#include "core/coach/record_fields.h"

namespace kivotra::coach {
namespace detail {
namespace {

// --- field values to JSON ---

Json valueJson(const std::string& value) {
  return value;
}
Json valueJson(bool value) {
  return value;
}
Json valueJson(std::int64_t value) {
  return value;
}
Json valueJson(double value) {
  return base::jsonNumber(value);
}
Json valueJson(const Json& value) {
  return value;
}
Json valueJson(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const std::string& value : values)
    list.push_back(value);
  return list;
}
Json valueJson(const std::vector<CaseMessage>& messages) {
  Json list = Json::array();
  for (const CaseMessage& message : messages)
    list.push_back(toJson(message));
  return list;
}
template <typename Record>
Json valueJson(const std::vector<std::shared_ptr<const Record>>& records) {
  // The pointers are dereferenced unchecked, so a record list must hold no null.
  Json list = Json::array();
  for (const auto& record : records)
    list.push_back(toJson(*record));
  return list;
}

// --- field values from JSON: false when the value is of the wrong type ---

bool readValue(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}
bool readValue(const Json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}
bool readValue(const Json& value, std::int64_t& out) {
  if (!value.is_number()) return false;
  // integerOr reads a named member of an object, so the bare value is wrapped under a throwaway
  // key. Any number counts as the right type here, and the field takes whatever integerOr returns.
  Json holder = Json::object({{"n", value}});
  out = base::integerOr(holder, "n", 0);
  return true;
}
bool readValue(const Json& value, double& out) {
  if (!value.is_number()) return false;
  double number = value.get<double>();
  // Infinity and NaN count as a wrong value, so the field gets its default.
  if (!std::isfinite(number)) return false;
  out = number;
  return true;
}
// A variable map: an object.
bool readValue(const Json& value, Json& out) {
  if (!value.is_object()) return false;
  out = value;
  return true;
}
bool readValue(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  out.clear();
  // Elements that are not strings are dropped without failing the list: ["a", 3, "b"] reads as "a"
  // and "b".
  for (const Json& element : value)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return true;
}
bool readValue(const Json& value, std::vector<CaseMessage>& out) {
  if (!value.is_array()) return false;
  out.clear();
  // Unlike the lists of shared records, this one keeps every element: [5] gives one message with
  // all defaults, role "user" included.
  for (const Json& element : value)
    out.push_back(caseMessageFromJson(element));
  return true;
}

// The pointer argument only selects the overload by record type and is never read. These overloads
// must stay above the template that calls them: its lookup by argument type searches the records'
// namespace, not this one.
TestCase readRecord(const Json& value, const TestCase*) {
  return testCaseFromJson(value);
}
CaseEvaluation readRecord(const Json& value, const CaseEvaluation*) {
  return caseEvaluationFromJson(value);
}
OptimizationIteration readRecord(const Json& value, const OptimizationIteration*) {
  return iterationFromJson(value);
}

// Lists of shared records keep the elements that are objects.
template <typename Record>
bool readValue(const Json& value, std::vector<std::shared_ptr<const Record>>& out) {
  // Each element becomes a new shared object, so reading the same JSON twice gives records with
  // different addresses.
  if (!value.is_array()) return false;
  out.clear();
  for (const Json& element : value)
    if (element.is_object())
      out.push_back(std::make_shared<const Record>(readRecord(element, (const Record*)nullptr)));
  return true;
}

// --- rule makers ---

template <typename Record, typename Value>
FieldRule<Record> field(std::string_view name, Value Record::*member) {
  // The default comes from a default-made record, so it is stated once, in the struct: a
  // maxIterations of "many" reads as 5, a role of 3 as "user".
  const Value fallback = Record{}.*member;
  // The comparison uses the field's own ==. For lists of shared records that compares pointers, so
  // two lists with equal contents but separate objects count as different.
  return {
      name,
      [member](const Record& record) -> std::optional<Json> { return valueJson(record.*member); },
      [member, fallback](Record& record, const Json& value) {
        if (!readValue(value, record.*member)) record.*member = fallback;
      },
      [member](const Record& a, const Record& b) { return a.*member == b.*member; }};
}

// A member that the record may leave out; a value of the wrong type (null included) leaves it out.
template <typename Record, typename Value>
FieldRule<Record> optionalField(std::string_view name, std::optional<Value> Record::*member) {
  return {name,
          [member](const Record& record) -> std::optional<Json> {
            // nullopt tells the writers to leave the member out altogether, rather than write
            // null.
            if (!(record.*member)) return std::nullopt;
            return valueJson(*(record.*member));
          },
          [member](Record& record, const Json& value) {
            // Read into a local first, so that a value of the wrong type clears the field instead
            // of leaving the old one. An empty object for "variable" is of the right type and
            // stays set.
            Value read{};
            if (readValue(value, read))
              record.*member = std::move(read);
            else
              record.*member = std::nullopt;
          },
          [member](const Record& a, const Record& b) { return a.*member == b.*member; }};
}

}  // namespace

// The order of the rules is the order in which the members are written. The table is built on the
// first call, which C++ makes safe between threads, and is shared from then on.
const FieldRules<CaseMessage>& caseMessageRules() {
  static const FieldRules<CaseMessage> rules = {
      field("id", &CaseMessage::id),
      field("role", &CaseMessage::role),
      field("content", &CaseMessage::content),
      optionalField("variable", &CaseMessage::variable),
  };
  return rules;
}

const FieldRules<TestCase>& testCaseRules() {
  static const FieldRules<TestCase> rules = {
      field("id", &TestCase::id),
      field("name", &TestCase::name),
      field("enabled", &TestCase::enabled),
      field("messages", &TestCase::messages),
  };
  return rules;
}

const FieldRules<CaseEvaluation>& caseEvaluationRules() {
  static const FieldRules<CaseEvaluation> rules = {
      field("caseId", &CaseEvaluation::caseId),
      field("modelId", &CaseEvaluation::modelId),
      field("input", &CaseEvaluation::input),
      field("expectedOutput", &CaseEvaluation::expectedOutput),
      field("output", &CaseEvaluation::output),
      field("status", &CaseEvaluation::status),
      field("score", &CaseEvaluation::score),
      field("passed", &CaseEvaluation::passed),
      field("reason", &CaseEvaluation::reason),
      optionalField("error", &CaseEvaluation::error),
      field("durationMs", &CaseEvaluation::durationMs),
  };
  return rules;
}

// CoachTextCache::iterationText finds the list by the name "caseEvaluations". If the two names
// differed, the list would be written through its rule, passing by the cached evaluation texts.
const FieldRules<OptimizationIteration>& iterationRules() {
  using I = OptimizationIteration;
  static const FieldRules<I> rules = {
      field("id", &I::id),
      field("iterationNumber", &I::iterationNumber),
      field("promptTemplate", &I::promptTemplate),
      field("caseEvaluations", &I::caseEvaluations),
      field("optimizerContent", &I::optimizerContent),
      field("optimizerStatus", &I::optimizerStatus),
      field("analysis", &I::analysis),
      field("improvedPrompt", &I::improvedPrompt),
      field("score", &I::score),
      field("successRate", &I::successRate),
      field("passedCount", &I::passedCount),
      field("totalCount", &I::totalCount),
      field("isBest", &I::isBest),
      field("timestamp", &I::timestamp),
  };
  return rules;
}

// The name "iterations" is likewise matched by CoachTextCache::taskText. A field added to the
// struct is neither saved nor read by name until it has a rule here; read from JSON, its member
// would land in `extra`.
const FieldRules<OptimizationTask>& taskRules() {
  using T = OptimizationTask;
  static const FieldRules<T> rules = {
      field("id", &T::id),
      field("name", &T::name),
      field("description", &T::description),
      field("promptTemplate", &T::promptTemplate),
      field("cases", &T::cases),
      field("coachModelId", &T::coachModelId),
      field("studentModelIds", &T::studentModelIds),
      field("maxIterations", &T::maxIterations),
      field("targetAccuracy", &T::targetAccuracy),
      field("exampleCount", &T::exampleCount),
      field("llmParallel", &T::llmParallel),
      field("evaluationType", &T::evaluationType),
      field("evaluationCriteria", &T::evaluationCriteria),
      field("externalKnowledge", &T::externalKnowledge),
      field("iterations", &T::iterations),
      field("bestPrompt", &T::bestPrompt),
      field("bestScore", &T::bestScore),
      field("bestIteration", &T::bestIteration),
      field("status", &T::status),
      optionalField("error", &T::error),
      field("createdAt", &T::createdAt),
      field("updatedAt", &T::updatedAt),
  };
  return rules;
}

}  // namespace detail

namespace {

using detail::FieldRules;
using detail::findRule;

template <typename Record>
Json writeRecord(const FieldRules<Record>& rules, const Record& record) {
  Json out = Json::object();
  for (const auto& rule : rules)
    if (std::optional<Json> value = rule.get(record))
      out[std::string(rule.name)] = std::move(*value);
  // A known name in `extra` is skipped so that it cannot overwrite the field's value, and it stays
  // unwritten even when an optional field of that name is unset.
  for (auto it = record.extra.begin(); it != record.extra.end(); ++it)
    if (findRule(rules, it.key()) == nullptr) out[it.key()] = it.value();
  return out;
}

// Only the members present are touched, so what an absent one means depends on the record passed
// in: a default-made record keeps its defaults, a copy keeps its old values.
template <typename Record>
void layOverRecord(const FieldRules<Record>& rules, Record& record, const Json& members,
                   std::initializer_list<std::string_view> skip) {
  if (!members.is_object()) return;
  for (auto it = members.begin(); it != members.end(); ++it) {
    // A skipped member is ignored entirely; it does not go to `extra` either.
    if (std::find(skip.begin(), skip.end(), it.key()) != skip.end()) continue;
    // An unknown member is stored as it is, so a null is kept as null in `extra` and does not
    // remove an earlier entry.
    if (const auto* rule = findRule(rules, it.key()))
      rule->set(record, it.value());
    else
      record.extra[it.key()] = it.value();
  }
}

// Reading is a patch laid over a default-made record, which is how missing members, or a value
// that is no object, come out as defaults.
template <typename Record>
Record readWith(const FieldRules<Record>& rules, const Json& value) {
  Record record;
  layOverRecord(rules, record, value, {});
  return record;
}

}  // namespace

Json toJson(const CaseMessage& message) {
  return writeRecord(detail::caseMessageRules(), message);
}
Json toJson(const TestCase& testCase) {
  return writeRecord(detail::testCaseRules(), testCase);
}
Json toJson(const CaseEvaluation& evaluation) {
  return writeRecord(detail::caseEvaluationRules(), evaluation);
}
Json toJson(const OptimizationIteration& iteration) {
  return writeRecord(detail::iterationRules(), iteration);
}
Json toJson(const OptimizationTask& task) {
  return writeRecord(detail::taskRules(), task);
}

CaseMessage caseMessageFromJson(const Json& value) {
  return readWith(detail::caseMessageRules(), value);
}
TestCase testCaseFromJson(const Json& value) {
  return readWith(detail::testCaseRules(), value);
}
CaseEvaluation caseEvaluationFromJson(const Json& value) {
  return readWith(detail::caseEvaluationRules(), value);
}
OptimizationIteration iterationFromJson(const Json& value) {
  return readWith(detail::iterationRules(), value);
}
OptimizationTask taskFromJson(const Json& value) {
  return readWith(detail::taskRules(), value);
}

// Works on a copy, so states that share the old evaluation do not change. Example: {"score": 0.7,
// "error": null} sets the score, clears the error and leaves the output as it was.
CaseEvaluation withPatch(const CaseEvaluation& evaluation, const Json& patch) {
  CaseEvaluation patched = evaluation;
  layOverRecord(detail::caseEvaluationRules(), patched, patch, {});
  return patched;
}

// The copy shares its evaluations with the old round. A patch holding "caseEvaluations" replaces
// the whole list with newly made records; it does not merge element by element.
OptimizationIteration withPatch(const OptimizationIteration& iteration, const Json& patch) {
  OptimizationIteration patched = iteration;
  layOverRecord(detail::iterationRules(), patched, patch, {});
  return patched;
}

// Changes the task in place, unlike withPatch, so the caller needs a task of its own and not one
// already shared.
void layOver(OptimizationTask& task, const Json& members,
             std::initializer_list<std::string_view> skip) {
  layOverRecord(detail::taskRules(), task, members, skip);
}

}  // namespace kivotra::coach
