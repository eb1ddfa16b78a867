#pragma once
// The records of the coach mode: an OptimizationTask with its test cases (TestCase, CaseMessage)
// and the rounds run on it (OptimizationIteration, CaseEvaluation).
//
// Records are typed where their shape is fixed and keep, in `extra`, every member this version
// does not know, written back after the known ones. Cases, rounds and evaluations are immutable
// and shared between store states (a streamed piece copies only the path down to one
// evaluation), hence the pointer aliases.
//
// The JSON functions read and write records as they are, with no normalisation (that is
// coach_normalize.h): a known member that is missing or of the wrong type reads as the
// member's default. All functions are free-threaded.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace kivotra::coach {

inline constexpr const char* kDefaultTaskName = "新提示词优化";
inline constexpr const char* kDefaultEvaluationCriteria =
    "回答应准确、完整，并满足参考答案表达的核心要求。";

// One message of a test case.
struct CaseMessage {
  std::string id;
  std::string role = "user";  // "user": input to the run model; "assistant": an expected answer
  std::string content;        // may hold {{name}} placeholders
  // Only on user messages: variable name to test value (a JSON object, in its order).
  std::optional<Json> variable;
  Json extra = Json::object();

  bool operator==(const CaseMessage& other) const = default;
};

// A conversation to run the prompt on, with its reference answer (the last assistant message).
struct TestCase {
  std::string id;
  std::string name;
  bool enabled = true;  // only enabled cases are run
  std::vector<CaseMessage> messages;
  Json extra = Json::object();

  bool operator==(const TestCase& other) const = default;
};
using TestCasePtr = std::shared_ptr<const TestCase>;

// One case on one run model in one round.
struct CaseEvaluation {
  std::string caseId;
  std::string modelId;
  std::string input;               // the case's user messages after substitution
  std::string expectedOutput;      // the reference answer after substitution
  std::string output;              // the run model's answer; grows while it streams
  std::string status = "pending";  // "pending", "streaming", "done" or "error"
  double score = 0;                // 0..1, the judge's score
  bool passed = false;
  std::string reason;
  std::optional<std::string> error;
  std::int64_t durationMs = 0;
  Json extra = Json::object();

  bool operator==(const CaseEvaluation& other) const = default;
};
using CaseEvaluationPtr = std::shared_ptr<const CaseEvaluation>;

// One round: a prompt evaluated on every enabled case and run model, then the optimizer's reply.
struct OptimizationIteration {
  std::string id;
  std::int64_t iterationNumber = 0;  // 0: the baseline round
  std::string promptTemplate;
  std::vector<CaseEvaluationPtr> caseEvaluations;
  std::string optimizerContent;          // the optimizer's raw reply as it streamed in
  std::string optimizerStatus = "idle";  // "idle", "pending", "streaming", "done" or "error"
  std::string analysis;
  std::string improvedPrompt;
  double score = 0;
  double successRate = 0;
  std::int64_t passedCount = 0;
  std::int64_t totalCount = 0;
  bool isBest = false;
  std::int64_t timestamp = 0;  // milliseconds since the epoch
  Json extra = Json::object();

  bool operator==(const OptimizationIteration& other) const = default;
};
using OptimizationIterationPtr = std::shared_ptr<const OptimizationIteration>;

// A prompt to optimize, its cases, its settings and the rounds run so far (a "session" to the
// store's operations).
struct OptimizationTask {
  std::string id;
  std::string name = kDefaultTaskName;
  std::string description;
  std::string promptTemplate;
  std::vector<TestCasePtr> cases;
  std::string coachModelId;
  std::vector<std::string> studentModelIds;
  std::int64_t maxIterations = 5;            // 1..20 after normalisation
  double targetAccuracy = 0.8;               // 0..1 after normalisation
  std::int64_t exampleCount = 2;             // 0 or more after normalisation
  std::int64_t llmParallel = 2;              // 1..10 after normalisation
  std::string evaluationType = "objective";  // "objective" or "subjective"
  std::string evaluationCriteria = kDefaultEvaluationCriteria;
  std::string externalKnowledge;
  std::vector<OptimizationIterationPtr> iterations;
  std::string bestPrompt;
  double bestScore = 0;
  std::int64_t bestIteration = -1;  // -1 while no round is best
  std::string status = "idle";      // "idle", "running", "done", "error" or "stopped"
  std::optional<std::string> error;
  std::int64_t createdAt = 0;  // milliseconds since the epoch
  std::int64_t updatedAt = 0;
  Json extra = Json::object();

  bool operator==(const OptimizationTask& other) const = default;
};
using OptimizationTaskPtr = std::shared_ptr<const OptimizationTask>;

// Records as JSON objects: known members in their fixed order, then `extra`.
Json toJson(const CaseMessage& message);
Json toJson(const TestCase& testCase);
Json toJson(const CaseEvaluation& evaluation);
Json toJson(const OptimizationIteration& iteration);
Json toJson(const OptimizationTask& task);

// Records read from JSON as they are (an object is expected; anything else reads as defaults).
CaseMessage caseMessageFromJson(const Json& value);
TestCase testCaseFromJson(const Json& value);
CaseEvaluation caseEvaluationFromJson(const Json& value);
OptimizationIteration iterationFromJson(const Json& value);
OptimizationTask taskFromJson(const Json& value);

// The record with every member of `patch` laid over it: a known member replaces the field (a
// value of the wrong type, null included, gives the field's default), any other is put into
// `extra`. A patch that is no object changes nothing.
CaseEvaluation withPatch(const CaseEvaluation& evaluation, const Json& patch);
OptimizationIteration withPatch(const OptimizationIteration& iteration, const Json& patch);

// Lays `members` over `task` as withPatch does, skipping the members named in `skip`.
void layOver(OptimizationTask& task, const Json& members,
             std::initializer_list<std::string_view> skip = {});

}  // namespace kivotra::coach
