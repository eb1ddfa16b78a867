// SessionStore: every operation's effect, the rules for missing sessions, rounds and responses,
// the patches that describe each change, and the sessions record in storage.
#include "core/chat/session_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app/record_writer.h"
#include "core/app/sqlite_record_storage.h"
#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "core/base/uuid.h"
#include "core/chat/session_text.h"
#include "tests/core/storage_test_doubles.h"
#include "tests/core/store_patch_mirror.h"
#include "tests/support/temp_dir.h"

namespace kivotra::chat {
namespace {

using app::PatchOp;
using app::StorePatch;
using Kind = PatchOp::Kind;
using testdoubles::MemoryStorage;

// A fixed starting time, so that tests can compare createdAt and updatedAt exactly: a session
// created after now += 5 must be stored with 1700000000005.
constexpr std::int64_t kStart = 1'700'000'000'000;

// A store over in-memory storage with a clock the test sets. Writes are coalesced over a window
// no test reaches, so what storage holds is decided by flush(), not by timing.
class SessionStoreTest : public ::testing::Test {
 protected:
  // A second record that does not belong to the store. Tests compare it afterwards to see that
  // saving sessions leaves other records as they were.
  SessionStoreTest() { storage->put("other", "untouched"); }

  // Builds the store over whatever storage holds at that moment, so a test that needs a saved
  // record must put it there before calling this. Subscribing comes after loading, so patches
  // collects just the changes the test makes. The clock reads the member now at each call, which
  // lets a test move time by assigning to it.
  SessionStore& open() {
    store = std::make_unique<SessionStore>(writer, [this] { return now; });
    store->subscribe([this](auto&, auto&, const StorePatch& patch) { patches.push_back(patch); });
    return *store;
  }

  // The record as storage holds it after every scheduled write ("" when there is none).
  std::string storedText() {
    // Without the flush a change would still be waiting in the writer, because nothing here runs
    // the manual loop through its one-hour window.
    writer.flush();
    return storage->record(SessionStore::kRecordName).value_or("");
  }

  // The record's `state` as storage holds it after every scheduled write.
  Json stored() {
    // A missing record gives a null Json instead of a parse failure. Otherwise the state is taken
    // out of the surrounding object, which also holds the version.
    std::string text = storedText();
    if (text.empty()) return Json();
    return base::parseJson(text).value()["state"];
  }

  // Flushes first, so a change still waiting to be written is counted too. Tests take this number
  // before and after an action and compare the two, since the setup has usually written something
  // already.
  std::size_t writeCount() {
    writer.flush();
    return storage->writes().size();
  }

  // A session with one round answered by "a" and "b".
  struct Round {
    std::string session, round;
  };
  // Leaves the new session first in the list and current, with "a" as response 0 and "b" as
  // response 1; several tests rely on these indexes. The optional from addRound is dereferenced
  // without a check because the session was created on the line before.
  Round sessionWithRound(const char* message = "hello") {
    std::string session = store->createSession();
    std::string round = *store->addRound(session, message, {"a", "b"});
    return {session, round};
  }

  // Looks the response up in the store's present state, so call it again after a change instead of
  // keeping the reference. The session must exist, because the result of findSession is used
  // without a null check; an unknown round or model is reported as a test failure.
  const ModelResponse& response(const Round& at, std::string_view llmId) {
    for (const auto& r : store->findSession(at.session)->rounds)
      if (r->id == at.round)
        for (const auto& response : r->responses)
          if (response->llmId == llmId) return *response;
    // ADD_FAILURE marks the test as failed but lets it run on, and the function must still return
    // a reference. The static object gives it one that outlives the call.
    ADD_FAILURE() << "no response " << llmId;
    static const ModelResponse none;
    return none;
  }

  // The order of these members matters. The writer is built from storage and loop, and the store
  // from the writer, so each must be declared after what it uses; destruction in reverse order
  // then ends the store before the writer it works with.
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  app::RecordWriter writer{storage, loop, {.windowMs = 3'600'000}};
  std::int64_t now = kStart;
  std::unique_ptr<SessionStore> store;
  std::vector<StorePatch> patches;
};

TEST_F(SessionStoreTest, FirstStartHasNoSessionsAndWritesNothing) {
  open();
  EXPECT_EQ(store->loadOutcome(), app::LoadOutcome::Missing);
  EXPECT_TRUE(store->state()->sessions.empty());
  EXPECT_EQ(store->state()->currentSessionId, std::nullopt);
  // Starting without a record must not create an empty one.
  EXPECT_EQ(writeCount(), 0u);
}

TEST_F(SessionStoreTest, CreateSessionPutsTheNewSessionFirstAndMakesItCurrent) {
  open();
  std::string first = store->createSession();
  now += 5;
  std::string second = store->createSession();
  EXPECT_TRUE(base::isUuidV4(first));
  const auto& sessions = store->state()->sessions;
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]->id, second);
  EXPECT_EQ(sessions[1]->id, first);
  EXPECT_EQ(store->state()->currentSessionId, second);
  // Compares the text and not the parsed value, so the order of the members is checked as well.
  // Both times come from the clock after it moved by 5.
  EXPECT_EQ(base::dumpJson(stored()["sessions"][0]),
            R"({"id":")" + second +
                R"(","title":"新对话","createdAt":1700000000005,)"
                R"("updatedAt":1700000000005,"rounds":[]})");
  EXPECT_EQ(stored()["currentSessionId"], second);
  EXPECT_EQ(storage->record("other"), "untouched");
}

