// A chat history kept mostly in storage: the store starts from the index of its sessions (their
// summaries) with the current one whole, reads a session when an operation needs it, writes only
// what changed, and lets unused sessions leave memory again. Against the real SQLite storage,
// because the index, the summaries and the parts that stay stored live there.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/app/record_writer.h"
#include "core/app/sqlite_record_storage.h"
#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "core/chat/session_store.h"
#include "core/chat/session_text.h"
#include "tests/support/temp_dir.h"

namespace kivotra::chat {
namespace {

using testsupport::TempDir;

// Runs `sql` on the database file with the sqlite3 library; the first column of every row.
std::vector<std::string> query(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      rows.emplace_back(text != nullptr ? text : "NULL");
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// One run of the program over the data folder: storage, writer and store, with a clock the test
// moves.
class ProgramRun {
 public:
  ProgramRun(const std::filesystem::path& dir, std::int64_t& clock) {
    auto opened = app::SqliteRecordStorage::open(dir);
    EXPECT_TRUE(opened.storage) << opened.error;
    writer = std::make_unique<app::RecordWriter>(std::move(opened.storage), loop);
    store = std::make_unique<SessionStore>(*writer, [&clock] { return clock; });
  }
  ~ProgramRun() { save(); }

  // Writes what is waiting and runs the callbacks, so the store knows it is saved.
  void save() {
    writer->flush();
    loop.runPending();
  }

  const SessionPtr& inMemory(const std::string& id) const {
    for (const SessionPtr& session : store->state()->sessions)
      if (session->id == id) return session;
    throw std::runtime_error("no session " + id);
  }

  base::ManualEventLoop loop;
  std::unique_ptr<app::RecordWriter> writer;
  std::unique_ptr<SessionStore> store;
};

class SessionHistoryTest : public ::testing::Test {
 protected:
  // Three sessions of two rounds each, written by a first run: `ids` newest first, the last
  // one made ("c") current.
  void SetUp() override {
    ProgramRun first(dir.path(), clock);
    for (const char* message : {"a", "b", "c"}) {
      ++clock;
      std::string id = first.store->createSession();
      for (int round = 0; round < 2; ++round) {
        std::string roundId = *first.store->addRound(id, std::string(message) + "问", {"m"});
        first.store->appendContent(id, roundId, "m", "答", {}, 1, 1);
        first.store->finalizeResponse(id, roundId, "m", 10, 1);
      }
      ids.insert(ids.begin(), id);
    }
    first.save();
    for (const std::string& id : ids)
      written.push_back(*sessionText(*first.inMemory(id)));
  }

  std::string stored(const std::string& id) const {
    auto rows = query(file(), "SELECT value FROM record_parts WHERE part_key = '" + id + "'");
    return rows.empty() ? "" : rows.front();
  }
  std::filesystem::path file() const { return dir.path() / app::kDatabaseFileName; }

  TempDir dir{"history"};
  std::int64_t clock = 1000;
  std::vector<std::string> ids;  // newest first: ids[0] is current
  std::vector<std::string> written;
};

TEST_F(SessionHistoryTest, StartsFromSummariesWithTheCurrentSessionWhole) {
  ProgramRun run(dir.path(), clock);
  const auto& sessions = run.store->state()->sessions;
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(run.store->state()->currentSessionId, ids[0]);
  EXPECT_FALSE(isSummaryOnly(*sessions[0]));
  EXPECT_EQ(sessions[0]->rounds.size(), 2u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(sessions[i]->id, ids[i]);
    EXPECT_TRUE(isSummaryOnly(*sessions[i]));
    EXPECT_EQ(roundCount(*sessions[i]), 2u);
    EXPECT_EQ(sessions[i]->title, i == 1 ? "b问" : "a问");
  }
  // Opening a session reads it as it was written.
  SessionPtr opened = run.store->findSession(ids[2]);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(*sessionText(*opened), written[2]);
}

TEST_F(SessionHistoryTest, WritesCarryOnlyWhatChanged) {
  {
    ProgramRun run(dir.path(), clock);
    // Reading sessions and streaming into one rewrites that one only: the others stay as stored.
    ASSERT_NE(run.store->findSession(ids[1]), nullptr);
    ASSERT_NE(run.store->findSession(ids[2]), nullptr);
    query(file(), "UPDATE record_parts SET value = 'untouched' WHERE part_key IN ('" + ids[0] +
                      "', '" + ids[1] + "')");
    // The first write of a run is a full one; it too leaves the stored sessions alone.
    std::string round = *run.store->addRound(ids[2], "再问", {"m"});
    run.store->appendContent(ids[2], round, "m", "新", {}, 1, 1);
    run.save();
    run.store->appendContent(ids[2], round, "m", "答", {}, 1, 2);
    run.save();
    EXPECT_EQ(stored(ids[0]), "untouched");
    EXPECT_EQ(stored(ids[1]), "untouched");
    EXPECT_NE(stored(ids[2]).find("新答"), std::string::npos);
    // Summaries are written with the session.
    EXPECT_EQ(query(file(), "SELECT summary FROM part_summaries WHERE part_key = '" + ids[2] + "'")
                  .front(),
              base::dumpJson(sessionSummaryJson(*run.store->findSession(ids[2]))));
  }
}

TEST_F(SessionHistoryTest, RenameAndDeleteWorkOnSessionsNeverOpened) {
  {
    ProgramRun run(dir.path(), clock);
    run.store->renameSession(ids[1], "改名");
    run.store->deleteSession(ids[2]);
    // Deleting the current session opens the next one whole.
    run.store->deleteSession(ids[0]);
    EXPECT_EQ(run.store->state()->currentSessionId, ids[1]);
    EXPECT_FALSE(isSummaryOnly(*run.inMemory(ids[1])));
  }
  ProgramRun again(dir.path(), clock);
  ASSERT_EQ(again.store->state()->sessions.size(), 1u);
  const SessionPtr& left = again.store->state()->sessions.front();
  EXPECT_EQ(left->title, "改名");
  EXPECT_EQ(left->rounds.size(), 2u);
  EXPECT_EQ(query(file(), "SELECT count(*) FROM record_parts").front(), "1");
  EXPECT_EQ(query(file(), "SELECT count(*) FROM part_summaries").front(), "1");
}

TEST_F(SessionHistoryTest, UnusedSessionsLeaveMemoryOnceSaved) {
  ProgramRun run(dir.path(), clock);
  ASSERT_NE(run.store->findSession(ids[1]), nullptr);
  std::string round = *run.store->addRound(ids[2], "问", {"m"});  // reads ids[2]; still live
  clock += SessionStore::kIdleMs;
  // A change waiting for its write keeps everything in memory.
  run.store->releaseIdleSessions();
  EXPECT_FALSE(isSummaryOnly(*run.inMemory(ids[1])));
  run.save();
  run.store->releaseIdleSessions();
  EXPECT_TRUE(isSummaryOnly(*run.inMemory(ids[1])));
  EXPECT_EQ(roundCount(*run.inMemory(ids[1])), 2u);
  EXPECT_FALSE(isSummaryOnly(*run.inMemory(ids[0])));  // current
  EXPECT_FALSE(isSummaryOnly(*run.inMemory(ids[2])));  // its answer is still pending
  // Released, it reads back as it was; the next write does not touch it.
  run.store->finalizeResponse(ids[2], round, "m", 1, 1);
  run.save();
  EXPECT_EQ(stored(ids[1]), written[1]);
  EXPECT_EQ(*sessionText(*run.store->findSession(ids[1])), written[1]);
}

TEST_F(SessionHistoryTest, AFileOfTheOlderLayoutGetsSummariesOnce) {
  query(file(), "DELETE FROM part_summaries");
  {
    ProgramRun run(dir.path(), clock);
    EXPECT_TRUE(isSummaryOnly(*run.inMemory(ids[1])));
    EXPECT_EQ(run.inMemory(ids[1])->title, "b问");
    EXPECT_EQ(roundCount(*run.inMemory(ids[2])), 2u);
  }
  EXPECT_EQ(query(file(), "SELECT count(*) FROM part_summaries").front(), "3");
}

TEST_F(SessionHistoryTest, ASessionGoneFromStorageIsNotWrittenOver) {
  ProgramRun run(dir.path(), clock);
  query(file(), "DELETE FROM record_parts WHERE part_key = '" + ids[1] + "'");
  EXPECT_EQ(run.store->findSession(ids[1]), nullptr);
  EXPECT_EQ(run.store->addRound(ids[1], "问", {"m"}), std::nullopt);
  // The record stays readable: the next write leaves the lost session out of its list.
  run.store->createSession();
  run.save();
  ProgramRun again(dir.path(), clock);
  EXPECT_EQ(again.store->loadOutcome(), app::LoadOutcome::Loaded);
  EXPECT_EQ(again.store->state()->sessions.size(), 3u);
  EXPECT_EQ(again.store->findSummary(ids[1]), nullptr);
}

}  // namespace
}  // namespace kivotra::chat
