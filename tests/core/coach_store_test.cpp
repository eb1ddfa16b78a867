// CoachStore: migration of older records, every operation, the patches that describe them and
// the record text made from cached parts.
#include "core/coach/coach_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/app/record_writer.h"
#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "tests/core/storage_test_doubles.h"
#include "tests/core/store_patch_mirror.h"

namespace kivotra::coach {
namespace {

using app::StorePatch;
using testdoubles::patchJson;

// Start of the tests' clock, in milliseconds. A patch expected further down spells out kStart + 10
// as 1700000000010, so a new value here must be carried over there.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Takes well-formed JSON only: the parse result is dereferenced unchecked, so a typo in a test
// literal ends in undefined behaviour rather than in a failed expectation.
Json parse(const std::string& text) {
  return *base::parseJson(text);
}

// A legacy task as earlier versions stored it: no cases, one round of student outputs.
const char* const kLegacyTask =
    R"({"id":"t1","name":"Old","promptTemplate":"P","expectedOutput":"E",)"
    R"("variables":[{"name":"city","value":"Paris"}],"maxIterations":30,)"
    R"("iterations":[{"id":"r1","iterationNumber":0,"resolvedPrompt":"RP",)"
    R"("coachContent":"C","coachStatus":"done","studentOutputs":[)"
    R"({"modelId":"m1","content":"a","passed":true},{"modelId":"m2","content":"b"}]}]})";

// Fixture around one storage that outlives the stores opened on it. A test puts a record, calls
// open(), runs operations and then looks at three things: the state in memory, the patches in
// changes and the record read back by stored(). Calling open() again plays a restart, since the
// new store loads what the previous one wrote.
class CoachStoreTest : public ::testing::Test {
 protected:
  // Opens the store over the storage as it is now; the patch of every change is recorded.
  CoachStore& open() {
    // The old store goes first because it was built on the writer that the next line replaces. The
    // order of the members below gives the same sequence at teardown: store, writer, loop,
    // storage.
    store.reset();
    // The window is one hour, so no test counts on it running out: records reach the storage when
    // a test flushes.
    writer = std::make_unique<app::RecordWriter>(storage, loop,
                                                 app::RecordWriter::Options{.windowMs = 3'600'000});
    // The lambda reads the member at each call, so a test moves time by assigning clock, even
    // after the store is built.
    store = std::make_unique<CoachStore>(*writer, [this] { return clock; });
    // The listener joins after the constructor has loaded the record, and patches of an earlier
    // store are dropped here, so changes[0] is the first operation on this store.
    changes.clear();
    store->subscribe([this](const auto&, const auto&, const StorePatch& patch) {
      // Turned into JSON inside the callback, so the entry stands on its own after the call and
      // can be compared with parse(...) directly.
      changes.push_back(patchJson(patch));
    });
    return *store;
  }

  // Both arguments are spliced in as raw JSON. The version therefore becomes a number: "2.5" is
  // stored as 2.5, not as a string.
  void putRecord(const std::string& state, const std::string& version) {
    storage->put(CoachStore::kRecordName,
                 R"({"state":)" + state + R"(,"version":)" + version + "}");
  }

  // The record as written, after every pending write; null when there is none.
  Json stored() {
    // Without the flush an edit could still be waiting in the writer, and the storage would show
    // the record from before it.
    writer->flush();
    std::optional<std::string> text = storage->record(CoachStore::kRecordName);
    return text ? parse(*text) : Json();
  }

  // A task with one round of two evaluations (case c1 on models m1 and m2); returns its id.
  std::string taskWithRound() {
    // A new task goes to the front of the list, so patches for it have paths that begin with
    // "sessions",0 until another task is created.
    std::string id = store->createSession();
    OptimizationIteration round;
    round.id = "r1";
    round.totalCount = 2;  // as a run adds it; 0 would be repaired by the next updateConfig
    // The order fixes the indexes seen in patch paths: m1 is caseEvaluations 0 and m2 is
    // caseEvaluations 1.
    for (const char* model : {"m1", "m2"}) {
      CaseEvaluation evaluation;
      evaluation.caseId = "c1";
      evaluation.modelId = model;
      // Evaluations are shared and constant, so an edit has to replace the pointer. Tests rely on
      // this when they compare pointers to see which parts an operation left alone.
      round.caseEvaluations.push_back(std::make_shared<const CaseEvaluation>(evaluation));
    }
    store->addIteration(id, round);
    // Drops the patches of the setup itself, so a test that calls this helper can count its own
    // changes from zero.
    changes.clear();
    return id;
  }