struct DeleteCase {
  const char* name;
  int current;          // index of the current session among three (newest first), -1: none
  int deleted;          // index of the deleted session, -1: an unknown id
  int expectedCurrent;  // index among the three before deletion, -1: none
};
// GoogleTest finds this overload by argument lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const DeleteCase& c, std::ostream* os) {
  *os << c.name;
}

// Takes the parameter through WithParamInterface because SessionStoreTest already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class SessionDeleteCases : public SessionStoreTest,
                           public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(SessionDeleteCases, FollowsTheSelectionRule) {
  open();
  std::vector<std::string> ids(3);
  // Counts down because each new session goes to the front of the list. The one created last gets
  // ids[0], so ids[i] is the session at position i in the store.
  for (int i = 2; i >= 0; --i)
    ids[static_cast<std::size_t>(i)] = store->createSession();
  const DeleteCase& c = GetParam();
  // Turns a case's index into an id, with -1 as no session. It serves both the selection set up
  // before the deletion and the one expected after it.
  auto idAt = [&](int i) -> std::optional<std::string> {
    if (i < 0) return std::nullopt;
    return ids[static_cast<std::size_t>(i)];
  };
  // Needed in every case, -1 included, because createSession has already made the newest session
  // current.
  store->setCurrentSession(idAt(c.current));
  auto before = store->state();
  store->deleteSession(c.deleted < 0 ? "unknown" : *idAt(c.deleted));
  EXPECT_EQ(store->state()->currentSessionId, idAt(c.expectedCurrent));
  if (c.deleted < 0) {
    // Compares the state pointers, not their contents: an unknown id must leave the very same
    // state object in place.
    EXPECT_EQ(store->state(), before);
  } else {
    EXPECT_EQ(store->state()->sessions.size(), 2u);
    EXPECT_EQ(store->findSession(ids[static_cast<std::size_t>(c.deleted)]), nullptr);
  }
}

// When the current session is deleted, the first of those left takes over. Deleting 0 makes the
// old 1 current, as it is now in front, while deleting 1 or 2 selects 0. Deleting any other
// session keeps the selection, even when the current one moves up a place, as in the case 2, 0, 2.
INSTANTIATE_TEST_SUITE_P(Chat, SessionDeleteCases,
                         ::testing::Values(DeleteCase{"CurrentFirstGivesWayToTheNext", 0, 0, 1},
                                           DeleteCase{"CurrentInTheMiddleGivesWayToTheFirst", 1, 1,
                                                      0},
                                           DeleteCase{"CurrentLastGivesWayToTheFirst", 2, 2, 0},
                                           DeleteCase{"NotCurrentLeavesTheCurrentOne", 2, 0, 2},
                                           DeleteCase{"NoCurrentStaysNone", -1, 1, -1},
                                           DeleteCase{"UnknownIdChangesNothing", 1, -1, 1}));

TEST_F(SessionStoreTest, DeletingTheLastSessionLeavesNoneCurrent) {
  open();
  store->deleteSession(store->createSession());
  EXPECT_TRUE(store->state()->sessions.empty());
  EXPECT_EQ(store->state()->currentSessionId, std::nullopt);
  // With no session left the selection is written as an explicit null, not left out of the record.
  EXPECT_EQ(base::dumpJson(stored()), R"({"sessions":[],"currentSessionId":null})");
}

TEST_F(SessionStoreTest, RenameAndSetCurrentLeaveUpdatedAtAndTakeAnyId) {
  open();
  std::string id = store->createSession();
  now += 100;
  store->renameSession(id, "改名");
  EXPECT_EQ(store->findSession(id)->title, "改名");
  // The clock has moved by 100 since the session was created, so a rename that touched updatedAt
  // would show here.
  EXPECT_EQ(store->findSession(id)->updatedAt, kStart);
  // The store takes the id without looking for a session that has it, so code that reads
  // currentSessionId must be ready for a lookup that finds nothing.
  store->setCurrentSession("not-a-session");
  EXPECT_EQ(store->state()->currentSessionId, "not-a-session");
  store->setCurrentSession(std::nullopt);
  EXPECT_EQ(stored()["currentSessionId"], nullptr);
}

