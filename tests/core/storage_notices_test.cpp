// What the window tells about the data folder: the notices follow the writer's news (a record
// that cannot be saved, saved again, nothing saved any more) and what start-up could not read.
#include "core/runtime/storage_notices.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/app/record_writer.h"
#include "core/base/manual_event_loop.h"
#include "core/runtime/app_core.h"
#include "tests/core/storage_test_doubles.h"
#include "tests/support/temp_dir.h"

namespace kivotra::runtime {
namespace {

namespace fs = std::filesystem;

// Checks the notices at three levels: StorageNotices fed by hand, the RecordWriter listener that
// reports a record with an error or nullopt (the same pair setFailing takes), and whole AppCore
// runs on real folders. kindsOf boils each notice down to its kind, with ":" and the record added
// when there is one, so a test compares which notices stand and in what order, as in
// "failing:kivotra-config" against plain "unread".
std::vector<std::string> kindsOf(const StorageNotices& notices) {
  std::vector<std::string> kinds;
  for (const StorageNotice& n : notices.notices())
    kinds.push_back(n.kind + (n.record.empty() ? "" : ":" + n.record));
  return kinds;
}

TEST(StorageNotices, FollowWhatIsSavedAndSayEachChangeOnce) {
  StorageNotices notices;
  int changes = 0;
  notices.setChanged([&] { ++changes; });
  notices.setFailing("kivotra-sessions", "disk full");
  notices.setFailing("kivotra-sessions", "disk full");  // the same news: nothing new
  notices.setFailing("kivotra-config", "disk full");
  EXPECT_EQ(kindsOf(notices),
            (std::vector<std::string>{"failing:kivotra-sessions", "failing:kivotra-config"}));
  // Three calls but two changes: the repeat of the same record and error does not run the
  // callback.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(notices.notices()[0].title, kFailingTitle);
  EXPECT_NE(notices.notices()[0].text.find("disk full"), std::string::npos);

  notices.setFailing("kivotra-sessions", std::nullopt);  // saved again
  notices.setFailing("kivotra-agents", std::nullopt);    // never failed: nothing to drop
  EXPECT_EQ(kindsOf(notices), (std::vector<std::string>{"failing:kivotra-config"}));
  EXPECT_EQ(changes, 3);

  // Nothing saved at all says it for every record.
  notices.setNotSaving("the database is damaged");
  notices.setFailing("kivotra-sessions", "the database is damaged");
  notices.setUnread("the record \"x\" (it is not JSON)");
  // The failing notice for kivotra-config is gone and the later setFailing adds none, so the count
  // goes from 3 to 5 for setNotSaving and setUnread alone.
  EXPECT_EQ(kindsOf(notices), (std::vector<std::string>{"notSaving", "unread"}));
  EXPECT_EQ(changes, 5);
  Json json = notices.toJson();
  EXPECT_EQ(json.at("notices").at(1).at("title"), kUnreadTitle);
  EXPECT_EQ(json.at("notices").at(0).at("record"), "");
}

TEST(StorageNotices, TheWriterTellsWhenARecordFailsAndWhenItIsSavedAgain) {
  auto storage = std::make_shared<testdoubles::MemoryStorage>();
  storage->writeError = "disk full";
  base::ManualEventLoop loop;
  std::vector<std::pair<std::string, std::optional<std::string>>> heard;
  app::RecordWriter writer(
      storage, loop,
      {.windowMs = 0,
       .savingListener = [&](const std::string& record, const std::optional<std::string>& error) {
         heard.emplace_back(record, error);
       }});
  writer.schedule("r", [] { return "1"; }, {});
  writer.flush();
  writer.schedule("r", [] { return "2"; }, {});
  writer.flush();
  loop.runPending();
  using Heard = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(heard, (Heard{{"r", "disk full"}})) << "once while its writes fail";

  storage->writeError.reset();  // the writer is idle: flush() does not retry
  writer.schedule("r", [] { return "3"; }, {});
  writer.flush();
  // The flush() has to come first: the write of "3" must be finished, and its recovery told,
  // before writes are refused. The refusal concerns no single record, so it is reported under an
  // empty name.
  writer.refuseWrites("the database is damaged");
  loop.runPending();
  EXPECT_EQ(heard,
            (Heard{{"r", "disk full"}, {"r", std::nullopt}, {"", "the database is damaged"}}));
}

TEST(StorageNotices, StartUpSaysWhatItCouldNotReadAndWhenNothingCanBeSaved) {
  testsupport::TempDir dir("notices");
  {
    // This run creates the database and its tables; the scope ends it before the record is altered
    // below through a separate connection.
    base::ManualEventLoop loop;
    AppCore core(dir.path(), loop);
    core.sessions().createSession();
    core.flush();
    EXPECT_TRUE(core.storageNotices().notices().empty());
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "kivotra.db").c_str(), &db), SQLITE_OK);
  // The value breaks off after the "state" key, so it is not JSON. REPLACE covers both a row that
  // exists and one that does not.
  sqlite3_exec(db, "INSERT OR REPLACE INTO records VALUES ('kivotra-config', '{\"state\":', 0)",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  {
    base::ManualEventLoop loop;
    AppCore core(dir.path(), loop);
    ASSERT_EQ(kindsOf(core.storageNotices()), (std::vector<std::string>{"unread"}));
    EXPECT_NE(core.storageNotices().notices()[0].text.find("kivotra.db.damaged-"),
              std::string::npos);
  }

  // A file where the data folder should be: nothing can be saved in this run.
  fs::path blocked = dir.path() / "blocked";
  // The temporary stream closes at the end of the statement, so the file is on disk before AppCore
  // tries to use its path as a folder.
  std::ofstream(blocked) << "not a folder";
  base::ManualEventLoop loop;
  AppCore core(blocked, loop);
  ASSERT_EQ(kindsOf(core.storageNotices()), (std::vector<std::string>{"notSaving"}));
  EXPECT_EQ(core.storageNotices().notices()[0].title, kNotSavingTitle);
}

}  // namespace
}  // namespace kivotra::runtime