  // Handed to each writer that open() makes and never replaced, which is what lets a second open()
  // find the record of the first.
  std::shared_ptr<testdoubles::MemoryStorage> storage =
      std::make_shared<testdoubles::MemoryStorage>();
  base::ManualEventLoop loop;
  std::unique_ptr<app::RecordWriter> writer;
  std::unique_ptr<CoachStore> store;
  std::int64_t clock = kStart;
  std::vector<Json> changes;
};

// The parameter is the version as JSON text, passed to putRecord() as it stands.
class CoachMigrationCases : public CoachStoreTest,
                            public ::testing::WithParamInterface<const char*> {};

// Follows one legacy task through loading, writing back and a second start. The state also holds
// an entry that is no object and a member, layout, that the store has no field for: the first is
// dropped, the second is kept.
TEST_P(CoachMigrationCases, OtherVersionsAreMigratedAndWrittenBackAtOnce) {
  putRecord(R"({"sessions":[)" + std::string(kLegacyTask) +
                R"(,"not a task"],"currentSessionId":"t1","layout":"wide"})",
            GetParam());
  CoachStore& coach = open();
  EXPECT_EQ(coach.loadOutcome(), app::LoadOutcome::Migrated);

  // Written back before any operation, with the store's version.
  Json record = stored();
  // Stops here if nothing was written, because stored() then gives null and the lookups below
  // would have no object to read.
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["version"], 3);
  // The record must equal the state in memory, so migration may not repair one and leave the other
  // as it was.
  EXPECT_EQ(record["state"], CoachStore::toFields(*coach.state()));
  EXPECT_EQ(record["state"]["layout"], "wide");
  EXPECT_EQ(coach.state()->currentSessionId, "t1");

  // Two entries were stored, and the string "not a task" is gone without failing the load of its
  // neighbour.
  ASSERT_EQ(coach.state()->sessions.size(), 1u);
  const OptimizationTask& task = *coach.state()->sessions[0];
  // The stored 30 is above the limit of 20 and is cut down to it.
  EXPECT_EQ(task.maxIterations, 20);
  // The legacy task has no cases, so its top-level variables and expectedOutput are gathered into
  // a single case with a fixed name.
  ASSERT_EQ(task.cases.size(), 1u);
  EXPECT_EQ(task.cases[0]->name, "迁移用例");
  ASSERT_EQ(task.iterations.size(), 1u);
  const OptimizationIteration& round = *task.iterations[0];
  EXPECT_EQ(round.caseEvaluations.size(), 2u);
  // Student outputs name a model but no case. Migration points them at the case it has just made,
  // so the link must use that case's id.
  EXPECT_EQ(round.caseEvaluations[0]->caseId, task.cases[0]->id);
  // Counted from the outputs: m1 has passed true, m2 has no such member and counts as not passed,
  // which gives 1 of 2.
  EXPECT_EQ(round.passedCount, 1);
  EXPECT_EQ(round.optimizerContent, "C");
  // The legacy task stores no best prompt, so the template "P" stands in for it.
  EXPECT_EQ(task.bestPrompt, "P");
  EXPECT_EQ(changes.size(), 0u);  // loading tells no listener