TEST_F(SessionStoreTest, AddRoundAppendsFreshResponsesAndTitlesOnlyFromTheFirstMessage) {
  open();
  std::string session = store->createSession();
  store->renameSession(session, "set earlier");
  now += 10;
  // Thirty-one characters are one more than a title holds, so the title becomes thirty of them and
  // an ellipsis. The repeated "b" checks that a model listed twice gets one response, at its first
  // position.
  auto first = store->addRound(session, std::string(31, 'x'), {"b", "a", "b"});
  now += 10;
  auto second = store->addRound(session, "second message", {"a"});
  // Both optionals are dereferenced below, so the test must stop here if either round was refused.
  ASSERT_TRUE(first && second);

  auto stored = store->findSession(session);
  EXPECT_EQ(stored->title, std::string(30, 'x') + "…");  // replaces the earlier title
  EXPECT_EQ(stored->createdAt, kStart);
  // Two steps of 10 lie between creation and the second round. The title, in contrast, still comes
  // from the first message, so a later round moves updatedAt without renaming the session.
  EXPECT_EQ(stored->updatedAt, kStart + 20);
  ASSERT_EQ(stored->rounds.size(), 2u);
  const ChatRound& round = *stored->rounds[0];
  EXPECT_EQ(round.id, *first);
  EXPECT_EQ(round.timestamp, kStart + 10);
  EXPECT_EQ(round.userMessage, std::string(31, 'x'));
  // In the list's order, one per model: a repeated id would give a response nothing can fill.
  ASSERT_EQ(round.responses.size(), 2u);
  EXPECT_EQ(*round.responses[0], freshResponse("b"));
  EXPECT_EQ(*round.responses[1], freshResponse("a"));
  EXPECT_EQ(stored->rounds[1]->id, *second);
}

TEST_F(SessionStoreTest, AddRoundToAnUnknownSessionGivesNoRound) {
  open();
  store->createSession();
  auto before = store->state();
  // Taken after createSession, whose own write would otherwise be counted against the refused
  // round.
  std::size_t writes = writeCount();
  EXPECT_EQ(store->addRound("unknown", "hi", {"a"}), std::nullopt);
  EXPECT_EQ(store->state(), before);
  EXPECT_EQ(writeCount(), writes);
}

