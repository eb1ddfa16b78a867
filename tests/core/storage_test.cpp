// Record storage in SQLite and the write-behind writer in front of it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/app/record_writer.h"
#include "core/app/sqlite_record_storage.h"
#include "core/base/manual_event_loop.h"
#include "tests/core/storage_test_doubles.h"

namespace kivotra::app {
namespace {

namespace fs = std::filesystem;
using testdoubles::MemoryStorage;

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kivotra-storage-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

std::string journalMode(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
  std::string mode;
  if (sqlite3_step(statement) == SQLITE_ROW)
    mode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return mode;
}

TEST(SqliteRecordStorage, RecordsSurviveReopeningAndAreReplacedWhole) {
  TempDir dir;
  {
    auto opened = SqliteRecordStorage::open(dir.path() / "data");
    ASSERT_TRUE(opened.storage) << opened.error;
    EXPECT_EQ(opened.storage->read("a").status, RecordRead::Status::Missing);
    EXPECT_EQ(opened.storage->write("a", "first, a longer text"), std::nullopt);
    EXPECT_EQ(opened.storage->write("a", "second"), std::nullopt);
    EXPECT_EQ(opened.storage->write("b", std::string("with\0nul", 8)), std::nullopt);
  }
  auto reopened = SqliteRecordStorage::open(dir.path() / "data");
  ASSERT_TRUE(reopened.storage) << reopened.error;
  RecordRead a = reopened.storage->read("a");
  EXPECT_EQ(a.status, RecordRead::Status::Found);
  EXPECT_EQ(a.text, "second");
  EXPECT_EQ(reopened.storage->read("b").text, std::string("with\0nul", 8));
  EXPECT_EQ(journalMode(reopened.storage->path()), "wal");
}

TEST(SqliteRecordStorage, FolderAndFilesArePrivate) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0755));  // an existing folder is narrowed too
  auto opened = SqliteRecordStorage::open(data);
  ASSERT_TRUE(opened.storage) << opened.error;
  ASSERT_EQ(opened.storage->write("a", "x"), std::nullopt);
  EXPECT_EQ(modeOf(data), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = data / (std::string(kDatabaseFileName) + suffix);
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(modeOf(file), 0600u) << file;
  }
}

TEST(SqliteRecordStorage, ReportsStorageThatCannotBeOpened) {
  TempDir dir;
  fs::path notAFolder = dir.path() / "file";
  std::ofstream(notAFolder) << "x";
  EXPECT_FALSE(SqliteRecordStorage::open(notAFolder / "data").storage);

  fs::path garbage = dir.path() / "garbage";
  fs::create_directories(garbage);
  std::ofstream(garbage / kDatabaseFileName) << std::string(4096, 'g');
  auto opened = SqliteRecordStorage::open(garbage);
  EXPECT_FALSE(opened.storage);
  EXPECT_NE(opened.error.find("not a database"), std::string::npos) << opened.error;
}

TEST(SqliteRecordStorage, FailedWriteKeepsThePreviousRecord) {
  TempDir dir;
  // About 40 pages of 4 KiB: room for the small record, not for the large one.
  auto opened = SqliteRecordStorage::open(dir.path(), {.maxPageCount = 40});
  ASSERT_TRUE(opened.storage) << opened.error;
  ASSERT_EQ(opened.storage->write("r", "small"), std::nullopt);
  std::optional<std::string> error = opened.storage->write("r", std::string(1 << 20, 'x'));
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("full"), std::string::npos) << *error;
  EXPECT_EQ(opened.storage->read("r").text, "small");
  EXPECT_EQ(opened.storage->write("r", "again"), std::nullopt);  // the storage still works
  EXPECT_EQ(opened.storage->read("r").text, "again");
}

// A window no test can reach: whatever is written beyond the first write of a record is written
// by flush(), so the counts below do not depend on timing.
constexpr RecordWriter::Options kLongWindow{.windowMs = 3'600'000};

TEST(RecordWriter, CoalescesChangesOfARecordWithinTheWindow) {
  auto storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  RecordWriter writer(storage, loop, kLongWindow);
  std::vector<std::optional<std::string>> outcomes;
  auto done = [&](const std::optional<std::string>& error) { outcomes.push_back(error); };

  storage->hold();
  writer.schedule(
      "r", [] { return "v1"; }, done);  // no write in the window: written at once
  storage->waitForWritesStarted(1);
  for (int i = 2; i <= 5; ++i)
    writer.schedule(
        "r", [i] { return "v" + std::to_string(i); }, done);
  writer.schedule(
      "other", [] { return "o"; }, done);  // another record is not held back
  storage->release();
  writer.flush();

  auto writes = storage->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], (std::pair<std::string, std::string>{"r", "v1"}));
  EXPECT_EQ(writes[1], (std::pair<std::string, std::string>{"other", "o"}));
  EXPECT_EQ(writes[2], (std::pair<std::string, std::string>{"r", "v5"}));
  EXPECT_TRUE(outcomes.empty());  // outcomes arrive on the loop
  loop.runPending();
  EXPECT_EQ(outcomes.size(), 6u);
  for (const auto& outcome : outcomes)
    EXPECT_EQ(outcome, std::nullopt);
}

TEST(RecordWriter, ReportsAFailedWriteToEveryChangeItCarried) {
  auto storage = std::make_shared<MemoryStorage>();
  storage->put("r", "previous");
  storage->writeError = "disk full";
  base::ManualEventLoop loop;
  RecordWriter writer(storage, loop, kLongWindow);
  testdoubles::ConsoleCapture console;
  std::vector<std::optional<std::string>> outcomes;
  storage->hold();
  writer.schedule(
      "r", [] { return "a"; }, [&](auto& e) { outcomes.push_back(e); });
  storage->waitForWritesStarted(1);
  writer.schedule(
      "r", [] { return "b"; }, [&](auto& e) { outcomes.push_back(e); });
  writer.schedule(
      "r", [] { return "c"; }, [&](auto& e) { outcomes.push_back(e); });
  storage->release();
  writer.flush();
  loop.runPending();
  EXPECT_EQ(outcomes, (std::vector<std::optional<std::string>>(3, "disk full")));
  EXPECT_EQ(storage->record("r"), "previous");
  EXPECT_EQ(console.count(base::ConsoleLevel::Error), 2u);  // once per failed write
}

TEST(RecordWriter, DestructionWritesWhatIsPending) {
  auto storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  {
    RecordWriter writer(storage, loop, kLongWindow);
    writer.schedule("r", [] { return "1"; }, {});
    writer.flush();
    writer.schedule("r", [] { return "2"; }, {});  // inside the window: waits
  }
  EXPECT_EQ(storage->record("r"), "2");
}

TEST(RecordWriter, WithoutStorageEveryChangeHearsItIsUnavailable) {
  base::ManualEventLoop loop;
  RecordWriter writer(nullptr, loop);
  EXPECT_FALSE(writer.available());
  EXPECT_EQ(writer.read("r").status, RecordRead::Status::Failed);
  std::optional<std::string> outcome;
  writer.schedule(
      "r", [] { return "x"; }, [&](auto& e) { outcome = e; });
  writer.flush();
  loop.runPending();
  EXPECT_TRUE(outcome.has_value());
}

TEST(RecordWriter, SerialisesOffTheCallingThread) {
  auto storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  RecordWriter writer(storage, loop);
  std::thread::id serialisedOn;
  writer.schedule("r",
                  [&] {
                    serialisedOn = std::this_thread::get_id();
                    return "x";
                  },
                  {});
  writer.flush();
  EXPECT_NE(serialisedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace kivotra::app