  // The next start loads the migrated record as it is.
  open();
  // The written record now carries version 3, so this start takes the plain path. Equal fields
  // afterwards show that migration left nothing for a second pass to alter.
  EXPECT_EQ(store->loadOutcome(), app::LoadOutcome::Loaded);
  EXPECT_EQ(CoachStore::toFields(*store->state()), record["state"]);
}

// None of these is 3: they cover older versions, a fraction and a newer one. The rule under test
// is "differs from 3", not "is less than 3".
INSTANTIATE_TEST_SUITE_P(CoachStore, CoachMigrationCases,
                         ::testing::Values("0", "1", "2", "2.5", "4"));

TEST_F(CoachStoreTest, MigrationOfARecordWithoutTasks) {
  // The state has no sessions at all, and its current id is a number where a string is expected.
  // Both fall back to empty values instead of failing the load.
  putRecord(R"({"currentSessionId":5})", "2");
  CoachStore& coach = open();
  EXPECT_TRUE(coach.state()->sessions.empty());
  EXPECT_EQ(coach.state()->currentSessionId, std::nullopt);
  // The missing selection is written as an explicit null, so the member is present in the record
  // even when no task is current.
  EXPECT_EQ(stored(), parse(R"({"state":{"sessions":[],"currentSessionId":null},"version":3})"));
}

TEST_F(CoachStoreTest, VersionThreeIsLoadedAsStoredUntilTheNextEdit) {
  // Three things here would be repaired by normalising: 30 iterations, a case without a name and a
  // case without messages. Loading version 3 must leave them alone.
  putRecord(R"({"sessions":[{"id":"t","promptTemplate":"D","maxIterations":30,)"
            R"("cases":[{"id":"c","name":"","messages":[]}]}],"currentSessionId":"t"})",
            "3");
  CoachStore& coach = open();
  EXPECT_EQ(coach.loadOutcome(), app::LoadOutcome::Loaded);
  // Flushing first makes the next check meaningful: a write that was merely waiting would show up
  // now.
  writer->flush();
  EXPECT_TRUE(storage->writes().empty());  // nothing written at load
  OptimizationTaskPtr task = coach.findSession("t");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->bestPrompt, "");  // not normalised
  EXPECT_EQ(task->maxIterations, 30);
  EXPECT_EQ(task->cases[0]->name, "");

  // The description has nothing to do with the repairs below. Any of them appearing shows that
  // updateConfig normalises the whole task, not just the members it was given.
  coach.updateConfig("t", parse(R"({"description":"d"})"));
  task = coach.findSession("t");
  EXPECT_EQ(task->bestPrompt, "D");
  EXPECT_EQ(task->maxIterations, 20);
  // An unnamed case is named by its position, counted from 1, and an empty message list is filled
  // up to two messages.
  EXPECT_EQ(task->cases[0]->name, "用例 1");
  EXPECT_EQ(task->cases[0]->messages.size(), 2u);
  EXPECT_EQ(stored()["version"], 3);
}

TEST_F(CoachStoreTest, CreateSessionPutsANormalisedTaskFirstAndSelectsIt) {
  CoachStore& coach = open();
  std::string first = coach.createSession();
  // Moves the clock between the two calls, so the timestamps checked below can come only from the
  // second one.
  clock = kStart + 5;
  std::string second = coach.createSession();
  ASSERT_EQ(coach.state()->sessions.size(), 2u);
  EXPECT_EQ(coach.state()->sessions[0]->id, second);
  EXPECT_EQ(coach.state()->currentSessionId, second);
  const OptimizationTask& task = *coach.state()->sessions[0];
  EXPECT_EQ(task.name, "新提示词优化");
  EXPECT_EQ(task.createdAt, kStart + 5);
  EXPECT_EQ(task.updatedAt, kStart + 5);
  ASSERT_EQ(task.cases.size(), 1u);
  EXPECT_EQ(task.cases[0]->name, "用例 1");
  EXPECT_EQ(task.cases[0]->messages.size(), 2u);

  ASSERT_EQ(changes.size(), 2u);
  // Two steps and no more: the new task goes in and the selection moves. The first task is not
  // mentioned, although its index shifts from 0 to 1.
  EXPECT_EQ(changes[1].size(), 2u);
  EXPECT_EQ(changes[1][0]["op"], "insert");
  // The insert carries the task after normalising, default case included, so a listener that
  // applies patches needs no repair rules of its own.
  EXPECT_EQ(changes[1][0]["value"], toJson(task));
  EXPECT_EQ(changes[1][1],
            parse(R"({"op":"set","path":["currentSessionId"],"value":")" + second + "\"}"));
}

// Indexes refer to the list as it was before the deletion, expectedCurrent included. With 0
// current and 0 deleted, an expected 1 means the task that stood second and is first afterwards.
struct DeleteCase {
  const char* name;
  int current;  // index into the tasks, newest first; -1: none
  int deleted;  // index; -1: an id that names no task
  int expectedCurrent;
  std::size_t expectedCount;
};
void PrintTo(const DeleteCase& c, std::ostream* os) {
  *os << c.name;
}