TEST_F(SessionStoreTest, AStreamFromStartToFinish) {
  open();
  Round at = sessionWithRound();
  store->updateResponse(at.session, at.round, "a", {.status = ResponseStatus::Pending, .ttft = 0});
  store->updateResponse(at.session, at.round, "a", {.ttft = 250});
  // The text and the dots of each call are added to what is there, but the last two numbers
  // replace the stored ones. The calls pass speeds 0 and 90 and totals 1 and 2, so the record ends
  // with currentTps 90 and totalTokens 2, not 3.
  store->appendContent(at.session, at.round, "a", "Hel", {{"#f87171", 0, {}}}, 0, 1);
  store->appendContent(at.session, at.round, "a", "lo", {{"#00d4aa", 90, {}}}, 90, 2);
  EXPECT_EQ(response(at, "a").status, ResponseStatus::Streaming);
  // The average is stored as passed in: 1, not the 1.33 that 2 tokens in 1500 ms would give.
  // Finishing also leaves currentTps at its last value, 90.
  store->finalizeResponse(at.session, at.round, "a", 1500, 1);

  EXPECT_EQ(base::dumpJson(stored()["sessions"][0]["rounds"][0]["responses"][0]),
            R"({"llmId":"a","content":"Hello","status":"done","ttft":250,"totalTime":1500,)"
            R"("totalTokens":2,"avgTps":1,"currentTps":90,"speedDots":[{"color":"#f87171",)"
            R"("tps":0},{"color":"#00d4aa","tps":90}],"tokenBuffer":0})");
  EXPECT_EQ(response(at, "b"), freshResponse("b"));
}

TEST_F(SessionStoreTest, AnErrorKeepsTheTextAndAResetClearsOnlyThatResponse) {
  open();
  Round at = sessionWithRound();
  store->appendContent(at.session, at.round, "a", "partial", {{"#f87171", 0, {}}}, 7, 2);
  store->updateResponse(at.session, at.round, "a", {.ttft = 40});
  store->appendContent(at.session, at.round, "b", "other", {}, 3, 1);
  store->setResponseError(at.session, at.round, "a", "HTTP 500: boom");

  const ModelResponse& failed = response(at, "a");
  EXPECT_EQ(failed.status, ResponseStatus::Error);
  EXPECT_EQ(failed.error, "HTTP 500: boom");
  EXPECT_EQ(failed.content, "partial");
  EXPECT_EQ(failed.speedDots.size(), 1u);
  EXPECT_EQ(failed.ttft, 40);

  // Keeps the pointer to the response of "b" from before the reset. Comparing pointers afterwards
  // shows that the reset left that object in place, which equal contents alone would not prove.
  auto untouched = store->findSession(at.session)->rounds[0]->responses[1];
  store->resetResponse(at.session, at.round, "a");
  EXPECT_EQ(response(at, "a"), freshResponse("a"));
  EXPECT_EQ(store->findSession(at.session)->rounds[0]->responses[1], untouched);
  // The member must be absent from the saved text after a reset, not present as null or as an
  // empty string.
  EXPECT_FALSE(stored()["sessions"][0]["rounds"][0]["responses"][0].contains("error"));
}

// Every operation on one response, for a target that does not exist at some level.
struct MissingCase {
  const char* name;
  const char* session;  // "" stands for the existing one
  const char* round;
  const char* llm;
};
void PrintTo(const MissingCase& c, std::ostream* os) {
  *os << c.name;
}

class SessionMissingTargetCases : public SessionStoreTest,
                                  public ::testing::WithParamInterface<MissingCase> {};

TEST_P(SessionMissingTargetCases, EveryResponseOperationChangesNothing) {
  open();
  Round at = sessionWithRound();
  const MissingCase& c = GetParam();
  // An empty string in a case selects the real target, so each case breaks one level and keeps the
  // others valid. With "", "gone", "" the operations get the existing session, an unknown round
  // and the model "a".
  std::string session = *c.session ? c.session : at.session;
  std::string round = *c.round ? c.round : at.round;
  std::string llm = *c.llm ? c.llm : "a";

  const std::vector<std::function<void()>> operations = {
      [&] { store->updateResponse(session, round, llm, {.content = "x"}); },
      [&] {
        store->appendContent(session, round, llm, "x", {{"#f87171", 0, {}}}, 1, 1);
      },
      [&] { store->finalizeResponse(session, round, llm, 10, 1); },
      [&] { store->setResponseError(session, round, llm, "e"); },
      [&] { store->resetResponse(session, round, llm); },
  };
  // These baselines are taken after sessionWithRound, which itself makes patches and writes. The
  // extra subscriber counts notifications from here on.
  int told = 0;
  store->subscribe([&](auto&, auto&, auto&) { ++told; });
  auto before = store->state();
  std::size_t writes = writeCount();
  std::size_t patchCount = patches.size();
  for (const auto& operation : operations) {
    operation();
    // Checked after each operation, so a change made by one cannot be hidden by a later one that
    // undoes it.
    EXPECT_EQ(store->state(), before);
  }
  EXPECT_EQ(told, 0);
  EXPECT_EQ(patches.size(), patchCount);
  EXPECT_EQ(writeCount(), writes);  // not even rewritten
}

INSTANTIATE_TEST_SUITE_P(Chat, SessionMissingTargetCases,
                         ::testing::Values(MissingCase{"NoSuchSession", "gone", "", ""},
                                           MissingCase{"NoSuchRound", "", "gone", ""},
                                           MissingCase{"NoSuchResponse", "", "", "gone"}));

TEST_F(SessionStoreTest, AStreamOfADeletedSessionChangesNothing) {
  open();
  Round at = sessionWithRound();
  store->appendContent(at.session, at.round, "a", "x", {}, 1, 1);
  store->deleteSession(at.session);
  // Counting flushes the deletion first, so a write added by one of the late calls below would
  // raise the number.
  std::size_t writes = writeCount();
  store->appendContent(at.session, at.round, "a", "y", {}, 1, 2);
  store->setResponseError(at.session, at.round, "a", "late");
  store->finalizeResponse(at.session, at.round, "a", 10, 1);
  EXPECT_EQ(writeCount(), writes);
  EXPECT_TRUE(store->state()->sessions.empty());
}

TEST_F(SessionStoreTest, AChangeToOneResponseSharesEverythingElse) {
  open();
  Round other = sessionWithRound("other session");
  Round at = sessionWithRound();
  // Holds the old state, so its sessions and responses can be compared by address with those of
  // the new one. The changed session is at index 0, as it was created last.
  auto before = store->state();
  store->appendContent(at.session, at.round, "a", "x", {}, 1, 1);
  const auto& after = store->state();
  EXPECT_NE(after->sessions[0], before->sessions[0]);
  EXPECT_EQ(after->sessions[1], before->sessions[1]);  // the other session
  EXPECT_EQ(after->sessions[1]->id, other.session);
  EXPECT_EQ(after->sessions[0]->rounds[0]->responses[1],
            before->sessions[0]->rounds[0]->responses[1]);
}

TEST_F(SessionStoreTest, AChangeThatChangesNothingNotifiesNobody) {
  open();
  Round at = sessionWithRound();
  int told = 0;
  store->subscribe([&](auto&, auto&, auto&) { ++told; });
  auto before = store->state();
  // What a stream does first to a fresh response, and an empty frame of a stalled stream.
  store->updateResponse(at.session, at.round, "a", {.status = ResponseStatus::Pending, .ttft = 0});
  store->appendContent(at.session, at.round, "b", "", {}, 0, 0);
  store->appendContent(at.session, at.round, "b", "", {}, 0, 0);
  store->setCurrentSession(at.session);
  store->renameSession(at.session, "hello");
  // Of the five calls, the update repeats the values of a fresh response, the second empty frame
  // finds "b" already streaming, the session is already current, and "hello" is already the title
  // taken from the message.
  EXPECT_EQ(told, 1);  // only the first empty frame: it marks the response as streaming
  EXPECT_NE(store->state(), before);
}

TEST_F(SessionStoreTest, AFrameIsAppendedToTheMirrorNotResent) {
  open();
  Round at = sessionWithRound();
  // Drops the patches from creating the session and its round, so that index 0 is the first frame.
  patches.clear();
  store->appendContent(at.session, at.round, "b", "Hi", {{"#f87171", 0, {}}}, 0, 1);
  store->appendContent(at.session, at.round, "b", " there", {}, 12, 2);
  // Session 0 is the newest, round 0 its first, and response 1 is "b", the second model
  // sessionWithRound asks for. Patch paths use positions, not ids.
  Json path = Json::array({"sessions", 0, "rounds", 0, "responses", 1});
  auto at_ = [&](const char* member) {
    Json full = path;
    full.push_back(member);
    return full;
  };
  ASSERT_EQ(patches.size(), 2u);
  const StorePatch& first = patches[0];
  // Four operations and not five: the speed passed in is 0, which the fresh response already has,
  // so currentTps is left out.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(app::patchOpJson(first[0]),
            (Json{{"op", "append"}, {"path", at_("content")}, {"value", "Hi"}}));
  EXPECT_EQ(app::patchOpJson(first[1]),
            (Json{{"op", "push"},
                  {"path", at_("speedDots")},
                  {"value", Json::array({{{"color", "#f87171"}, {"tps", 0}}})}}));
  EXPECT_EQ(first[2].path, at_("totalTokens"));
  EXPECT_EQ(first[3].path, at_("status"));
  EXPECT_EQ(first[3].value, "streaming");
  // Already streaming: the text, the speed and the estimate, nothing else.
  const StorePatch& second = patches[1];
  // This frame brings no dots and the status is unchanged, so neither is sent. The speed goes from
  // 0 to 12 and the total from 1 to 2, so both are.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].kind, Kind::Append);
  EXPECT_EQ(second[0].value, " there");
  EXPECT_EQ(second[1].path, at_("currentTps"));
  EXPECT_EQ(second[2].path, at_("totalTokens"));
}

