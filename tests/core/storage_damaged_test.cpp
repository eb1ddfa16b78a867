// Start-up on a database that cannot be read in full: the program starts, says what it could
// not read in one message, never writes over it, and keeps a copy of the file beside it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/app/damaged_storage.h"
#include "core/app/record_writer.h"
#include "core/app/sqlite_record_storage.h"
#include "core/base/manual_event_loop.h"
#include "core/runtime/app_core.h"
#include "tests/core/storage_test_doubles.h"
#include "tests/support/temp_dir.h"

namespace kivotra {
namespace {

namespace fs = std::filesystem;
using testdoubles::ConsoleCapture;
using testsupport::TempDir;

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void putBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs SQL on the database as another program would (closing it checkpoints the log into the
// file, so the file alone holds everything).
void runSql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string queryText(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  std::string text = "(no row)";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return text;
}

std::vector<fs::path> copiesIn(const fs::path& dir) {
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("kivotra.db.damaged-", 0) == 0 && !name.ends_with("-wal") &&
        !name.ends_with(".txt"))
      copies.push_back(entry.path());
  }
  return copies;
}

// A data folder with a model, a chat and enough other data that the file spans many pages.
void seed(const fs::path& dir) {
  base::ManualEventLoop loop;
  runtime::AppCore core(dir, loop);
  model::ModelConfig config;
  config.name = "Seeded";
  config.systemPrompt = std::string(64 * 1024, 'p');
  core.config().addConfig(config);
  std::string id = core.sessions().createSession();
  core.sessions().renameSession(id, "Seeded chat");
  core.flush();
}

struct DamageCase {
  const char* name;
  std::function<void(const fs::path& db)> damage;
  const char* said;         // a piece of the one message start-up gives
  bool wholeFileUnread;     // every store works in memory only; the file stays byte for byte
  const char* keptRecord;   // else: a query whose text must stay as the damage left it
  bool sessionsStillSaved;  // a record start-up could read is still written
};
void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

const DamageCase kCases[] = {
    {"TruncatedFile",
     [](const fs::path& db) {
       std::string bytes = bytesOf(db);
       putBytes(db, bytes.substr(0, bytes.size() / 2));
     },
     "cut short", true, nullptr, false},
    {"GarbageHeader",
     [](const fs::path& db) {
       std::string bytes = bytesOf(db);
       for (std::size_t i = 0; i < 100; ++i)
         bytes[i] = static_cast<char>('!' + i % 90);
       putBytes(db, bytes);
     },
     "the whole file", true, nullptr, false},
    {"DamagedPages",
     [](const fs::path& db) {
       // The model's long system prompt fills overflow pages in the middle of the file.
       std::string bytes = bytesOf(db);
       for (std::size_t i = 3 * 4096; i < bytes.size() - 4096; ++i)
         bytes[i] = static_cast<char>(i * 7);
       putBytes(db, bytes);
     },
     "damaged", true, nullptr, false},
    {"RecordThatIsNotJson",
     [](const fs::path& db) {
       runSql(db,
              "UPDATE records SET value = '{\"state\":{\"configs\":[' "
              "WHERE name = 'kivotra-config'");
     },
     "the record \"kivotra-config\" (it is not JSON)", false,
     "SELECT value FROM records WHERE name = 'kivotra-config'", true},
    {"RecordOfANewerVersion",
     [](const fs::path& db) {
       runSql(db,
              "UPDATE records SET value = '{\"state\":{\"configs\":[],\"later\":1},"
              "\"version\":7}' WHERE name = 'kivotra-config'");
     },
     "\"kivotra-config\" (it was written by a newer version of the program", false,
     "SELECT value FROM records WHERE name = 'kivotra-config'", true},
    {"RecordInPartsWhoseHeadIsNotJson",
     [](const fs::path& db) {
       runSql(db, "UPDATE parted_records SET prefix = 'garbage' WHERE name = 'kivotra-sessions'");
     },
     "the record \"kivotra-sessions\" (it is not JSON)", false,
     "SELECT prefix || group_concat(value) FROM parted_records JOIN record_parts USING (name) "
     "WHERE name = 'kivotra-sessions'",
     false},
};

class DamagedStart : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStart, StartsSaysWhatItCouldNotReadOnceAndKeepsTheFile) {
  const DamageCase& c = GetParam();
  TempDir dir("damaged");
  seed(dir.path());
  const fs::path db = dir.path() / app::kDatabaseFileName;
  c.damage(db);
  const std::string damaged = bytesOf(db);
  const std::string kept = c.keptRecord ? queryText(db, c.keptRecord) : "";

  for (int start = 0; start < 2; ++start) {
    ConsoleCapture console;
    base::ManualEventLoop loop;
    {
      runtime::AppCore core(dir.path(), loop);
      ASSERT_TRUE(core.startupNotice().has_value());
      EXPECT_NE(core.startupNotice()->find(c.said), std::string::npos) << *core.startupNotice();
      EXPECT_NE(core.startupNotice()->find("kivotra.db.damaged-"), std::string::npos)
          << *core.startupNotice();
      // The program works on: changes are made (in memory at least) and heard of.
      core.sessions().createSession();
      model::ModelConfig config;
      config.name = "Added";
      core.config().addConfig(config);
      ASSERT_FALSE(core.config().state()->configs.empty());
      EXPECT_EQ(core.config().state()->configs.back()->name, "Added");
      core.flush();
      loop.runPending();
    }
    // One message, not one per store or per change.
    std::size_t notices = 0;
    for (const auto& [level, text] : console.messages())
      notices += text.find("could not be read") != std::string::npos;
    EXPECT_EQ(notices, 1u) << start;
    EXPECT_EQ(console.count(base::ConsoleLevel::Warn), 0u) << start;
  }