class CoachDeleteCases : public CoachStoreTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(CoachDeleteCases, MovesTheCurrentTask) {
  const DeleteCase& c = GetParam();
  CoachStore& coach = open();
  for (int i = 0; i < 3; ++i)
    coach.createSession();
  std::vector<std::string> ids;
  // Ids are read from the state instead of from createSession(), because the list runs newest
  // first: ids[0] belongs to the task created last.
  for (const auto& task : coach.state()->sessions)
    ids.push_back(task->id);
  // Creating a task also selects it, so the selection has to be set here, or cleared for -1,
  // before deleting.
  coach.setCurrentSession(c.current < 0 ? std::nullopt : std::optional(ids[c.current]));
  auto before = coach.state();
  coach.deleteSession(c.deleted < 0 ? "no-such-task" : ids[c.deleted]);
  EXPECT_EQ(coach.state()->sessions.size(), c.expectedCount);
  EXPECT_EQ(coach.state()->currentSessionId,
            c.expectedCurrent < 0 ? std::nullopt : std::optional(ids[c.expectedCurrent]));
  if (c.deleted < 0) {
    // Compares the snapshots themselves, not their contents: an unknown id must not even produce
    // an equal copy.
    EXPECT_EQ(coach.state(), before);
  }
}

// One rule covers the first two rows: when the current task goes, the first remaining one takes
// over. Deleting 0 leaves 1 in front, deleting 2 leaves 0 in front.
INSTANTIATE_TEST_SUITE_P(CoachStore, CoachDeleteCases,
                         ::testing::Values(DeleteCase{"CurrentNewestGivesWayToTheNext", 0, 0, 1, 2},
                                           DeleteCase{"CurrentOlderGivesWayToTheNewest", 2, 2, 0,
                                                      2},
                                           DeleteCase{"OtherLeavesTheCurrent", 1, 2, 1, 2},
                                           DeleteCase{"NoCurrentStaysNone", -1, 1, -1, 2},
                                           DeleteCase{"UnknownIdChangesNothing", 1, -1, 1, 3}));

// The expected value is JSON text, not a number, because it is compared with the dumped member.
struct ClampCase {
  const char* patch;
  const char* member;
  const char* expected;
};
void PrintTo(const ClampCase& c, std::ostream* os) {
  *os << c.patch;
}

class CoachClampCases : public CoachStoreTest, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(CoachClampCases, UpdateConfigStoresTheClampedValue) {
  CoachStore& coach = open();
  std::string id = coach.createSession();
  coach.updateConfig(id, parse(GetParam().patch));
  // Read from the written record, so the clamp is shown to reach storage and not just the state in
  // memory.
  Json stateFields = stored()["state"];
  // As text, the form of the number counts too: 1.5 must come out as 1, and 1.0 would not match.
  EXPECT_EQ(base::dumpJson(stateFields["sessions"][0][GetParam().member]), GetParam().expected);
}

// The rows mark the limits: maxIterations 1 to 20, llmParallel 1 to 10, targetAccuracy 0 to 1,
// exampleCount from 0 up. The fraction 2.7 becomes 2, so counts are cut off rather than rounded.
INSTANTIATE_TEST_SUITE_P(
    CoachStore, CoachClampCases,
    ::testing::Values(ClampCase{R"({"maxIterations":25})", "maxIterations", "20"},
                      ClampCase{R"({"maxIterations":0})", "maxIterations", "1"},
                      ClampCase{R"({"llmParallel":0})", "llmParallel", "1"},
                      ClampCase{R"({"llmParallel":11})", "llmParallel", "10"},
                      ClampCase{R"({"targetAccuracy":1.5})", "targetAccuracy", "1"},
                      ClampCase{R"({"targetAccuracy":-0.2})", "targetAccuracy", "0"},
                      ClampCase{R"({"exampleCount":2.7})", "exampleCount", "2"},
                      ClampCase{R"({"exampleCount":-1})", "exampleCount", "0"}));

