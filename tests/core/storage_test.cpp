// Record storage in SQLite and the write-behind writer in front of it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/app/record_writer.h"
#include "core/app/sqlite_record_storage.h"
#include "core/base/manual_event_loop.h"
#include "tests/core/storage_test_doubles.h"
#include "tests/support/temp_dir.h"

namespace kivotra::app {
namespace {

namespace fs = std::filesystem;
using testdoubles::MemoryStorage;

// A fresh folder per test, removed afterwards.
struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("storage") {}
};

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Runs `sql` on its own connection to `file` and returns the first column of every row as text.
std::vector<std::string> query(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    rows.emplace_back(text != nullptr ? text : "");
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// The keys of the parts of record `name` that its last write wrote, in key order.
std::vector<std::string> partsWrittenLast(const fs::path& file, const std::string& name) {
  return query(file,
               "SELECT p.part_key FROM record_parts p JOIN parted_records r ON r.name = p.name "
               "WHERE p.name = '" +
                   name + "' AND p.stamp = r.stamp ORDER BY p.part_key");
}

std::shared_ptr<const std::string> text(std::string value) {
  return std::make_shared<const std::string>(std::move(value));
}

// A record in parts: "[" + the texts joined by "," + "]".
RecordParts listOf(std::vector<RecordPart> parts) {
  return RecordParts{"[", ",", "]", std::move(parts)};
}

// A write of every part of `record`, as the first write of it is.
PartedWrite fullWrite(const RecordParts& record) {
  PartedWrite change{.record = record};
  for (std::size_t i = 0; i < record.parts.size(); ++i)
    change.changed.push_back(i);
  return change;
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

TEST(SqliteRecordStorage, PartedRecordsReadBackAsTheirWholeText) {
  TempDir dir;
  const std::string nul("a\0b", 3);
  const std::vector<RecordParts> cases = {
      {"{\"state\":{\"sessions\":[", ",", "]},\"version\":0}", {}},
      {"[", ",", "]", {{"one", text("{\"id\":\"one\"}")}}},
      // Keys that look like the head's key list, an empty key, bytes that are no UTF-8.
      {"", "", "", {{"3:ab", text("x")}, {"", text("")}, {nul, text(nul)}, {"\xff:", text("y")}}},
      {"<", "--", ">", {{"a", text("1")}, {"b", text("")}, {"c", text("3")}}},
  };
  {
    auto opened = SqliteRecordStorage::open(dir.path());
    ASSERT_TRUE(opened.storage) << opened.error;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::string name = "r" + std::to_string(i);
      ASSERT_EQ(opened.storage->writeParts(name, fullWrite(cases[i])), std::nullopt) << i;
      RecordRead read = opened.storage->read(name);
      EXPECT_EQ(read.status, RecordRead::Status::Found) << i;
      EXPECT_EQ(read.text, joinRecordParts(cases[i])) << i;
    }
  }
  auto reopened = SqliteRecordStorage::open(dir.path());
  ASSERT_TRUE(reopened.storage) << reopened.error;
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(reopened.storage->read("r" + std::to_string(i)).text, joinRecordParts(cases[i]));
}

TEST(SqliteRecordStorage, WholeAndPartedWritesOfARecordReplaceEachOther) {
  TempDir dir;
  auto opened = SqliteRecordStorage::open(dir.path());
  ASSERT_TRUE(opened.storage) << opened.error;
  SqliteRecordStorage& storage = *opened.storage;
  RecordParts parted = listOf({{"a", text("1")}, {"b", text("2")}});
  fs::path file = storage.path();

  ASSERT_EQ(storage.write("r", "whole"), std::nullopt);
  ASSERT_EQ(storage.writeParts("r", fullWrite(parted)), std::nullopt);
  EXPECT_EQ(storage.read("r").text, "[1,2]");
  EXPECT_EQ(query(file, "SELECT count(*) FROM records WHERE name = 'r'"),
            std::vector<std::string>{"0"});

  ASSERT_EQ(storage.write("r", "whole again"), std::nullopt);
  EXPECT_EQ(storage.read("r").text, "whole again");
  EXPECT_EQ(query(file, "SELECT count(*) FROM record_parts WHERE name = 'r'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(query(file, "SELECT count(*) FROM parted_records WHERE name = 'r'"),
            std::vector<std::string>{"0"});

  // After a whole write a parted write has nothing to build on, even if it says it has.
  PartedWrite onlyA{.record = parted, .changed = {0}, .full = false};
  ASSERT_EQ(storage.writeParts("r", onlyA), std::nullopt);
  EXPECT_EQ(storage.read("r").text, "[1,2]");
}

// Two writers of one file, as the window and `kivotra chat` on one data folder are: each writes
// the parts it changed, and what the other added or changed survives.
TEST(SqliteRecordStorage, AnotherWritersPartsSurviveAWrite) {
  TempDir dir;
  auto window = SqliteRecordStorage::open(dir.path());
  auto chat = SqliteRecordStorage::open(dir.path());  // another process on the same file
  ASSERT_TRUE(window.storage && chat.storage);
  auto a = text("a1"), b = text("b1"), c = text("c1");
  ASSERT_EQ(window.storage->writeParts("r", fullWrite(listOf({{"a", a}, {"b", b}, {"c", c}}))),
            std::nullopt);

  // The other writer reads the record, adds "n" after "a", changes "b" and deletes "c".
  ASSERT_EQ(chat.storage->read("r").text, "[a1,b1,c1]");
  RecordParts theirs =
      listOf({{"a", nullptr, nullptr, true}, {"n", text("n2")}, {"b", text("b2")}});
  ASSERT_EQ(chat.storage->writeParts("r", fullWrite(theirs)), std::nullopt);
  ASSERT_EQ(chat.storage->read("r").text, "[a1,n2,b2]");

  // Relative to its own last write only "a" changed here: "n" and the other's "b" stay, and "c",
  // held here and deleted there, is written again rather than left out of a readable record.
  RecordParts next = listOf({{"a", text("a3")}, {"b", b}, {"c", c}});
  ASSERT_EQ(window.storage->writeParts("r", {.record = next, .changed = {0}, .full = false}),
            std::nullopt);
  EXPECT_EQ(window.storage->read("r").text, "[a3,n2,b2,c1]");

  // A part deleted here goes, whoever wrote last; the other writer's part still stays.
  RecordParts fewer = listOf({{"a", text("a3")}, {"b", b}});
  ASSERT_EQ(window.storage->writeParts("r", {.record = fewer, .removed = {"c"}, .full = false}),
            std::nullopt);
  EXPECT_EQ(chat.storage->read("r").text, "[a3,n2,b2]");

  // A first write after start knows the parts it read: one it dropped is deleted, the other
  // writer's are not.
  auto restarted = SqliteRecordStorage::open(dir.path());
  ASSERT_EQ(restarted.storage->readPartIndex("r").parts.size(), 3u);
  ASSERT_EQ(chat.storage->writeParts("r", fullWrite(listOf({{"a", nullptr, nullptr, true},
                                                            {"z", text("z4")},
                                                            {"n", text("n2")},
                                                            {"b", text("b2")}}))),
            std::nullopt);
  RecordParts dropped = listOf({{"a", nullptr, nullptr, true}, {"b", nullptr, nullptr, true}});
  ASSERT_EQ(restarted.storage->writeParts("r", fullWrite(dropped)), std::nullopt);
  EXPECT_EQ(restarted.storage->read("r").text, "[a3,z4,b2]");
  EXPECT_EQ(query(window.storage->path(), "SELECT part_key FROM record_parts ORDER BY part_key"),
            (std::vector<std::string>{"a", "b", "z"}));
}

// Test merge: the parts are words joined by '+'; ours with the words of theirs it lacks.
std::optional<MergedPart> unionOfWords(std::string_view ours, std::string_view theirs) {
  std::string merged(ours);
  std::string_view rest = theirs;
  while (!rest.empty()) {
    std::string_view word = rest.substr(0, rest.find('+'));
    rest.remove_prefix(std::min(rest.size(), word.size() + 1));
    if (("+" + merged + "+").find("+" + std::string(word) + "+") == std::string::npos)
      merged += "+" + std::string(word);
  }
  return MergedPart{text(merged), text("summary of " + merged)};
}

TEST(SqliteRecordStorage, APartBothWritersChangedIsCombined) {
  for (bool withMerge : {true, false}) {
    SCOPED_TRACE(withMerge ? "with a merge" : "without a merge");
    TempDir dir;
    auto window = SqliteRecordStorage::open(dir.path());
    auto chat = SqliteRecordStorage::open(dir.path());
    // Reads what is stored without being a writer: a writer that reads a record holds it.
    auto observer = SqliteRecordStorage::open(dir.path());
    ASSERT_TRUE(window.storage && chat.storage && observer.storage);
    auto record = [&](std::string value) {
      RecordParts parts = listOf({{"s", text(std::move(value))}});
      if (withMerge) parts.merge = &unionOfWords;
      return parts;
    };
    ASSERT_EQ(window.storage->writeParts("r", fullWrite(record("w1"))), std::nullopt);
    ASSERT_EQ(chat.storage->read("r").text, "[w1]");
    ASSERT_EQ(chat.storage->writeParts("r", fullWrite(record("w1+c1"))), std::nullopt);

    // The window adds to its own version, which lacks the chat's word.
    RecordParts mine = record("w1+w2");
    ASSERT_EQ(window.storage->writeParts("r", {.record = mine, .changed = {0}, .full = false}),
              std::nullopt);
    EXPECT_EQ(observer.storage->read("r").text, withMerge ? "[w1+w2+c1]" : "[w1+w2]");
    // It still does not hold the chat's word: its next write is combined again.
    mine = record("w1+w2+w3");
    ASSERT_EQ(window.storage->writeParts("r", {.record = mine, .changed = {0}, .full = false}),
              std::nullopt);
    EXPECT_EQ(observer.storage->read("r").text, withMerge ? "[w1+w2+w3+c1]" : "[w1+w2+w3]");
    if (withMerge) {
      EXPECT_EQ(query(window.storage->path(), "SELECT summary FROM part_summaries"),
                std::vector<std::string>{"summary of w1+w2+w3+c1"});
    }
    // Once read, the stored version is what the window holds: written as it is.
    ASSERT_EQ(window.storage->readPart("r", "s").text, withMerge ? "w1+w2+w3+c1" : "w1+w2+w3");
    mine = record("x");
    ASSERT_EQ(window.storage->writeParts("r", {.record = mine, .changed = {0}, .full = false}),
              std::nullopt);
    EXPECT_EQ(observer.storage->read("r").text, "[x]");
  }
}

TEST(SqliteRecordStorage, AFailedPartedWriteLeavesThePreviousRecordWhole) {
  TempDir dir;
  // About 40 pages of 4 KiB: room for small parts, not for a large one.
  auto opened = SqliteRecordStorage::open(dir.path(), {.maxPageCount = 40});
  ASSERT_TRUE(opened.storage) << opened.error;
  SqliteRecordStorage& storage = *opened.storage;
  RecordParts before = listOf({{"a", text("a1")}, {"b", text("b1")}, {"c", text("c1")}});
  ASSERT_EQ(storage.writeParts("r", fullWrite(before)), std::nullopt);

  // "c" goes, "a" changes and is written before "b", whose text does not fit: nothing of it
  // may remain.
  RecordParts after = listOf({{"b", text(std::string(1 << 20, 'x'))}, {"a", text("a2")}});
  std::optional<std::string> error = storage.writeParts(
      "r", {.record = after, .changed = {1, 0}, .removed = {"c"}, .full = false});
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("full"), std::string::npos) << *error;
  EXPECT_EQ(storage.read("r").text, "[a1,b1,c1]");
  EXPECT_EQ(partsWrittenLast(storage.path(), "r"), (std::vector<std::string>{"a", "b", "c"}));

  // The failed write is not built on: the next one writes every part, whatever it says.
  RecordParts small = listOf({{"b", text("b3")}, {"a", text("a3")}});
  ASSERT_EQ(storage.writeParts("r", {.record = small, .changed = {0}, .full = false}),
            std::nullopt);
  EXPECT_EQ(storage.read("r").text, "[b3,a3]");
  EXPECT_EQ(partsWrittenLast(storage.path(), "r"), (std::vector<std::string>{"a", "b"}));
}

// Makes a database file as the first layout had it, with two records.
void writeVersion1File(const fs::path& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(
      db,
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE records (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL,"
      " updated_at INTEGER NOT NULL);"
      "INSERT INTO records VALUES ('kivotra-sessions',"
      " '{\"state\":{\"sessions\":[{\"id\":\"s1\"}],\"currentSessionId\":\"s1\"},"
      "\"version\":0}', 1);"
      "INSERT INTO records VALUES ('kivotra-config', '{\"state\":{},\"version\":1}', 1);"
      "PRAGMA user_version=1;",
      nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

TEST(SqliteRecordStorage, AVersion1FileKeepsItsRecordsAndTakesPartedOnes) {
  TempDir dir;
  fs::path file = dir.path() / kDatabaseFileName;
  writeVersion1File(file);
  const std::string sessions =
      R"({"state":{"sessions":[{"id":"s1"}],"currentSessionId":"s1"},"version":0})";
  {
    auto opened = SqliteRecordStorage::open(dir.path());
    ASSERT_TRUE(opened.storage) << opened.error;
    EXPECT_EQ(query(file, "PRAGMA user_version"), std::vector<std::string>{"3"});
    EXPECT_EQ(opened.storage->read("kivotra-sessions").text, sessions);
    EXPECT_EQ(opened.storage->read("kivotra-config").text, R"({"state":{},"version":1})");

    RecordParts parted{R"({"state":{"sessions":[)",
                       ",",
                       R"(],"currentSessionId":"s2"},"version":0})",
                       {{"s2", text(R"({"id":"s2"})")}, {"s1", text(R"({"id":"s1"})")}}};
    ASSERT_EQ(opened.storage->writeParts("kivotra-sessions", fullWrite(parted)), std::nullopt);
  }
  auto reopened = SqliteRecordStorage::open(dir.path());
  ASSERT_TRUE(reopened.storage) << reopened.error;
  EXPECT_EQ(reopened.storage->read("kivotra-sessions").text,
            R"({"state":{"sessions":[{"id":"s2"},{"id":"s1"}],"currentSessionId":"s2"},)"
            R"("version":0})");
  EXPECT_EQ(reopened.storage->read("kivotra-config").text, R"({"state":{},"version":1})");
  EXPECT_EQ(query(file, "SELECT name FROM records"), std::vector<std::string>{"kivotra-config"});
}

TEST(SqliteRecordStorage, AFileOfANewerLayoutIsLeftAlone) {
  TempDir dir;
  fs::path file = dir.path() / kDatabaseFileName;
  writeVersion1File(file);
  query(file, "PRAGMA user_version=4");
  query(file, "PRAGMA wal_checkpoint(TRUNCATE)");
  auto bytesOf = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string before = bytesOf(file);
  auto opened = SqliteRecordStorage::open(dir.path());
  EXPECT_FALSE(opened.storage);
  EXPECT_NE(opened.error.find("newer"), std::string::npos) << opened.error;
  EXPECT_EQ(bytesOf(file), before);
  EXPECT_EQ(query(file, "SELECT count(*) FROM sqlite_master WHERE name = 'record_parts'"),
            std::vector<std::string>{"0"});
}

// A window no test can reach: whatever is written beyond the first write of a record is written
// by flush(), so the counts below do not depend on timing.
const RecordWriter::Options kLongWindow{.windowMs = 3'600'000};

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
  EXPECT_EQ(console.count(base::ConsoleLevel::Error), 1u);  // once while its writes fail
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

TEST(RecordWriter, WritesThePartsThatDifferFromItsLastWrite) {
  auto storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  RecordWriter writer(storage, loop, kLongWindow);
  using Log = MemoryStorage::PartedLog;
  auto a = text("A"), b = text("B"), c = text("C");
  struct Step {
    const char* what;
    RecordParts record;
    Log expected;
    const char* stored;
  };
  const Step steps[] = {
      {"first write: everything",
       listOf({{"a", a}, {"b", b}, {"c", c}}),
       {"r", true, {"a", "b", "c"}, {}},
       "[A,B,C]"},
      {"one part changed",
       listOf({{"a", a}, {"b", text("B2")}, {"c", c}}),
       {"r", false, {"b"}, {}},
       "[A,B2,C]"},
      // The same text behind another pointer is no change.
      {"equal text, new pointer",
       listOf({{"a", text("A")}, {"b", text("B2")}, {"c", c}}),
       {"r", false, {}, {}},
       "[A,B2,C]"},
      {"reordered, one removed", listOf({{"c", c}, {"a", a}}), {"r", false, {}, {"b"}}, "[C,A]"},
      {"one added first",
       listOf({{"d", text("D")}, {"c", c}, {"a", a}}),
       {"r", false, {"d"}, {}},
       "[D,C,A]"},
      {"head changed only",
       RecordParts{"(", ";", ")", {{"d", text("D")}, {"c", c}, {"a", a}}},
       {"r", false, {}, {}},
       "(D;C;A)"},
  };
  for (const Step& step : steps) {
    writer.scheduleParts("r", [record = step.record] { return record; }, {});
    writer.flush();
    ASSERT_FALSE(storage->partedWrites().empty()) << step.what;
    EXPECT_EQ(storage->partedWrites().back(), step.expected) << step.what;
    EXPECT_EQ(storage->record("r"), step.stored) << step.what;
  }
}

TEST(RecordWriter, AFailedPartedWriteMakesTheNextOneFull) {
  auto storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  RecordWriter writer(storage, loop, kLongWindow);
  testdoubles::ConsoleCapture console;
  auto a = text("A");
  auto write = [&](RecordParts record) {
    writer.scheduleParts("r", [record] { return record; }, {});
    writer.flush();
    return storage->partedWrites().back();
  };
  write(listOf({{"a", a}, {"b", text("B")}}));
  storage->writeError = "disk full";
  EXPECT_EQ(write(listOf({{"a", a}, {"b", text("B2")}})),
            (MemoryStorage::PartedLog{"r", false, {"b"}, {}}));
  storage->writeError.reset();
  EXPECT_EQ(write(listOf({{"a", a}, {"b", text("B3")}})),
            (MemoryStorage::PartedLog{"r", true, {"a", "b"}, {}}));
  EXPECT_EQ(storage->record("r"), "[A,B3]");

  // A record written whole in between is not built on either.
  writer.schedule("r", [] { return "whole"; }, {});
  writer.flush();
  ASSERT_EQ(storage->record("r"), "whole");
  EXPECT_EQ(write(listOf({{"a", a}, {"b", text("B3")}})),
            (MemoryStorage::PartedLog{"r", true, {"a", "b"}, {}}));
}

TEST(RecordWriter, PartsWithRepeatedKeysAreWrittenWhole) {
  auto storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  RecordWriter writer(storage, loop, kLongWindow);
  auto schedule = [&](RecordParts record) {
    writer.scheduleParts("r", [record] { return record; }, {});
    writer.flush();
  };
  schedule(listOf({{"a", text("1")}, {"a", text("2")}}));
  EXPECT_TRUE(storage->partedWrites().empty());
  EXPECT_EQ(storage->record("r"), "[1,2]");
  schedule(listOf({{"a", text("1")}, {"b", text("2")}}));  // and then in parts, all of them
  EXPECT_EQ(storage->partedWrites().back(), (MemoryStorage::PartedLog{"r", true, {"a", "b"}, {}}));
}

TEST(RecordWriter, WritesThroughANamedThread) {
  auto storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  RecordWriter writer(storage, loop);
  writer.schedule("r", [] { return "x"; }, {});
  writer.flush();  // the thread has run, so it has named itself
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "kivotra-store"), 1)
      << ::testing::PrintToString(names);
}

TEST(RecordWriter, WritesOnlyTheChangedPartsIntoSqlite) {
  TempDir dir;
  auto opened = SqliteRecordStorage::open(dir.path());
  ASSERT_TRUE(opened.storage) << opened.error;
  fs::path file = opened.storage->path();
  std::shared_ptr<RecordStorage> storage = std::move(opened.storage);
  base::ManualEventLoop loop;
  RecordWriter writer(storage, loop, kLongWindow);
  auto a = text("A"), b = text("B"), c = text("C");
  struct Step {
    const char* what;
    RecordParts record;
    std::vector<std::string> written;  // the parts the write wrote, in key order
    std::vector<std::string> stored;   // every stored part, in key order
  };
  const Step steps[] = {
      {"first write", listOf({{"a", a}, {"b", b}, {"c", c}}), {"a", "b", "c"}, {"a", "b", "c"}},
      {"one changed", listOf({{"a", a}, {"b", text("B2")}, {"c", c}}), {"b"}, {"a", "b", "c"}},
      {"reordered, one removed", listOf({{"c", c}, {"a", a}}), {}, {"a", "c"}},
      {"one added", listOf({{"c", c}, {"a", a}, {"d", text("D")}}), {"d"}, {"a", "c", "d"}},
  };
  for (const Step& step : steps) {
    writer.scheduleParts("r", [record = step.record] { return record; }, {});
    writer.flush();
    EXPECT_EQ(storage->read("r").text, joinRecordParts(step.record)) << step.what;
    EXPECT_EQ(partsWrittenLast(file, "r"), step.written) << step.what;
    EXPECT_EQ(query(file, "SELECT part_key FROM record_parts ORDER BY part_key"), step.stored)
        << step.what;
  }
}

}  // namespace
}  // namespace kivotra::app