TEST_F(SessionStoreTest, PatchesKeepAMirrorEqualToTheStore) {
  open();
  // The mirror must start from the state before the first change and be subscribed before it,
  // because each patch describes a step from the state just before.
  Json mirror = SessionStore::toFields(*store->state());
  store->subscribe(
      [&](auto&, auto&, const StorePatch& patch) { testdoubles::applyPatch(mirror, patch); });

  Round older = sessionWithRound("older");
  Round at = sessionWithRound("a message long enough to be cut into a title of thirty units");
  store->updateResponse(at.session, at.round, "a", {.ttft = 30});
  store->appendContent(at.session, at.round, "a", "片段", {{"#fbbf24", 30, {}}}, 30, 1);
  // Replaces the text and empties the dots, which a patch that just appends cannot express, so
  // this covers the replacement of whole values.
  store->updateResponse(at.session, at.round, "a",
                        {.content = "replaced", .speedDots = std::vector<SpeedDot>{}});
  store->setResponseError(at.session, at.round, "a", "失败");
  store->appendContent(older.session, older.round, "b", "x", {}, 1, 1);
  store->finalizeResponse(older.session, older.round, "b", 100, 10);
  store->resetResponse(at.session, at.round, "a");
  store->addRound(at.session, "again", {"a"});
  store->renameSession(older.session, "renamed");
  // Moves the older session from index 1 to 0, and the createSession below moves it back to 1. A
  // mirror that handled insertion or removal wrongly would differ from the store in the end.
  store->deleteSession(at.session);
  store->createSession();
  store->setCurrentSession(older.session);

  EXPECT_EQ(mirror, SessionStore::toFields(*store->state()));
}