TEST_F(CoachStoreTest, UpdateConfigSharesWhatItDidNotChangeAndPatchesOnlyThat) {
  CoachStore& coach = open();
  std::string id = taskWithRound();
  OptimizationTaskPtr before = coach.findSession(id);
  // The time has to move, or updatedAt would keep its value and be absent from the patch expected
  // below.
  clock = kStart + 10;
  coach.updateConfig(id, parse(R"({"promptTemplate":"New","own":[1]})"));
  OptimizationTaskPtr after = coach.findSession(id);
  // Pointer equality: the case and the round are the same objects as before, so normalising must
  // hand back its input where nothing needs repair.
  EXPECT_EQ(after->cases[0], before->cases[0]);
  EXPECT_EQ(after->iterations[0], before->iterations[0]);
  ASSERT_EQ(changes.size(), 1u);
  // bestPrompt was not in the argument. Normalising filled it from the new template, and the patch
  // has to report that as well. The unknown member "own" comes last, after the known ones.
  EXPECT_EQ(changes[0],
            parse(R"([{"op":"set","path":["sessions",0,"promptTemplate"],"value":"New"},)"
                  R"({"op":"set","path":["sessions",0,"bestPrompt"],"value":"New"},)"
                  R"({"op":"set","path":["sessions",0,"updatedAt"],"value":1700000000010},)"
                  R"({"op":"set","path":["sessions",0,"own"],"value":[1]}])"));

  // Replacing the cases renormalises them; legacy members in the patch count too.
  coach.updateConfig(id, parse(R"({"cases":[{"name":"X","messages":[{"role":"system"}]}]})"));
  after = coach.findSession(id);
  ASSERT_EQ(after->cases.size(), 1u);
  // The replaced case came with a first message of role "system", which normalising turns into
  // "user".
  EXPECT_EQ(after->cases[0]->messages[0].role, "user");
  // With cases null, the legacy expectedOutput is turned into a case just as migration does it,
  // hence the same fixed name.
  coach.updateConfig(id, parse(R"({"cases":null,"expectedOutput":"E"})"));
  ASSERT_EQ(coach.findSession(id)->cases.size(), 1u);
  EXPECT_EQ(coach.findSession(id)->cases[0]->name, "迁移用例");
}

TEST_F(CoachStoreTest, StreamedPiecesAreAppendsOnOneEvaluation) {
  CoachStore& coach = open();
  // Created first on purpose: the task with the round then takes index 0, and this one, at index
  // 1, can be checked for having been left alone.
  std::string other = coach.createSession();
  std::string id = taskWithRound();
  OptimizationTaskPtr before = coach.findSession(id);

  coach.appendEvaluationContent(id, "r1", "c1", "m2", "Hel");
  coach.appendEvaluationContent(id, "r1", "c1", "m2", "lo");
  ASSERT_EQ(changes.size(), 2u);
  // The first piece changes two members, the text and the status. The append carries the piece
  // alone, so a long answer is not sent again with each piece.
  EXPECT_EQ(changes[0], parse(R"([{"op":"append","path":["sessions",0,"iterations",0,)"
                              R"("caseEvaluations",1,"output"],"value":"Hel"},)"
                              R"({"op":"set","path":["sessions",0,"iterations",0,)"
                              R"("caseEvaluations",1,"status"],"value":"streaming"}])"));
  EXPECT_EQ(changes[1].size(), 1u);  // already streaming: the piece alone
  EXPECT_EQ(changes[1][0]["op"], "append");
  EXPECT_EQ(changes[1][0]["value"], "lo");

  OptimizationTaskPtr after = coach.findSession(id);
  const OptimizationIteration& round = *after->iterations[0];
  EXPECT_EQ(round.caseEvaluations[1]->output, "Hello");
  EXPECT_EQ(round.caseEvaluations[1]->status, "streaming");
  // The evaluation of m1 is still the same object: a piece for m2 replaces just the objects on the
  // path down to it.
  EXPECT_EQ(round.caseEvaluations[0], before->iterations[0]->caseEvaluations[0]);
  EXPECT_EQ(after->cases, before->cases);
  EXPECT_EQ(after->updatedAt, before->updatedAt);  // streaming does not stamp the task
  EXPECT_EQ(coach.findSession(other), coach.state()->sessions[1]);

  // The text is an unfinished piece of JSON. Optimizer content is appended as plain text, so it
  // need not parse while it streams.
  coach.appendOptimizerContent(id, "r1", "{\"analysis\"");
  EXPECT_EQ(changes[2], parse(R"([{"op":"append","path":["sessions",0,"iterations",0,)"
                              R"("optimizerContent"],"value":"{\"analysis\""},)"
                              R"({"op":"set","path":["sessions",0,"iterations",0,)"
                              R"("optimizerStatus"],"value":"streaming"}])"));
  EXPECT_EQ(coach.findSession(id)->iterations[0]->optimizerContent, "{\"analysis\"");
}

