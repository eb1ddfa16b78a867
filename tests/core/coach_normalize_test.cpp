// Coach records: new cases, and the repair of cases, rounds and tasks, legacy forms included.
#include "core/coach/coach_normalize.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/json_util.h"
#include "core/base/uuid.h"

namespace kivotra::coach {
namespace {

// Runs the coach record normalizers on small hand-written JSON inputs and checks the records that
// come back, either member by member or as dumped JSON text after a pass through toJson. The
// parameterized suites keep input and expected result side by side as JSON strings, and one test
// body serves a whole table. Ids made during a repair are random, so tests mask them, erase them
// or check that they are version 4 UUIDs. The current time is an argument of the round and task
// normalizers, and passing this fixed value makes defaulted timestamps exact. Tests share no
// mutable state and need no order.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The parse result is dereferenced without a test, so the text must be valid JSON. The inputs here
// may have the wrong shape for a record, but they must still parse.
Json parse(const char* text) {
  return *base::parseJson(text);
}

TEST(CoachRecords, NewTestCaseHasAnEmptyExchange) {
  TestCase testCase = newTestCase();
  EXPECT_TRUE(base::isUuidV4(testCase.id));
  EXPECT_EQ(testCase.name, "用例 1");
  EXPECT_TRUE(testCase.enabled);
  ASSERT_EQ(testCase.messages.size(), 2u);
  // A separate JSON value is edited here. Erasing the random ids from it leaves testCase itself
  // whole, and its first message id is needed again below.
  Json messages = toJson(testCase)["messages"];
  for (Json& message : messages) {
    EXPECT_TRUE(base::isUuidV4(message["id"].get<std::string>()));
    message.erase("id");
  }
  EXPECT_EQ(messages, parse(R"([{"role":"user","content":"","variable":{}},)"
                            R"({"role":"assistant","content":""}])"));
  // A second call must draw new ids; a default exchange built once and reused would fail here.
  EXPECT_NE(newTestCase().messages[0].id, testCase.messages[0].id);
  EXPECT_EQ(newTestCase("X").name, "X");
}

// One row of the repair table. The index is the zero-based position of the case in its task and
// matters when the name is missing or empty: index 2 gives the name "用例 3".
struct CaseCase {
  const char* name;
  const char* value;
  std::size_t index;
  const char* expected;  // toJson of the result; "*" stands for a fresh id
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name, not its
// raw bytes, when a test fails.
void PrintTo(const CaseCase& c, std::ostream* os) {
  *os << c.name;
}

// `actual` with every fresh UUID that `expected` marks "*" replaced by "*".
Json maskFreshIds(Json actual, const Json& expected) {
  // The walk follows the expected value. Members found just in the actual value stay untouched, so
  // they still show up as a difference in the final comparison.
  if (expected.is_object() && actual.is_object()) {
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      // Without this test, operator[] on an absent key would insert a null member and blur what
      // the normalizer really returned.
      if (!actual.contains(it.key())) continue;
      Json& member = actual[it.key()];
      // A mark is honoured only where the actual member is a valid version 4 UUID. An empty id, or
      // one that is not a UUID, stays as it is and makes the comparison fail.
      if (it.value() == "*" && member.is_string() && base::isUuidV4(member.get<std::string>()))
        member = "*";
      else
        member = maskFreshIds(member, it.value());
    }
  } else if (expected.is_array() && actual.is_array()) {
    // Stopping at the shorter array keeps the indexes valid. A difference in length is not hidden,
    // since the surplus elements remain in the dumped text.
    for (std::size_t i = 0; i < std::min(expected.size(), actual.size()); ++i)
      actual[i] = maskFreshIds(actual[i], expected[i]);
  }
  return actual;
}

class NormalizeTestCaseCases : public ::testing::TestWithParam<CaseCase> {};

TEST_P(NormalizeTestCaseCases, Repairs) {
  const CaseCase& c = GetParam();
  Json expected = parse(c.expected);
  Json actual = toJson(normalizeTestCase(parse(c.value), c.index));
  // Masking comes first, then both sides are compared as text. The text also shows the order of
  // the members, which the records keep when written back.
  EXPECT_EQ(base::dumpJson(maskFreshIds(actual, expected)), base::dumpJson(expected));
}

// Ids that are present are kept even when they are no UUIDs, such as "c", while an empty id or
// name counts as missing. In the roles row, the fourth message lacks an id and has content 5 and
// variable [1]; it gets a fresh id, the text "5" and an empty map. The bare string after it is not
// dropped but becomes an empty user message without a map.
INSTANTIATE_TEST_SUITE_P(
    CoachRecords, NormalizeTestCaseCases,
    ::testing::Values(
        CaseCase{"KeptAsItIs",
                 R"({"id":"c","name":"N","enabled":false,"messages":[)"
                 R"({"id":"m","role":"user","content":"hi {{x}}","variable":{"x":"1"}}],"own":1})",
                 0,
                 R"({"id":"c","name":"N","enabled":false,"messages":[)"
                 R"({"id":"m","role":"user","content":"hi {{x}}","variable":{"x":"1"}}],"own":1})"},
        CaseCase{"EmptyGetsIdNamePositionAndTheDefaultExchange", "{}", 2,
                 R"({"id":"*","name":"用例 3","enabled":true,"messages":[)"
                 R"({"id":"*","role":"user","content":"","variable":{}},)"
                 R"({"id":"*","role":"assistant","content":""}]})"},
        // Only exactly false disables a case.
        CaseCase{"EnabledUnlessExactlyFalse",
                 R"({"id":"c","name":"N","enabled":"false",)"
                 R"("messages":[{"id":"m","role":"assistant","content":"a"}]})",
                 0,
                 R"({"id":"c","name":"N","enabled":true,"messages":[)"
                 R"({"id":"m","role":"assistant","content":"a"}]})"},
        // Roles reduce to user and assistant; only a message that was "user" has a variable map.
        CaseCase{"MessageRolesAndVariableMaps",
                 R"({"id":"c","name":"N","messages":[)"
                 R"({"id":"1","role":"system","content":"s","variable":{"a":"b"}},)"
                 R"({"id":"2","role":"user","content":"u"},)"
                 R"({"id":"3","role":"assistant","content":"a","variable":{"a":"b"}},)"
                 R"({"role":"user","content":5,"variable":[1]},)"
                 R"("not a message"]})",
                 0,
                 R"({"id":"c","name":"N","enabled":true,"messages":[)"
                 R"({"id":"1","role":"user","content":"s"},)"
                 R"({"id":"2","role":"user","content":"u","variable":{}},)"
                 R"({"id":"3","role":"assistant","content":"a"},)"
                 R"({"id":"*","role":"user","content":"5","variable":{}},)"
                 R"({"id":"*","role":"user","content":""}]})"},
        CaseCase{"EmptyMessageListGetsTheDefaultExchange", R"({"id":"","name":"","messages":[]})",
                 0,
                 R"({"id":"*","name":"用例 1","enabled":true,"messages":[)"
                 R"({"id":"*","role":"user","content":"","variable":{}},)"
                 R"({"id":"*","role":"assistant","content":""}]})"}));

TEST(CoachRecords, CurrentRoundKeepsItsEvaluationsAndFillsItsCounts) {
  Json value = parse(
      R"({"id":"r","iterationNumber":2,"promptTemplate":"P","caseEvaluations":[)"
      R"({"caseId":"c","modelId":"m","output":"o","status":"done","score":0.5,"own":true},)"
      R"(3,{"caseId":"c","modelId":"n"}],"score":0.25,"totalCount":0,"isBest":1,"note":"n"})");
  // The list of task cases is empty, yet the evaluations keep the caseId they carry: a round of
  // the current form does not need the task's cases.
  OptimizationIteration round = normalizeIteration(value, {}, kNow);
  ASSERT_EQ(round.caseEvaluations.size(), 2u);  // 3 is no evaluation
  // Missing members are filled with defaults and the unknown member "own" is written back last.
  // The absent "passed" reads as false although the status is "done" and a score exists.
  EXPECT_EQ(base::dumpJson(toJson(*round.caseEvaluations[0])),
            R"({"caseId":"c","modelId":"m","input":"","expectedOutput":"","output":"o",)"
            R"("status":"done","score":0.5,"passed":false,"reason":"","durationMs":0,"own":true})");
  EXPECT_EQ(round.id, "r");
  EXPECT_EQ(round.iterationNumber, 2);
  EXPECT_EQ(round.totalCount, 2);  // 0 gives the number of evaluations
  EXPECT_EQ(round.passedCount, 0);
  // The stored round score stands; it is not worked out again from the evaluations, the first of
  // which has 0.5.
  EXPECT_EQ(round.score, 0.25);
  // A current round without a status is idle, whereas a legacy round without one reads as done.
  EXPECT_EQ(round.optimizerStatus, "idle");
  EXPECT_FALSE(round.isBest);  // only exactly true
  EXPECT_EQ(round.timestamp, kNow);
  // Extra holds just the unknown member. Known ones stay out of it even when their value was
  // repaired, like the 1 given for isBest.
  EXPECT_EQ(round.extra, parse(R"({"note":"n"})"));

  // A total other than 0 is kept even when it disagrees with the list: 4 stays 4 beside no
  // evaluations. The given timestamp 9 likewise wins over kNow.
  OptimizationIteration counted =
      normalizeIteration(parse(R"({"caseEvaluations":[],"totalCount":4,"timestamp":9})"), {}, kNow);
  EXPECT_EQ(counted.totalCount, 4);
  EXPECT_EQ(counted.timestamp, 9);
  EXPECT_TRUE(base::isUuidV4(counted.id));
}

// One legacy round. taskHasCase decides whether the normalizer gets cases to refer to, and
// coachStatus is the old status from which the optimizer status is derived.
struct LegacyRoundCase {
  const char* name;
  bool taskHasCase;
  const char* coachStatus;
  const char* expectedCaseId;
  const char* expectedOptimizerStatus;
};
void PrintTo(const LegacyRoundCase& c, std::ostream* os) {
  *os << c.name;
}

class LegacyRoundCases : public ::testing::TestWithParam<LegacyRoundCase> {};

TEST_P(LegacyRoundCases, BecomesEvaluationsOfTheFirstCase) {
  const LegacyRoundCase& c = GetParam();
  // Two cases are passed so that taking the first can be told from taking another. Its id is set
  // to a known value because new ids are random.
  std::vector<TestCasePtr> cases;
  if (c.taskHasCase) {
    TestCase first = newTestCase();
    first.id = "case-1";
    cases = {std::make_shared<const TestCase>(first),
             std::make_shared<const TestCase>(newTestCase("2"))};
  }
  // The three outputs differ on purpose: one is complete, one lacks status and feedback, and one
  // failed with a "passed" that is a string.
  Json value =
      parse(R"({"id":"r","iterationNumber":1,"promptTemplate":"P","resolvedPrompt":"RP",)"
            R"("coachContent":"CC","analysis":"A","improvedPrompt":"IP","timestamp":5,"dropped":1,)"
            R"("studentOutputs":[)"
            R"({"modelId":"m1","content":"o1","status":"done","passed":true,"feedback":"good"},)"
            R"({"modelId":"m2","content":"o2","passed":true},)"
            R"({"modelId":"m3","content":"","status":"error","passed":"yes","error":"boom"}]})");
  // Set after parsing, so the rows can share one JSON text and vary just the status.
  value["coachStatus"] = c.coachStatus;
  OptimizationIteration round = normalizeIteration(value, cases, kNow);

  ASSERT_EQ(round.caseEvaluations.size(), 3u);
  const std::string caseId = c.expectedCaseId;
  // The old members move to new names: resolvedPrompt becomes the input, content the output and
  // feedback the reason. Legacy outputs have no score here, so a pass gives 1 and anything else 0.
  EXPECT_EQ(base::dumpJson(toJson(*round.caseEvaluations[0])),
            R"({"caseId":")" + caseId +
                R"(","modelId":"m1","input":"RP","expectedOutput":"","output":"o1",)"
                R"("status":"done","score":1,"passed":true,"reason":"good","durationMs":0})");
  // Without feedback a fixed text marks the evaluation as migrated, and a missing status reads as
  // "done".
  EXPECT_EQ(round.caseEvaluations[1]->reason, "由旧版教练记录迁移");
  EXPECT_EQ(round.caseEvaluations[1]->status, "done");
  const CaseEvaluation& failed = *round.caseEvaluations[2];
  EXPECT_EQ(failed.status, "error");
  EXPECT_FALSE(failed.passed);  // only exactly true passes
  EXPECT_EQ(failed.score, 0);
  // The error text goes to its own member and does not stand in for the missing reason.
  EXPECT_EQ(failed.error, "boom");
  EXPECT_EQ(failed.reason, "由旧版教练记录迁移");

