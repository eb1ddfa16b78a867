// The files a user picks in the window's dialogs: what an import may read, and that an export
// replaces a file whole or not at all.
#include "host/file_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kivotra::host {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder of its own, so tests can count directory entries to find
// leftovers.
class FileTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run at the same time out of each
    // other's folders.
    dir = fs::temp_directory_path() /
          ("kivotra-file-transfer-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string put(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the path is returned.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir;
};

TEST_F(FileTransfer, ReadsATextFileByItsOwnName) {
  // The result holds either the file or a message for the user, so the message is printed when the
  // first is absent.
  auto read = readChosenFile(put("流程.workflow.json", "{\"name\":\"流程\"}"));
  ASSERT_TRUE(std::holds_alternative<ChosenFile>(read)) << std::get<std::string>(read);
  EXPECT_EQ(std::get<ChosenFile>(read).name, "流程.workflow.json");
  EXPECT_EQ(std::get<ChosenFile>(read).text, "{\"name\":\"流程\"}");
}

TEST_F(FileTransfer, RefusesWhatIsNoTextFileOfASaneSize) {
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::size_t limit;
    std::string message;
  };
  // Read failures name only the file, without its folder. The size in the message follows the
  // limit passed in: 2 * 1024 * 1024 gives "2 MB". In latin1.json the byte E9 would start a
  // three-byte sequence, but a quote follows it.
  const Case cases[] = {
      {(dir / "missing.json").string(), kMaxImportBytes,
       "无法读取文件 missing.json：No such file or directory"},
      {(dir / "folder").string(), kMaxImportBytes, "无法读取文件 folder：不是普通文件"},
      // A pipe would never end: it is refused before anything is read.
      {(dir / "pipe").string(), kMaxImportBytes, "无法读取文件 pipe：不是普通文件"},
      {put("big.json", std::string(3 * 1024 * 1024, ' ')), 2 * 1024 * 1024,
       "无法读取文件 big.json：文件超过 2 MB"},
      {put("latin1.json", "{\"name\":\"caf\xe9\"}"), kMaxImportBytes,
       "无法读取文件 latin1.json：不是 UTF-8 文本"},
  };
  for (const Case& c : cases) {
    auto read = readChosenFile(c.path, c.limit);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.path;
    EXPECT_EQ(std::get<std::string>(read), c.message);
  }
}

TEST_F(FileTransfer, WritesAWholeFileAndReplacesAnOldOne) {
  fs::path target = dir / "客服.agent.json";
  // An empty string means success; a failure returns its message.
  EXPECT_EQ(writeChosenFile(target.string(), "{\n  \"a\": 1\n}"), "");
  EXPECT_EQ(contents(target), "{\n  \"a\": 1\n}");
  // The new text is shorter, 2 bytes after 12, so any tail left from the old file would show.
  EXPECT_EQ(writeChosenFile(target.string(), "{}"), "");
  EXPECT_EQ(contents(target), "{}");
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FileTransfer, AFailedWriteSaysWhereAndLeavesNothingBehind) {
  // A folder in the file's place: the last step (the rename) fails, after the text was written.
  fs::create_directories(dir / "taken.json" / "inside");
  std::string target = (dir / "taken.json").string();
  std::string failure = writeChosenFile(target, "new");
  // Only the start is compared, with the full target path; the reason after it is left open.
  EXPECT_EQ(failure.rfind("无法写入文件 " + target + "：", 0), 0u) << failure;
  EXPECT_TRUE(fs::is_directory(dir / "taken.json" / "inside"));
  // The one entry is the folder taken.json itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FileTransfer, AWriteIntoAMissingFolderFails) {
  // The folder `gone` is never created, and the write must fail rather than create it.
  std::string target = (dir / "gone" / "x.json").string();
  std::string failure = writeChosenFile(target, "{}");
  EXPECT_EQ(failure.rfind("无法写入文件 " + target + "：", 0), 0u) << failure;
}

}  // namespace
}  // namespace kivotra::host