TEST_F(CoachStoreTest, UpdatesLayPatchesOverRoundsAndEvaluations) {
  CoachStore& coach = open();
  std::string id = taskWithRound();
  coach.updateEvaluation(id, "r1", "c1", "m1",
                         parse(R"({"status":"done","score":0.9,"passed":true,"durationMs":1200})"));
  // One step for each changed member, all in a single patch, so the listener hears of the four
  // values together.
  EXPECT_EQ(changes.back(),
            parse(R"([{"op":"set","path":["sessions",0,"iterations",0,"caseEvaluations",0,)"
                  R"("status"],"value":"done"},)"
                  R"({"op":"set","path":["sessions",0,"iterations",0,"caseEvaluations",0,)"
                  R"("score"],"value":0.9},)"
                  R"({"op":"set","path":["sessions",0,"iterations",0,"caseEvaluations",0,)"
                  R"("passed"],"value":true},)"
                  R"({"op":"set","path":["sessions",0,"iterations",0,"caseEvaluations",0,)"
                  R"("durationMs"],"value":1200}])"));
  // The error is set first because a removal is reported only for a member that is there. The null
  // that follows clears it and appears as "remove", not as a set to null.
  coach.updateEvaluation(id, "r1", "c1", "m1", parse(R"({"error":"x"})"));
  coach.updateEvaluation(id, "r1", "c1", "m1", parse(R"({"error":null})"));
  EXPECT_EQ(changes.back(),
            parse(R"([{"op":"remove","path":["sessions",0,"iterations",0,"caseEvaluations",0,)"
                  R"("error"]}])"));

  // Mixes two known members with one the round has no field for. The first two land in their
  // fields, while tag ends up in extra and can be stored again.
  coach.updateIteration(id, "r1", parse(R"({"score":0.45,"isBest":true,"tag":"t"})"));
  const OptimizationIteration& round = *coach.findSession(id)->iterations[0];
  EXPECT_EQ(round.score, 0.45);
  EXPECT_TRUE(round.isBest);
  EXPECT_EQ(round.extra, parse(R"({"tag":"t"})"));
  // The round and its evaluation both have a score. Setting the round to 0.45 must leave the
  // evaluation at 0.9.
  EXPECT_EQ(round.caseEvaluations[0]->score, 0.9);

  // The same values again change nothing and tell nobody.
  std::size_t count = changes.size();
  coach.updateIteration(id, "r1", parse(R"({"score":0.45})"));
  EXPECT_EQ(changes.size(), count);
}

TEST_F(CoachStoreTest, AdoptAndResetKeepTheirOwnFields) {
  CoachStore& coach = open();
  std::string id = taskWithRound();
  // Gives the fields that the two operations might touch values of their own. The template and the
  // best prompt differ, so it is visible which of them is later copied or kept.
  coach.updateConfig(id, parse(R"({"promptTemplate":"Draft","bestPrompt":"Best","bestScore":0.7,)"
                               R"("bestIteration":0,"status":"error","error":"失败"})"));
  clock = kStart + 100;
  // Adopting replaces the template and stamps the task. The best prompt and its score stay, as
  // they still describe the earlier rounds.
  coach.adoptPrompt(id, "Adopted");
  OptimizationTaskPtr task = coach.findSession(id);
  EXPECT_EQ(task->promptTemplate, "Adopted");
  EXPECT_EQ(task->bestPrompt, "Best");
  EXPECT_EQ(task->bestScore, 0.7);
  EXPECT_EQ(task->updatedAt, kStart + 100);

  clock = kStart + 200;
  coach.resetIterations(id);
  task = coach.findSession(id);
  EXPECT_TRUE(task->iterations.empty());
  // The best prompt restarts from the current template, which is "Adopted" by now because adopting
  // came first. Had it been left alone it would still be "Best".
  EXPECT_EQ(task->bestPrompt, "Adopted");
  EXPECT_EQ(task->bestScore, 0);
  // -1 stands for no best round, since 0 is a valid index and was the value set above.
  EXPECT_EQ(task->bestIteration, -1);
  EXPECT_EQ(task->status, "idle");
  EXPECT_EQ(task->error, std::nullopt);
  EXPECT_EQ(task->updatedAt, kStart + 200);
  // A cleared error is left out of the record altogether, unlike currentSessionId, which is
  // written as null.
  EXPECT_FALSE(stored()["state"]["sessions"][0].contains("error"));
}