  // One copy, as the file was found, however often the program starts on it.
  std::vector<fs::path> copies = copiesIn(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(bytesOf(copies[0]) == damaged);
  EXPECT_EQ(fs::status(copies[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  if (c.wholeFileUnread) {
    EXPECT_TRUE(bytesOf(db) == damaged) << "the file was written";
  } else {
    EXPECT_EQ(queryText(db, c.keptRecord), kept);
  }
  if (c.sessionsStillSaved) {
    EXPECT_EQ(queryText(db, "SELECT count(*) FROM record_parts WHERE name = 'kivotra-sessions'"),
              "3");
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, DamagedStart, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedStart, ASoundFileGivesNoNoticeAndNoCopy) {
  TempDir dir("sound");
  seed(dir.path());
  ConsoleCapture console;
  base::ManualEventLoop loop;
  runtime::AppCore core(dir.path(), loop);
  EXPECT_FALSE(core.startupNotice().has_value());
  EXPECT_TRUE(copiesIn(dir.path()).empty());
  EXPECT_EQ(console.count(base::ConsoleLevel::Error), 0u);
}

TEST(DamagedStart, ACopyCarriesTheWriteAheadLog) {
  TempDir dir("wal");
  const fs::path db = dir.path() / "kivotra.db";
  putBytes(db, "main");
  putBytes(dir.path() / "kivotra.db-wal", "log");
  std::string error;
  std::optional<fs::path> copy = app::keepDamagedCopy(db, 0, "why", error);
  ASSERT_TRUE(copy) << error;
  EXPECT_EQ(copy->filename(), "kivotra.db.damaged-19700101T000000Z");
  EXPECT_EQ(bytesOf(*copy), "main");
  EXPECT_EQ(bytesOf(copy->string() + "-wal"), "log");
  // The same bytes again: the copy there is the copy.
  EXPECT_EQ(bytesOf(copy->string() + ".txt"), "why");
  EXPECT_EQ(app::keepDamagedCopy(db, 5000, "other", error), copy);
  // Other bytes for the same reason (the rest of the file written since): no other copy.
  putBytes(dir.path() / "kivotra.db-wal", "longer log");
  EXPECT_EQ(app::keepDamagedCopy(db, 5000, "why", error), copy);
  // Other bytes, another reason: another copy, whose name does not clash with the first.
  std::optional<fs::path> second = app::keepDamagedCopy(db, 0, "other", error);
  ASSERT_TRUE(second) << error;
  EXPECT_NE(*second, *copy);
  EXPECT_EQ(bytesOf(second->string() + "-wal"), "longer log");
}

// A full disk: the writer says so once, keeps the change, and writes it once there is room,
// even when nothing else changes.
TEST(FullDisk, IsToldOnceAndTheChangeIsWrittenOnceThereIsRoom) {
  auto storage = std::make_shared<testdoubles::MemoryStorage>();
  storage->put("r", "previous");
  storage->writeError = "database or disk is full";
  base::ManualEventLoop loop;
  ConsoleCapture console;
  app::RecordWriter writer(storage, loop, {.windowMs = 0, .retryMs = 1});
  std::optional<std::string> outcome;
  writer.schedule(
      "r", [] { return "new"; }, [&](const auto& error) { outcome = error; });
  storage->waitForWritesStarted(3);  // tried again without another change
  storage->hold();
  // Every write that started so far has been logged; the next one waits inside write().
  storage->waitForWritesStarted(static_cast<int>(storage->writes().size()) + 1);
  storage->writeError.reset();  // the writer waits inside write(): room again
  storage->release();
  writer.flush();
  EXPECT_EQ(storage->record("r"), "new");
  loop.runPending();
  EXPECT_EQ(outcome, "database or disk is full");  // the caller heard of the first failure
  EXPECT_EQ(console.count(base::ConsoleLevel::Error), 1u);
  EXPECT_EQ(console.count(base::ConsoleLevel::Log), 1u);  // and that it is saved again
}

TEST(FullDisk, FlushAndExitTryOnceAndDoNotWaitForRoom) {
  auto storage = std::make_shared<testdoubles::MemoryStorage>();
  storage->writeError = "database or disk is full";
  base::ManualEventLoop loop;
  ConsoleCapture console;
  {
    app::RecordWriter writer(storage, loop, {.windowMs = 0, .retryMs = 3'600'000});
    writer.schedule("r", [] { return "a"; }, {});
    writer.flush();
    writer.schedule("r", [] { return "b"; }, {});
  }
  EXPECT_FALSE(storage->record("r").has_value());
  EXPECT_EQ(console.count(base::ConsoleLevel::Error), 1u);
}

TEST(DamagedFile, RefusedWritesNeverReachTheStorage) {
  auto storage = std::make_shared<testdoubles::MemoryStorage>();
  base::ManualEventLoop loop;
  ConsoleCapture console;
  app::RecordWriter writer(storage, loop);
  writer.refuseWrites("the database is damaged");
  std::vector<std::optional<std::string>> outcomes;
  for (const char* text : {"a", "b"}) {
    writer.schedule(
        "r", [text] { return text; }, [&](const auto& e) { outcomes.push_back(e); });
    writer.flush();
  }
  loop.runPending();
  EXPECT_TRUE(storage->writes().empty());
  EXPECT_EQ(outcomes, (std::vector<std::optional<std::string>>(2, "the database is damaged")));
  EXPECT_EQ(console.count(base::ConsoleLevel::Error), 1u);
}

}  // namespace
}  // namespace kivotra
