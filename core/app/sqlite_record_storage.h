#pragma once
// Record storage in one SQLite database in the data folder: WAL journal, one transaction per
// write, the folder private to the user (0700) and the database files too (0600). The layout is
// described in docs/storage.md.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app/record_storage.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kivotra::app {

// The database's file name inside the data folder.
inline constexpr const char* kDatabaseFileName = "kivotra.db";

class SqliteRecordStorage final : public RecordStorage {
 public:
  struct Options {
    // Caps the database at this many pages, so that a test can make writes fail as a full disk
    // does. Unset: no cap beyond SQLite's own.
    std::optional<std::int64_t> maxPageCount{};
  };

  // The storage, or the failure text when it could not be opened.
  struct Opened {
    std::unique_ptr<SqliteRecordStorage> storage;
    std::string error;
  };

  // Creates `dataDir` if needed (0700) and opens or creates its database. Any thread.
  static Opened open(const std::filesystem::path& dataDir, Options options);
  static Opened open(const std::filesystem::path& dataDir) { return open(dataDir, Options{}); }

  ~SqliteRecordStorage() override;
  SqliteRecordStorage(const SqliteRecordStorage&) = delete;
  SqliteRecordStorage& operator=(const SqliteRecordStorage&) = delete;

  // Free-threaded (calls are serialised).
  RecordRead read(const std::string& name) override;

  // One IMMEDIATE transaction; rolled back on any failure. Free-threaded (calls are serialised).
  std::optional<std::string> write(const std::string& name, std::string_view text) override;

  // The database file. Free-threaded.
  const std::filesystem::path& path() const { return path_; }

 private:
  SqliteRecordStorage(sqlite3* db, std::filesystem::path path);
  // Prepares the statements; the failure text or nullopt.
  std::optional<std::string> prepare();
  // Runs `sql` without results; the failure text or nullopt.
  std::optional<std::string> exec(const char* sql);

  std::mutex lock_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  std::filesystem::path path_;
};

}  // namespace kivotra::app