TEST_F(CoachStoreTest, OperationsOnUnknownIdsChangeNothing) {
  CoachStore& coach = open();
  std::string id = taskWithRound();
  // Kept to compare identity at the end: after ten calls that match nothing, the store must still
  // hold this very snapshot.
  auto before = coach.state();
  coach.updateConfig("x", parse(R"({"name":"n"})"));
  coach.addIteration("x", OptimizationIteration{});
  // The calls miss at different depths: the task, the round within a known task, then the model
  // and the case within a known round. A lookup that stopped checking halfway would change
  // something here.
  coach.updateIteration(id, "x", parse(R"({"score":1})"));
  coach.appendOptimizerContent(id, "x", "t");
  coach.appendEvaluationContent(id, "r1", "c1", "other-model", "t");
  coach.appendEvaluationContent(id, "r1", "other-case", "m1", "t");
  coach.updateEvaluation("x", "r1", "c1", "m1", parse(R"({"score":1})"));
  coach.adoptPrompt("x", "p");
  coach.resetIterations("x");
  coach.deleteSession("x");
  EXPECT_EQ(coach.state(), before);
  EXPECT_TRUE(changes.empty());
}

TEST_F(CoachStoreTest, MembersThisVersionDoesNotKnowSurviveStorage) {
  // State, task, case, message, round and evaluation each carry one unknown member, numbered 1 to
  // 6, so a value that moved to another level would be noticed.
  putRecord(R"({"sessions":[{"id":"t","name":"N","cases":[{"id":"c","name":"C","enabled":true,)"
            R"("messages":[{"id":"m","role":"user","content":"u","variable":{"v":"1"},"mx":1}],)"
            R"("cx":2}],"iterations":[{"id":"r","caseEvaluations":[{"caseId":"c","modelId":"m",)"
            R"("ex":3}],"rx":4}],"tx":5}],"currentSessionId":"t","sx":6})",
            "3");
  CoachStore& coach = open();
  // Taken before the edit, as the baseline for the comparison at the end.
  Json loaded = CoachStore::toFields(*coach.state());
  // An edit is needed because loading version 3 writes nothing. Appending is chosen since it does
  // not normalise, so no other member may change on the way to storage.
  coach.appendEvaluationContent("t", "r", "c", "m", "piece");
  Json state = stored()["state"];
  EXPECT_EQ(state["sx"], 6);
  const Json& task = state["sessions"][0];
  EXPECT_EQ(task["tx"], 5);
  EXPECT_EQ(task["cases"][0]["cx"], 2);
  EXPECT_EQ(task["cases"][0]["messages"][0]["mx"], 1);
  EXPECT_EQ(task["iterations"][0]["rx"], 4);
  EXPECT_EQ(task["iterations"][0]["caseEvaluations"][0]["ex"], 3);
  EXPECT_EQ(task["iterations"][0]["caseEvaluations"][0]["output"], "piece");
  // Apart from the piece, the record is what was loaded.
  Json expected = loaded;
  // The two members a first piece touches. Had the edit filled in a best prompt or more messages,
  // the comparison below would fail.
  expected["sessions"][0]["iterations"][0]["caseEvaluations"][0]["output"] = "piece";
  expected["sessions"][0]["iterations"][0]["caseEvaluations"][0]["status"] = "streaming";
  EXPECT_EQ(state, expected);
}

}  // namespace
}  // namespace kivotra::coach