  EXPECT_EQ(round.passedCount, 2);
  EXPECT_EQ(round.totalCount, 3);
  // Two of three outputs passed, so both rates are 2/3. The comparison allows a few units in the
  // last place, as the quotient has no exact binary form.
  EXPECT_DOUBLE_EQ(round.score, 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(round.successRate, 2.0 / 3.0);
  EXPECT_EQ(round.optimizerContent, "CC");
  EXPECT_EQ(round.optimizerStatus, c.expectedOptimizerStatus);
  EXPECT_EQ(round.analysis, "A");
  EXPECT_EQ(round.improvedPrompt, "IP");
  EXPECT_FALSE(round.isBest);
  EXPECT_EQ(round.id, "r");
  EXPECT_EQ(round.timestamp, 5);
  EXPECT_TRUE(round.extra.empty());  // other members of a legacy round are dropped
}

// The "streaming" row shows that an old round caught mid-reply is read as done, while "error" is
// carried over. With no case to refer to, the fixed id "legacy-case" is used.
INSTANTIATE_TEST_SUITE_P(
    CoachRecords, LegacyRoundCases,
    ::testing::Values(LegacyRoundCase{"AgainstTheFirstCase", true, "done", "case-1", "done"},
                      LegacyRoundCase{"WithoutCases", false, "streaming", "legacy-case", "done"},
                      LegacyRoundCase{"FailedCoach", true, "error", "case-1", "error"}));

// A studentOutputs that is no array gives no evaluations. The score must then be 0, not the result
// of dividing zero by zero.
TEST(CoachRecords, LegacyRoundWithoutOutputsScoresZero) {
  OptimizationIteration round = normalizeIteration(parse(R"({"studentOutputs":"x"})"), {}, kNow);
  EXPECT_TRUE(round.caseEvaluations.empty());
  EXPECT_EQ(round.score, 0);
  EXPECT_EQ(round.totalCount, 0);
  EXPECT_EQ(round.optimizerStatus, "done");
}

TEST(CoachRecords, LegacyTaskGetsOneCaseFromItsAnswerAndVariables) {
  OptimizationTask task = normalizeTask(
      parse(R"({"id":"t","expectedOutput":"E","variables":[{"name":"city","value":"Paris"},)"
            R"({"name":"","value":"lost"},{"value":"nameless"}]})"),
      kNow);
  ASSERT_EQ(task.cases.size(), 1u);
  const TestCase& migrated = *task.cases[0];
  EXPECT_EQ(migrated.name, "迁移用例");
  EXPECT_TRUE(migrated.enabled);
  ASSERT_EQ(migrated.messages.size(), 2u);
  EXPECT_EQ(migrated.messages[0].role, "user");
  EXPECT_EQ(migrated.messages[0].content, "请按系统提示完成任务。");
  // Entries with an empty or missing name are left out, so one of the three variables reaches the
  // map.
  EXPECT_EQ(migrated.messages[0].variable, parse(R"({"city":"Paris"})"));
  EXPECT_EQ(migrated.messages[1].role, "assistant");
  EXPECT_EQ(migrated.messages[1].content, "E");
  // No map at all, which is distinct from the empty map a user message would get.
  EXPECT_EQ(migrated.messages[1].variable, std::nullopt);
  // The legacy members stay in the task.
  EXPECT_EQ(task.extra["expectedOutput"], "E");
  // The untouched list is kept here, including the two entries that the migrated case left out.
  EXPECT_EQ(task.extra["variables"].size(), 3u);

  // Variables alone are enough; the reference answer is then empty.
  OptimizationTask variablesOnly =
      normalizeTask(parse(R"({"variables":[{"name":"a","value":"1"}]})"), kNow);
  ASSERT_EQ(variablesOnly.cases.size(), 1u);
  EXPECT_EQ(variablesOnly.cases[0]->messages[1].content, "");

  // Nothing to migrate: the case list stays empty.
  for (const char* value : {R"({})", R"({"expectedOutput":"","variables":[]})", R"({"cases":[]})"})
    EXPECT_TRUE(normalizeTask(parse(value), kNow).cases.empty()) << value;

  // Cases of the current form win over the legacy members.
  OptimizationTask both =
      normalizeTask(parse(R"({"cases":[{"name":"Mine"}],"expectedOutput":"E"})"), kNow);
  ASSERT_EQ(both.cases.size(), 1u);
  EXPECT_EQ(both.cases[0]->name, "Mine");
}

TEST(CoachRecords, LegacyRoundsOfALegacyTaskReferToItsMigratedCase) {
  OptimizationTask task = normalizeTask(
      parse(R"({"expectedOutput":"E","iterations":[{"studentOutputs":[{"modelId":"m"}]},7]})"),
      kNow);
  ASSERT_EQ(task.iterations.size(), 1u);  // 7 is no round
  // The cases have to be settled before the rounds, because a legacy round takes the id of the
  // first case. That id is fresh, so the test can only compare the two places.
  EXPECT_EQ(task.iterations[0]->caseEvaluations[0]->caseId, task.cases[0]->id);
}

TEST(CoachRecords, NormalizedTaskDefaults) {
  OptimizationTask task = normalizeTask(parse(R"({"own":{"x":1}})"), kNow);
  Json json = toJson(task);
  EXPECT_TRUE(base::isUuidV4(json["id"].get<std::string>()));
  json.erase("id");
  // Pins the defaults and the order in which members are written. Both times equal kNow,
  // bestIteration is -1 while no round is best, and the unknown member "own" follows the known
  // ones.
  EXPECT_EQ(base::dumpJson(json),
            R"({"name":"新提示词优化","description":"","promptTemplate":"","cases":[],)"
            R"("coachModelId":"","studentModelIds":[],"maxIterations":5,"targetAccuracy":0.8,)"
            R"("exampleCount":2,"llmParallel":2,"evaluationType":"objective",)"
            R"("evaluationCriteria":"回答应准确、完整，并满足参考答案表达的核心要求。",)"
            R"("externalKnowledge":"","iterations":[],"bestPrompt":"","bestScore":0,)"
            R"("bestIteration":-1,"status":"idle","createdAt":1700000000000,)"
            R"("updatedAt":1700000000000,"own":{"x":1}})");
}

struct TaskMemberCase {
  const char* name;
  const char* value;
  const char* expected;  // members of toJson(result)
};
void PrintTo(const TaskMemberCase& c, std::ostream* os) {
  *os << c.name;
}

class NormalizeTaskCases : public ::testing::TestWithParam<TaskMemberCase> {};

TEST_P(NormalizeTaskCases, Repairs) {
  Json result = toJson(normalizeTask(parse(GetParam().value), kNow));
  Json expected = parse(GetParam().expected);
  // Only the members named in the row are compared, so a row can stay short. An absent member is
  // replaced by a marker string, which gives a readable mismatch.
  for (auto it = expected.begin(); it != expected.end(); ++it)
    EXPECT_EQ(base::dumpJson(result.value(it.key(), Json("<absent>"))), base::dumpJson(it.value()))
        << it.key();
}

// The clamp rows fix the ranges: maxIterations 1 to 20, llmParallel 1 to 10, targetAccuracy 0 to
// 1, exampleCount from 0. Fractions are cut, so 7.9 gives 7 and 2.7 gives 2. The value 1e300 does
// not fit a 64-bit integer and must saturate at 9223372036854775807, since a plain cast of it
// would be undefined.
INSTANTIATE_TEST_SUITE_P(
    CoachRecords, NormalizeTaskCases,
    ::testing::Values(
        TaskMemberCase{"BestPromptFromTheDraft", R"({"promptTemplate":"D"})",
                       R"({"bestPrompt":"D"})"},
        TaskMemberCase{"BestPromptKept", R"({"promptTemplate":"D","bestPrompt":"B"})",
                       R"({"bestPrompt":"B"})"},
        TaskMemberCase{"EmptyNameAndZeroTimes", R"({"name":"","createdAt":0,"updatedAt":5})",
                       R"({"name":"新提示词优化","createdAt":1700000000000,"updatedAt":5})"},
        // Whole milliseconds: a fraction under one is 0, read as now (so a second pass keeps it).
        TaskMemberCase{"TimesUnderOneMillisecond", R"({"createdAt":0.9,"updatedAt":7.5})",
                       R"({"createdAt":1700000000000,"updatedAt":7})"},
        TaskMemberCase{"BestFieldsReadAsNumbers",
                       R"({"bestScore":"high","bestIteration":3,"status":"running","error":"e"})",
                       R"({"bestScore":0,"bestIteration":3,"status":"running","error":"e"})"},
        TaskMemberCase{"MissingBestIteration", R"({"bestIteration":null})",
                       R"({"bestIteration":-1})"},
        TaskMemberCase{"UpperClamps",
                       R"({"maxIterations":25,"llmParallel":11,"targetAccuracy":1.5,)"
                       R"("exampleCount":2.7})",
                       R"({"maxIterations":20,"llmParallel":10,"targetAccuracy":1,)"
                       R"("exampleCount":2})"},
        TaskMemberCase{"LowerClamps",
                       R"({"maxIterations":0,"llmParallel":0,"targetAccuracy":-0.2,)"
                       R"("exampleCount":-1})",
                       R"({"maxIterations":1,"llmParallel":1,"targetAccuracy":0,)"
                       R"("exampleCount":0})"},
        TaskMemberCase{"RoundedDown",
                       R"({"maxIterations":7.9,"llmParallel":3.5,"exampleCount":1e300})",
                       R"({"maxIterations":7,"llmParallel":3,"exampleCount":9223372036854775807})"},
        TaskMemberCase{"InRangeKept",
                       R"({"maxIterations":20,"llmParallel":1,"targetAccuracy":0.55,)"
                       R"("exampleCount":0})",
                       R"({"maxIterations":20,"llmParallel":1,"targetAccuracy":0.55,)"
                       R"("exampleCount":0})"}));

}  // namespace
}  // namespace kivotra::coach
