/*
 * Turns stored or patched JSON into complete task records and repairs records already held in
 * memory. A full load settles the cases first, then the rounds and last the task's own members,
 * because a round in the older form refers to the first case's id. A patch ends with the same last
 * step, but only the lists it replaces are read from JSON; the others go through the pointer
 * overloads, which hand back the same object when nothing changed. Missing ids get fresh uuids, so
 * repairing the same incomplete JSON twice gives different ids.
 */
#include "core/coach/coach_normalize.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/json_util.h"
#include "core/base/uuid.h"

namespace kivotra::coach {
namespace {

// The member `key` when it is a text that is not empty.
const std::string* nonEmptyText(const Json& object, std::string_view key) {
  // The result points into `object`, so it is valid only while that object lives and the member is
  // unchanged. An empty text counts as missing, which lets callers choose their fallback with one
  // null test.
  const Json* member = base::findMember(object, key);
  if (member == nullptr || !member->is_string()) return nullptr;
  const std::string& text = member->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// Only a text that is not empty is kept as an id: a stored number 5 is replaced by a new uuid, not
// read as "5" the way memberText would.
std::string idOr(const Json& object, std::string_view key) {
  const std::string* id = nonEmptyText(object, key);
  return id ? *id : base::newUuid();
}

// A member as text: missing or null give the empty text, texts stay as they are, other values
// give their JSON text (a number 5 reads "5").
std::string textOf(const Json* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return base::dumpJson(*value);
}

std::string memberText(const Json& object, std::string_view key) {
  return textOf(base::findMember(object, key));
}

// A missing member or one of another type matches neither value, so the choice of `expected` sets
// the default: `!isExactly(v, "enabled", false)` is true for a missing member, while `isExactly(v,
// "isBest", true)` is false.
bool isExactly(const Json& object, std::string_view key, bool expected) {
  const Json* member = base::findMember(object, key);
  return member && member->is_boolean() && member->get<bool>() == expected;
}

// `value` rounded down, within the int64 range.
std::int64_t floorToInteger(double value) {
  // Converting a double outside the int64 range is undefined behaviour, so the bounds are tested
  // first. The int64 maximum, 2^63 - 1, has no exact double, hence the comparison with 2^63
  // itself: 1e19 gives the maximum and -1e19 the minimum.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  double floored = std::floor(value);
  if (floored >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (floored <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(floored);
}

// Rounds down first and clamps afterwards: with bounds 1 and 10, 2.9 gives 2, 0.5 becomes 0 and
// then 1, and 1e30 saturates and ends at 10. `low` must not exceed `high`, as std::clamp requires.
std::int64_t clampedCount(const Json& task, std::string_view key, double fallback, std::int64_t low,
                          std::int64_t high) {
  return std::clamp(floorToInteger(base::numberOr(task, key, fallback)), low, high);
}

CaseMessage normalizeMessage(const Json& value) {
  CaseMessage message;
  message.id = idOr(value, "id");
  std::string role = base::stringOr(value, "role", "");
  message.role = role == "assistant" ? "assistant" : "user";
  message.content = memberText(value, "content");
  // Tests the role as it was stored, not the reduced one: a "system" message becomes a "user"
  // message but gets no variable map here. A `variable` it had is dropped, since that name is on
  // the known list below and does not reach `extra`.
  if (role == "user") {
    const Json* variable = base::findMember(value, "variable");
    message.variable = variable && variable->is_object() ? *variable : Json::object();
  }
  message.extra = base::unknownMembers(value, {"id", "role", "content", "variable"});
  return message;
}

// A missing value, a value that is not a list and an empty list all give an empty result, which
// normalizeTask and patchTask take as the signal to try legacyCases.
std::vector<TestCasePtr> normalizeCases(const Json* value) {
  std::vector<TestCasePtr> cases;
  if (value == nullptr || !value->is_array()) return cases;
  for (std::size_t i = 0; i < value->size(); ++i)
    cases.push_back(std::make_shared<const TestCase>(normalizeTestCase((*value)[i], i)));
  return cases;
}

// Earlier versions kept one reference answer and one variable list on the task itself; such a
// task becomes a task with one case that carries both.
std::vector<TestCasePtr> legacyCases(const Json& task) {
  const Json* variables = base::findMember(task, "variables");
  bool hasVariables = variables && variables->is_array() && !variables->empty();
  // With neither a reference text nor a variable there is nothing to migrate, so a task that
  // simply has no cases stays without any.
  if (nonEmptyText(task, "expectedOutput") == nullptr && !hasVariables) return {};
  TestCase testCase;
  testCase.id = base::newUuid();
  testCase.name = kLegacyCaseName;
  CaseMessage user;
  user.id = base::newUuid();
  user.role = "user";
  user.content = kLegacyCaseInput;
  user.variable = Json::object();
  if (hasVariables) {
    for (const Json& variable : *variables) {
      std::string name = base::stringOr(variable, "name", "");
      // Variables without a name are skipped, since the name is the key in the map; when a name
      // repeats, the last value wins. Values become text, so a stored 3 is held as "3".
      if (!name.empty()) (*user.variable)[name] = memberText(variable, "value");
    }
  }
  CaseMessage assistant;
  assistant.id = base::newUuid();
  assistant.role = "assistant";
  // When only variables were stored, the assistant message still exists, with empty content.
  assistant.content = memberText(task, "expectedOutput");
  testCase.messages = {std::move(user), std::move(assistant)};
  return {std::make_shared<const TestCase>(std::move(testCase))};
}

// The members that both forms of a round read the same way.
void commonRoundMembers(const Json& value, OptimizationIteration& round, std::int64_t nowMs) {
  round.id = idOr(value, "id");
  round.iterationNumber = base::integerOr(value, "iterationNumber", 0);
  round.promptTemplate = memberText(value, "promptTemplate");
  round.timestamp = base::integerOr(value, "timestamp", nowMs);
}

// A round of an earlier version: one student output per run model on the task's single case.
OptimizationIteration legacyRound(const Json& value, const std::vector<TestCasePtr>& cases,
                                  std::int64_t nowMs) {
  OptimizationIteration round;
  commonRoundMembers(value, round, nowMs);
  // Outputs of the older form are tied to the first case, so the evaluations of one round share a
  // case id and are told apart by `modelId`.
  std::string caseId = cases.empty() ? std::string(kLegacyCaseId) : cases.front()->id;
  std::string input = memberText(value, "resolvedPrompt");
  const Json* outputs = base::findMember(value, "studentOutputs");
  if (outputs && outputs->is_array()) {
    for (const Json& output : *outputs) {
      CaseEvaluation evaluation;
      evaluation.caseId = caseId;
      evaluation.modelId = memberText(output, "modelId");
      evaluation.input = input;
      evaluation.output = memberText(output, "content");
      // Whatever is not "error" counts as finished, a missing status included.
      evaluation.status = base::stringOr(output, "status", "") == "error" ? "error" : "done";
      evaluation.passed = isExactly(output, "passed", true);
      evaluation.score = evaluation.passed ? 1 : 0;
      std::string feedback = memberText(output, "feedback");
      evaluation.reason = feedback.empty() ? std::string(kLegacyReason) : feedback;
      if (const Json* error = base::findMember(output, "error"); error && error->is_string())
        evaluation.error = error->get<std::string>();
      evaluation.durationMs = 0;
      round.passedCount += evaluation.passed ? 1 : 0;
      round.caseEvaluations.push_back(
          std::make_shared<const CaseEvaluation>(std::move(evaluation)));
    }
  }
  round.totalCount = static_cast<std::int64_t>(round.caseEvaluations.size());
  // The score is the share of outputs that passed, so two of three give about 0.667, and
  // `successRate` repeats it. A round without outputs scores 0, because dividing zero by zero
  // would give NaN.
  round.score = round.totalCount == 0 ? 0.0
                                      : static_cast<double>(round.passedCount) /
                                            static_cast<double>(round.totalCount);
  round.successRate = round.score;
  // The older `coachContent` and `coachStatus` fill the optimizer members here. The status can
  // only become "error" or "done", while the current form keeps the stored text.
  round.optimizerContent = memberText(value, "coachContent");
  round.optimizerStatus = base::stringOr(value, "coachStatus", "") == "error" ? "error" : "done";
  round.analysis = memberText(value, "analysis");
  round.improvedPrompt = memberText(value, "improvedPrompt");
  round.isBest = false;
  return round;
}

// Elements that are not objects are skipped, so the result can be shorter than the list. The form
// is decided for each round separately, so one list may mix older and current rounds.
std::vector<OptimizationIterationPtr> normalizeRounds(const Json* value,
                                                      const std::vector<TestCasePtr>& cases,
                                                      std::int64_t nowMs) {
  std::vector<OptimizationIterationPtr> rounds;
  if (value == nullptr || !value->is_array()) return rounds;
  for (const Json& round : *value)
    if (round.is_object())
      rounds.push_back(
          std::make_shared<const OptimizationIteration>(normalizeIteration(round, cases, nowMs)));
  return rounds;
}

// The task `value` (whose cases and rounds are given, already normalised) with every other member
// repaired and clamped.
OptimizationTask finishTask(const Json& value, std::vector<TestCasePtr> cases,
                            std::vector<OptimizationIterationPtr> rounds, std::int64_t nowMs) {
  OptimizationTask task;
  // Has to run first, because the assignments that follow replace the members that need a repair,
  // a default or a limit. Cases and rounds are left out since the caller has already built them.
  layOver(task, value, {"cases", "iterations"});
  task.id = idOr(value, "id");
  const std::string* name = nonEmptyText(value, "name");
  task.name = name ? *name : std::string(kDefaultTaskName);
  // A time is whole milliseconds: a fraction under one that it was stored with reads as 0, and
  // 0 as now, so that a task normalised again keeps its times.
  auto timeOr = [&](std::string_view key) {
    std::int64_t time = floorToInteger(base::numberOr(value, key, 0));
    return time != 0 ? time : nowMs;
  };
  task.createdAt = timeOr("createdAt");
  task.updatedAt = timeOr("updatedAt");
  task.cases = std::move(cases);
  task.iterations = std::move(rounds);
  // Without a best prompt the task's own prompt template stands in, and failing that the empty
  // text.
  const std::string* best = nonEmptyText(value, "bestPrompt");
  if (best == nullptr) best = nonEmptyText(value, "promptTemplate");
  task.bestPrompt = best ? *best : std::string();
  task.bestScore = base::numberOr(value, "bestScore", 0);
  task.bestIteration = base::integerOr(value, "bestIteration", -1);
  // Clamped directly as a fraction: clampedCount would round the default 0.8 down to 0. A stored
  // 80 ends as 1.0.
  task.targetAccuracy = std::clamp(base::numberOr(value, "targetAccuracy", 0.8), 0.0, 1.0);
  // Only the lower limit has an effect: -3 becomes 0, while a large count is kept, since the
  // optimizer prompt never takes more examples than the round has evaluations.
  task.exampleCount =
      clampedCount(value, "exampleCount", 2, 0, std::numeric_limits<std::int64_t>::max());
  task.llmParallel = clampedCount(value, "llmParallel", 2, 1, 10);
  task.maxIterations = clampedCount(value, "maxIterations", 5, 1, 20);
  return task;
}

}  // namespace

std::string defaultCaseName(std::size_t index) {
  return "用例 " + std::to_string(index + 1);
}

// The messages have the shape the repair functions demand, a variable map on the user message and
// none on the assistant's, so a new case with a name passes through the pointer overload
// unchanged.
TestCase newTestCase(std::string name) {
  TestCase testCase;
  testCase.id = base::newUuid();
  testCase.name = std::move(name);
  CaseMessage user;
  user.id = base::newUuid();
  user.role = "user";
  user.variable = Json::object();
  CaseMessage assistant;
  assistant.id = base::newUuid();
  assistant.role = "assistant";
  testCase.messages = {std::move(user), std::move(assistant)};
  return testCase;
}

TestCase normalizeTestCase(const Json& value, std::size_t index) {
  TestCase testCase;
  testCase.id = idOr(value, "id");
  const std::string* name = nonEmptyText(value, "name");
  testCase.name = name ? *name : defaultCaseName(index);
  // Only a stored boolean false disables a case; a missing member or the text "false" leaves it
  // enabled.
  testCase.enabled = !isExactly(value, "enabled", false);
  if (const Json* messages = base::findMember(value, "messages"); messages && messages->is_array())
    for (const Json& message : *messages)
      testCase.messages.push_back(normalizeMessage(message));
  // Only the messages of the temporary case are taken, with their fresh ids; its own id and name
  // are discarded. A `messages` value that is not a list ends here too.
  if (testCase.messages.empty()) testCase.messages = newTestCase().messages;
  testCase.extra = base::unknownMembers(value, {"id", "name", "enabled", "messages"});
  return testCase;
}

// Works on a copy because the held case is const and may be shared. A repair alters only what
// breaks a rule, so a sound case compares equal at the end and its original pointer is returned,
// which lets the old and the new task share it.
TestCasePtr normalizeTestCase(const TestCasePtr& testCase, std::size_t index) {
  TestCase repaired = *testCase;
  if (repaired.id.empty()) repaired.id = base::newUuid();
  if (repaired.name.empty()) repaired.name = defaultCaseName(index);
  for (CaseMessage& message : repaired.messages) {
    if (message.id.empty()) message.id = base::newUuid();
    if (message.role == "user") {
      if (!message.variable || !message.variable->is_object()) message.variable = Json::object();
    } else {
      // An unknown role becomes "user", as in normalizeMessage, and like an assistant message it
      // is left without variables by this pass.
      message.role = message.role == "assistant" ? "assistant" : "user";
      message.variable = std::nullopt;
    }
  }
  if (repaired.messages.empty()) repaired.messages = newTestCase().messages;
  if (repaired == *testCase) return testCase;
  return std::make_shared<const TestCase>(std::move(repaired));
}

OptimizationIteration normalizeIteration(const Json& value, const std::vector<TestCasePtr>& cases,
                                         std::int64_t nowMs) {
  const Json* evaluations = base::findMember(value, "caseEvaluations");
  // The type of `caseEvaluations` alone decides the form. An empty list is still the current form,
  // and older members such as `studentOutputs` are then not converted but stay in `extra`.
  if (evaluations == nullptr || !evaluations->is_array()) return legacyRound(value, cases, nowMs);

  OptimizationIteration round;
  for (const Json& evaluation : *evaluations)
    if (evaluation.is_object())
      round.caseEvaluations.push_back(
          std::make_shared<const CaseEvaluation>(caseEvaluationFromJson(evaluation)));
  commonRoundMembers(value, round, nowMs);
  round.score = base::numberOr(value, "score", 0);
  round.successRate = base::numberOr(value, "successRate", 0);
  round.passedCount = base::integerOr(value, "passedCount", 0);
  round.totalCount = base::integerOr(value, "totalCount", 0);
  // A total of 0 is replaced by the number of evaluations actually read, so skipped elements are
  // not counted. Score, success rate and passed count are taken as stored, not recalculated as in
  // legacyRound.
  if (round.totalCount == 0)
    round.totalCount = static_cast<std::int64_t>(round.caseEvaluations.size());
  round.optimizerContent = memberText(value, "optimizerContent");
  round.optimizerStatus = base::stringOr(value, "optimizerStatus", "idle");
  round.analysis = memberText(value, "analysis");
  round.improvedPrompt = memberText(value, "improvedPrompt");
  round.isBest = isExactly(value, "isBest", true);
  // The list has to match the members read above, those of commonRoundMembers included: one that
  // is read but not named here would be held a second time in `extra`.
  round.extra = base::unknownMembers(
      value, {"id", "iterationNumber", "promptTemplate", "caseEvaluations", "optimizerContent",
              "optimizerStatus", "analysis", "improvedPrompt", "score", "successRate",
              "passedCount", "totalCount", "isBest", "timestamp"});
  return round;
}

OptimizationIterationPtr normalizeIteration(const OptimizationIterationPtr& iteration) {
  // A round with an id and a total leaves before anything is copied or compared. CoachRecordParts
  // finds its cached texts by a round's address, so the same pointer also spares writing the
  // round's JSON again.
  if (!iteration->id.empty() && iteration->totalCount != 0) return iteration;
  OptimizationIteration repaired = *iteration;
  if (repaired.id.empty()) repaired.id = base::newUuid();
  if (repaired.totalCount == 0)
    repaired.totalCount = static_cast<std::int64_t>(repaired.caseEvaluations.size());
  // A round without evaluations gets here with its total still 0; if it had an id, nothing has
  // changed and the original pointer is returned.
  if (repaired == *iteration) return iteration;
  return std::make_shared<const OptimizationIteration>(std::move(repaired));
}

OptimizationTask normalizeTask(const Json& value, std::int64_t nowMs) {
  std::vector<TestCasePtr> cases = normalizeCases(base::findMember(value, "cases"));
  // The older members are consulted only when no case was read, so a task with cases ignores an
  // `expectedOutput` left beside them.
  if (cases.empty()) cases = legacyCases(value);
  auto rounds = normalizeRounds(base::findMember(value, "iterations"), cases, nowMs);
  return finishTask(value, std::move(cases), std::move(rounds), nowMs);
}

OptimizationTask patchTask(const OptimizationTask& task, const Json& patch, std::int64_t nowMs) {
  // The members other than cases and rounds, as JSON, with the patch laid over them: the cases
  // and rounds are large and mostly unchanged, so they are repaired as they are held.
  OptimizationTask shell = task;
  // The copied lists hold shared pointers, so clearing them drops references only, and `task`
  // keeps its records.
  shell.cases.clear();
  shell.iterations.clear();
  Json merged = toJson(shell);
  merged.erase("cases");
  merged.erase("iterations");
  const Json* patchedCases = base::findMember(patch, "cases");
  const Json* patchedRounds = base::findMember(patch, "iterations");
  // Members are replaced whole, not merged deeper, and a null replaces the old value as well: a
  // patch with `name` null ends with the default name.
  if (patch.is_object())
    for (auto it = patch.begin(); it != patch.end(); ++it)
      if (it.key() != "cases" && it.key() != "iterations") merged[it.key()] = it.value();
  // Set after the patch is laid over, so an `updatedAt` inside the patch has no effect.
  merged["updatedAt"] = nowMs;

  std::vector<TestCasePtr> cases;
  if (patchedCases) {
    cases = normalizeCases(patchedCases);
  } else {
    for (std::size_t i = 0; i < task.cases.size(); ++i)
      cases.push_back(normalizeTestCase(task.cases[i], i));
  }
  // Looks at the merged members, so a patch that brings `expectedOutput` or `variables` can give a
  // task without cases its first one. A patch with an empty case list also comes through here.
  if (cases.empty()) cases = legacyCases(merged);

  std::vector<OptimizationIterationPtr> rounds;
  if (patchedRounds) {
    rounds = normalizeRounds(patchedRounds, cases, nowMs);
  } else {
    // Held rounds are already of the current form, so unlike patched ones they need neither the
    // cases nor the clock.
    for (const OptimizationIterationPtr& round : task.iterations)
      rounds.push_back(normalizeIteration(round));
  }
  return finishTask(merged, std::move(cases), std::move(rounds), nowMs);
}

}  // namespace kivotra::coach