TEST_F(SessionStoreTest, StoredRecordSurvivesARoundTripWithMembersItDoesNotKnow) {
  // Each level carries a member the store does not use: "x" in a dot, "future" in the response,
  // "note" in the round, "folder" in the session and "layout" in the state. They stand after the
  // known members, where the saved text puts them, so the texts can be compared exactly.
  const std::string state =
      R"({"sessions":[{"id":"s1","title":"旧","createdAt":1,"updatedAt":2,"rounds":[)"
      R"({"id":"r1","userMessage":"m","timestamp":2,"responses":[{"llmId":"a","content":"c",)"
      R"("status":"streaming","ttft":5,"totalTime":0,"totalTokens":1,"avgTps":0,)"
      R"("currentTps":4,"speedDots":[{"color":"#f87171","tps":0,"x":1}],"tokenBuffer":0,)"
      R"("future":[1,2]}],"note":"n"}],"folder":"work"}],"currentSessionId":"s1",)"
      R"("layout":{"wide":true}})";
  storage->put(SessionStore::kRecordName, R"({"state":)" + state + R"(,"version":0})");
  open();
  EXPECT_EQ(store->loadOutcome(), app::LoadOutcome::Loaded);
  EXPECT_EQ(writeCount(), 0u);  // loading alone writes nothing
  EXPECT_EQ(SessionStore::savedStateText(*store->state()), state);

  // Creating a session makes it current, and deleting it hands the selection back to "s1", the
  // first one left. The record must then equal the loaded text again, unknown members included,
  // although it has been written anew.
  std::string fresh = store->createSession();
  store->deleteSession(fresh);  // back to the loaded content, but through two writes
  EXPECT_EQ(storedText(), R"({"state":)" + state + R"(,"version":0})");
}

TEST_F(SessionStoreTest, SavedTextIsTheJsonOfTheSavedFields) {
  open();
  Round at = sessionWithRound("引号 \" 与 \\");
  // A control character, a line break and a dot without a speed are values where a text built from
  // pieces could differ from the one made by the JSON writer.
  store->appendContent(at.session, at.round, "a", "\x01\n", {{"#f87171", std::nullopt, {}}}, 0, 1);
  sessionWithRound();
  EXPECT_EQ(SessionStore::savedStateText(*store->state()),
            base::dumpJson(SessionStore::toFields(*store->state())));
}

// The record text a state is saved as.
std::string recordOf(const SessionState& state) {
  // The members stand in the order in which the store writes them, because tests compare this with
  // the stored text character by character.
  return R"({"state":)" + SessionStore::savedStateText(state) + R"(,"version":0})";
}

TEST_F(SessionStoreTest, AChangeWritesOnlyTheSessionsItChanged) {
  open();
  Round first = sessionWithRound("first");
  Round second = sessionWithRound("second");
  std::string third = store->createSession();
  // Flushes the setup on its own. Otherwise the first step's write would also carry the sessions
  // created above.
  EXPECT_EQ(storedText(), recordOf(*store->state()));
  // The parts each change's write carries: the keys (session ids) of the written and of the
  // removed parts, known once the change is made.
  struct Step {
    const char* what;
    std::function<void()> change;
    // A function and not a list, because the id of a session created by the step does not exist
    // until change has run.
    std::function<std::vector<std::string>()> written;
    std::vector<std::string> removed;
  };
  auto ids = [](std::vector<std::string> list) { return [list] { return list; }; };
  const Step steps[] = {
      {"a streamed piece",
       [&] { store->appendContent(second.session, second.round, "a", "片段", {}, 3, 1); },
       ids({second.session}),
       {}},
      {"two sessions",
       [&] {
         store->finalizeResponse(second.session, second.round, "a", 10, 3);
         store->renameSession(first.session, "renamed");
       },
       ids({second.session, first.session}),
       {}},
      {"the current session only", [&] { store->setCurrentSession(first.session); }, ids({}), {}},
      {"a deleted session",
       [&] { store->deleteSession(second.session); },
       ids({}),
       {second.session}},
      {"a new session first",
       [&] { store->createSession(); },
       [&] { return std::vector<std::string>{store->state()->sessions.front()->id}; },
       {}},
  };
  // The steps build on one another: the second session is changed in the first two and deleted in
  // the fourth, so their order cannot be altered freely.
  for (const Step& step : steps) {
    step.change();
    // Reading the text flushes, so all that a step changed goes out in one write, the last in the
    // log. The step with two changes must therefore show both sessions in a single entry.
    EXPECT_EQ(storedText(), recordOf(*store->state())) << step.what;
    ASSERT_FALSE(storage->partedWrites().empty());
    EXPECT_EQ(
        storage->partedWrites().back(),
        (MemoryStorage::PartedLog{SessionStore::kRecordName, false, step.written(), step.removed}))
        << step.what;
  }
  // Three sessions were created, one was deleted and one added. The new one is in front, which
  // leaves the third at index 1.
  EXPECT_EQ(store->state()->sessions.size(), 3u);
  EXPECT_EQ(store->state()->sessions[1]->id, third);
}

