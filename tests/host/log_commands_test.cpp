/*
 * Runs write_log_file and open_log_dir through a CommandRegistry against real folders below a
 * temporary root. The tests steer where the log lands either through environment variables, set
 * for one scope, or through the data folder override. They then compare the bytes on disk and the
 * error text of the outcome. The opener is replaced by a small script found through PATH, so no
 * desktop program is started.
 */
#include "host/commands/log_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "host/paths.h"

namespace fs = std::filesystem;

namespace kivotra::host {
namespace {

// A file that can't be opened reads as an empty string, so a missing log shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may not survive
  // the change. The name is kept as a bare pointer and must outlive the object; the tests pass
  // literals. nullopt removes the variable, which is different from setting it to "".
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that did not exist before is removed again and not left behind as an empty one.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The commands are registered once in SetUp, while setDataDirOverride assigns paths_ later and the
// tests expect the new folder to be used. The commands therefore have to look at paths_ when they
// run. paths_ is declared before registry_, so it is destroyed after it.
class LogCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // folders. remove_all clears what an aborted run with the same id may have left.
    root_ = fs::temp_directory_path() /
            ("kivotra-log-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    registerLogCommands(registry_, paths_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The --data-dir option.
  void setDataDirOverride(const fs::path& dir) { paths_ = DataPaths(dir); }
  // Fits only commands that answer inside invoke, since the callback writes to a local variable by
  // reference. Without an answer the caller gets a failure outcome, so its own checks can still
  // run.
  CommandOutcome call(const std::string& name, const Json& args) {
    std::optional<CommandOutcome> outcome;
    registry_.invoke(name, args, windowPermissions(), [&](CommandOutcome o) { outcome = o; });
    EXPECT_TRUE(outcome) << name << " runs on the event loop and answers at once";
    return outcome.value_or(CommandOutcome::failure("no answer"));
  }

  fs::path root_;
  DataPaths paths_;
  CommandRegistry registry_;
};

TEST_F(LogCommandsTest, FirstEntryCreatesTheFolderAndEntriesAreSeparatedByOneLineFeed) {
  ScopedEnv xdg("XDG_DATA_HOME", root_.string());
  const fs::path file = root_ / "com.kivotra.app" / "logs" / "app.log";
  ASSERT_FALSE(fs::exists(file.parent_path()));

  EXPECT_TRUE(call("write_log_file", {{"logLine", "first\nblock"}}).ok);
  EXPECT_EQ(readFile(file), "first\nblock\n") << "the answer comes after the line is on disk";
  EXPECT_TRUE(call("write_log_file", {{"logLine", "第二"}}).ok);
  EXPECT_TRUE(call("write_log_file", {{"logLine", ""}}).ok);
  // An empty entry still adds its line feed, which leaves a blank line at the end: "第二\n" followed
  // by "\n".
  EXPECT_EQ(readFile(file), "first\nblock\n第二\n\n");

  struct stat st {};
  ASSERT_EQ(::stat((root_ / "com.kivotra.app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data folder holds private records";
}

TEST_F(LogCommandsTest, HomeFolderIsUsedWithoutXdgDataHomeAndDataDirOverridesBoth) {
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", root_.string());
  EXPECT_TRUE(call("write_log_file", {{"logLine", "a"}}).ok);
  EXPECT_EQ(readFile(root_ / ".local/share/com.kivotra.app/logs/app.log"), "a\n");

  setDataDirOverride(root_ / "profile");
  EXPECT_TRUE(call("write_log_file", {{"logLine", "b"}}).ok);
  // Only "b" is in this file, so the second entry went to the new folder and the first stayed
  // under HOME.
  EXPECT_EQ(readFile(root_ / "profile/logs/app.log"), "b\n");
}

TEST_F(LogCommandsTest, FailuresCarryTheSystemsDescriptionAndChangeNothing) {
  setDataDirOverride(root_);
  // A plain file named logs makes creating the folder fail. The temporary stream closes at the end
  // of this statement, so its text is on disk before the command runs.
  std::ofstream(root_ / "logs") << "a file where the folder should be";
  auto outcome = call("write_log_file", {{"logLine", "lost"}});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "File exists");
  EXPECT_EQ(readFile(root_ / "logs"), "a file where the folder should be");

  // Once the obstacle is gone the next entry goes through.
  fs::remove(root_ / "logs");
  EXPECT_TRUE(call("write_log_file", {{"logLine", "next"}}).ok);
  // The failed entry is not kept for later: "lost" does not appear before "next".
  EXPECT_EQ(readFile(root_ / "logs/app.log"), "next\n");
}

TEST_F(LogCommandsTest, OpenLogDirCreatesTheFolderAndStartsXdgOpenOnIt) {
  setDataDirOverride(root_ / "data");
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  const fs::path record = root_ / "opened.txt";
  {
    // The script prints each argument followed by a bar. It writes to a .tmp file and renames it,
    // so the polling below can't see a half-written record. The enclosing block closes the stream,
    // which puts the whole script on disk before it is started.
    std::ofstream script(bin / "xdg-open");
    // PATH holds only this folder while the test runs: the script names its tools in full.
    script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << record.string() << ".tmp'\n/bin/mv '"
           << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.string());

  auto outcome = call("open_log_dir", Json::object());
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_TRUE(fs::is_directory(root_ / "data/logs"));
  EXPECT_FALSE(fs::exists(root_ / "data/logs/app.log")) << "opening writes no entry";
  // The opener runs on its own; wait for it to leave its record.
  for (int i = 0; i < 500 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A single bar after the path means a single argument. The wait lasts at most about 500 × 10 ms
  // = 5 s; if it runs out, the record reads as empty and this check fails.
  EXPECT_EQ(readFile(record), (root_ / "data/logs").string() + "|")
      << "one argument, passed without a shell";
}

TEST_F(LogCommandsTest, OpenLogDirWithoutXdgOpenFailsWithNotFound) {
  setDataDirOverride(root_);
  // This folder is never created, so the search for xdg-open finds nothing and the error is the
  // system's text for a missing file.
  ScopedEnv path("PATH", (root_ / "empty").string());
  auto outcome = call("open_log_dir", Json::object());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "No such file or directory");
}

}  // namespace
}  // namespace kivotra::host