TEST(SessionStore, ReadsBackFromSqliteTheRecordItWroteInParts) {
  testsupport::TempDir dir("sessions");
  base::ManualEventLoop loop;
  std::string written;
  {
    auto opened = app::SqliteRecordStorage::open(dir.path());
    ASSERT_TRUE(opened.storage) << opened.error;
    app::RecordWriter writer(std::move(opened.storage), loop);
    SessionStore store(writer);
    std::string kept = store.createSession();
    std::string dropped = store.createSession();
    std::string streamed = store.createSession();
    std::string round = *store.addRound(streamed, "问", {"a", "b"});
    writer.flush();
    // Flushing after each piece makes five separate writes to one session. Even numbers go to "b"
    // and odd ones to "a", so "b" ends with pieces 0, 2 and 4 and "a" with 1 and 3.
    for (int i = 0; i < 5; ++i) {
      store.appendContent(streamed, round, i % 2 ? "a" : "b", "块" + std::to_string(i), {}, 1, i);
      writer.flush();
    }
    store.deleteSession(dropped);
    store.setCurrentSession(kept);
    writer.flush();
    written = recordOf(*store.state());
  }
  auto opened = app::SqliteRecordStorage::open(dir.path());
  ASSERT_TRUE(opened.storage) << opened.error;
  EXPECT_EQ(opened.storage->read(SessionStore::kRecordName).text, written);
  app::RecordWriter writer(std::move(opened.storage), loop);
  SessionStore store(writer);
  EXPECT_EQ(store.loadOutcome(), app::LoadOutcome::Loaded);
  // The current session comes whole, the others by their summaries until they are used.
  for (const SessionPtr& session : store.state()->sessions)
    EXPECT_EQ(isSummaryOnly(*session), session->id != store.state()->currentSessionId);
  // The ids are copied before the lookups, because findSession completes sessions held as
  // summaries and so may change the list while a loop runs over it.
  std::vector<std::string> ids;
  for (const SessionPtr& session : store.state()->sessions)
    ids.push_back(session->id);
  for (const std::string& id : ids)
    ASSERT_NE(store.findSession(id), nullptr);
  // Once each session has been looked up, the state must give the same text as before the restart,
  // so reading by summaries loses nothing.
  EXPECT_EQ(recordOf(*store.state()), written);
}

// Two versions of one session, as two processes wrote it: every round of both, each answer as far
// as either got it.
TEST(SessionStore, MergesTwoVersionsOfASession) {
  // One round with a single response from the model "m". The round's id also serves as its user
  // message.
  struct Answer {
    const char* round;
    std::int64_t timestamp;
    ResponseStatus status;
    const char* content;
  };
  auto text = [](const char* title, const std::vector<Answer>& answers) {
    ChatSession session;
    session.id = "s";
    session.title = title;
    for (const Answer& answer : answers) {
      auto response = std::make_shared<ModelResponse>();
      response->llmId = "m";
      response->status = answer.status;
      response->content = answer.content;
      auto round = std::make_shared<ChatRound>();
      round->id = answer.round;
      round->userMessage = answer.round;
      round->timestamp = answer.timestamp;
      round->responses.push_back(response);
      session.rounds.push_back(round);
    }
    return *sessionText(session);
  };
  using S = ResponseStatus;
  struct Case {
    const char* what;
    std::vector<Answer> ours, theirs, merged;
  };
  // An ended answer wins over one still streaming, so "Hello" from there replaces our "Hel".
  // Between two streaming answers the longer text wins, whichever side has it. When both have
  // ended ours stays, even though theirs ended with an error. Rounds found on one side alone are
  // kept and placed by timestamp.
  const Case cases[] = {
      {"a round there is added in time order",
       {{"a", 1, S::Done, "A"}, {"c", 3, S::Streaming, "C"}},
       {{"a", 1, S::Done, "A"}, {"b", 2, S::Done, "B"}},
       {{"a", 1, S::Done, "A"}, {"b", 2, S::Done, "B"}, {"c", 3, S::Streaming, "C"}}},
      {"an answer that ended there replaces our stale copy",
       {{"a", 1, S::Streaming, "Hel"}, {"b", 2, S::Pending, ""}},
       {{"a", 1, S::Done, "Hello"}},
       {{"a", 1, S::Done, "Hello"}, {"b", 2, S::Pending, ""}}},
      {"the longer text of a streaming answer",
       {{"a", 1, S::Streaming, "Hello wor"}},
       {{"a", 1, S::Streaming, "Hel"}},
       {{"a", 1, S::Streaming, "Hello wor"}}},
      {"between two ended answers, ours",
       {{"a", 1, S::Done, "retried"}},
       {{"a", 1, S::Error, "first"}},
       {{"a", 1, S::Done, "retried"}}},
  };
  for (const Case& c : cases) {
    // The order of the arguments matters: the first is our version, which wins when both answers
    // have ended.
    std::optional<app::MergedPart> merged =
        SessionStore::mergeSessionParts(text("t", c.ours), text("t", c.theirs));
    ASSERT_TRUE(merged && merged->text) << c.what;
    EXPECT_EQ(*merged->text, text("t", c.merged)) << c.what;
    ASSERT_TRUE(merged->summary) << c.what;
    // The summary must count the merged rounds, not those of either side: the first case has two
    // on each side and three after merging.
    EXPECT_NE(merged->summary->find("\"roundCount\":" + std::to_string(c.merged.size())),
              std::string::npos)
        << c.what << ": " << *merged->summary;
  }
  // A title given there replaces the default one here.
  EXPECT_NE(SessionStore::mergeSessionParts(text(kNewSessionTitle, {}), text("Named", {}))
                ->text->find("\"title\":\"Named\""),
            std::string::npos);
  // A version that cannot be parsed gives no merged part at all, rather than our own text passed
  // off as a merge.
  EXPECT_FALSE(SessionStore::mergeSessionParts(text("t", {}), "not json"));
}

// The window and `kivotra chat` on one data folder: two stores, each with its own connection to
// the file, adding rounds to the same session and to others. No round is lost, in either order.
TEST(SessionStore, TwoWritersOfOneFileKeepEachOthersRounds) {
  testsupport::TempDir dir("sessions");
  base::ManualEventLoop loop;
  std::int64_t now = kStart;
  // Each reading moves the time on by a second, and both stores share the clock. Rounds added in
  // turn by the two writers so get rising timestamps, which decide their order after merging.
  auto clock = [&now] { return now += 1000; };
  // The store works with the writer, so it is declared second and destroyed first.
  struct Writer {
    std::unique_ptr<app::RecordWriter> writer;
    std::unique_ptr<SessionStore> store;
  };
  auto open = [&] {
    auto opened = app::SqliteRecordStorage::open(dir.path());
    EXPECT_TRUE(opened.storage) << opened.error;
    Writer w;
    w.writer = std::make_unique<app::RecordWriter>(std::move(opened.storage), loop);
    w.store = std::make_unique<SessionStore>(*w.writer, clock);
    return w;
  };
  auto messages = [](const SessionPtr& session) {
    std::vector<std::string> out;
    for (const RoundPtr& round : session->rounds)
      out.push_back(round->userMessage);
    return out;
  };

  Writer window = open();
  std::string older = window.store->createSession();
  std::string shared = window.store->createSession();
  window.store->addRound(shared, "w1", {"m"});
  // The chat's store loads from the file, so the first round must be there before it opens.
  window.writer->flush();

  Writer chat = open();  // started beside the window: the same current session
  ASSERT_EQ(chat.store->state()->currentSessionId, shared);
  std::string round = *chat.store->addRound(shared, "c1", {"m"});
  chat.store->appendContent(shared, round, "m", "answer", {}, 1, 1);
  chat.writer->flush();

  // The window does not see the chat's round: it adds its own, to the same session and another.
  window.store->addRound(shared, "w2", {"m"});
  window.store->renameSession(older, "renamed");
  // The file now holds w1 and c1 for the shared session, while this store knows w1 and w2. Writing
  // its own version as it stands would drop c1, so this flush depends on the two being merged.
  window.writer->flush();
  // The chat finishes its answer after that.
  chat.store->finalizeResponse(shared, round, "m", 5, 1);
  // The same situation the other way round: this store has not seen w2, and its finished answer
  // must replace the streaming copy in the file without removing that round.
  chat.writer->flush();
  window.store->addRound(shared, "w3", {"m"});
  window.writer->flush();
  std::string added = chat.store->createSession();
  chat.writer->flush();

  // A third store reads the file afresh, as the other two hold just their own view of the shared
  // session.
  Writer after = open();
  std::vector<std::string> ids;
  for (const SessionPtr& session : after.store->state()->sessions)
    ids.push_back(session->id);
  EXPECT_EQ(ids, (std::vector<std::string>{added, shared, older}));
  SessionPtr both = after.store->findSession(shared);
  ASSERT_NE(both, nullptr);
  // The order follows the timestamps: c1 was added by the other writer between w1 and w2.
  EXPECT_EQ(messages(both), (std::vector<std::string>{"w1", "c1", "w2", "w3"}));
  EXPECT_EQ(both->rounds[1]->responses.at(0)->content, "answer");
  EXPECT_EQ(both->rounds[1]->responses.at(0)->status, ResponseStatus::Done);
  EXPECT_EQ(after.store->findSession(older)->title, "renamed");
}

TEST_F(SessionStoreTest, RecordWithoutCurrentSessionIdKeepsTheDefault) {
  storage->put(SessionStore::kRecordName,
               R"({"state":{"sessions":[{"id":"s1","title":"t","rounds":[]}]},"version":0})");
  open();
  EXPECT_EQ(store->state()->sessions.size(), 1u);
  // The first session is not chosen in its place: a loaded session does not become current by
  // itself.
  EXPECT_EQ(store->state()->currentSessionId, std::nullopt);
}

}  // namespace
}  // namespace kivotra::chat
