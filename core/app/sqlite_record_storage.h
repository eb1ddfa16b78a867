#pragma once
// Record storage in one SQLite database in the data folder: WAL journal, one transaction per
// write, the folder private to the user (0700) and the database files too (0600). A record is
// stored whole in one row, or, when it is given in parts, as a head row and one row per part, so
// that a write replaces only the parts that changed. The layout is described in docs/storage.md.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
    // The file is there but is no readable database (a garbage header, a truncated first page):
    // it is left as it is.
    bool damaged = false;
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

  // One IMMEDIATE transaction that writes the changed parts, deletes the removed ones and
  // rewrites the head. The change is relative to this object's last write of the record. Another
  // process may have written the record since (`kivotra chat` beside the window): its parts stay
  // as they are, the ones it added are kept in the head, and a part both changed is combined by
  // `record.merge` (see docs/storage.md, "Two writers"). Free-threaded (calls are serialised).
  std::optional<std::string> writeParts(const std::string& name,
                                        const PartedWrite& change) override;

  // The record's head and each part's key and summary, in one read transaction. Free-threaded.
  PartIndexRead readPartIndex(const std::string& name) override;

  // One part's text. Free-threaded.
  RecordRead readPart(const std::string& name, const std::string& key) override;

  // One IMMEDIATE transaction that sets the summaries; the stamp stays. Free-threaded.
  std::optional<std::string> writePartSummaries(
      const std::string& name,
      const std::vector<std::pair<std::string, std::string>>& summaries) override;

  // Reads every page of the file (SQLite's quick check): nullopt when it is sound, else the
  // first problem found. Costs a read of the whole file: for when a read has already failed.
  // Free-threaded.
  std::optional<std::string> checkIntegrity();

  // The database file. Free-threaded.
  const std::filesystem::path& path() const { return path_; }

 private:
  SqliteRecordStorage(sqlite3* db, std::filesystem::path path);
  // Prepares the statements; the failure text or nullopt.
  std::optional<std::string> prepare();
  // Runs `sql` without results; the failure text or nullopt.
  std::optional<std::string> exec(const char* sql);
  // The record read inside a transaction; lock_ held.
  RecordRead readLocked(const std::string& name);
  // The index read inside a transaction; lock_ held.
  PartIndexRead readPartIndexLocked(const std::string& name);
  // Deletes one part and its summary; lock_ held.
  std::optional<std::string> deletePartLocked(const std::string& name, const std::string& key,
                                              const std::string& what);
  // What a parted write teaches about the parts (see known_), applied once it is committed.
  struct KnownUpdate {
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> held;
    std::vector<std::string> forgotten;
  };
  // The statements of writeParts inside its transaction; lock_ held. `ownHead`: the stored head
  // is this object's last write, so nobody else changed the record since.
  std::optional<std::string> writePartsLocked(const std::string& name, const PartedWrite& change,
                                              std::int64_t stamp, bool ownHead,
                                              KnownUpdate& update);
  // Writes one part (and its summary), combining it with another writer's newer version when
  // there is one; lock_ held.
  std::optional<std::string> writePartLocked(const std::string& name, const RecordParts& record,
                                             const RecordPart& part, std::int64_t stamp,
                                             KnownUpdate& update);
  // Rolls back the open transaction, if a failed statement left one.
  void rollback();

  std::mutex lock_;
  sqlite3* db_ = nullptr;
  // Prepared once; see prepare() for their text.
  sqlite3_stmt* selectWhole_ = nullptr;
  sqlite3_stmt* upsertWhole_ = nullptr;
  sqlite3_stmt* deleteWhole_ = nullptr;
  sqlite3_stmt* selectHead_ = nullptr;
  sqlite3_stmt* selectStamp_ = nullptr;
  sqlite3_stmt* upsertHead_ = nullptr;
  sqlite3_stmt* deleteHead_ = nullptr;
  sqlite3_stmt* selectPart_ = nullptr;
  sqlite3_stmt* selectPartStamp_ = nullptr;
  sqlite3_stmt* upsertPart_ = nullptr;
  sqlite3_stmt* deletePart_ = nullptr;
  sqlite3_stmt* deleteParts_ = nullptr;
  sqlite3_stmt* selectPartKeys_ = nullptr;
  sqlite3_stmt* selectSummaries_ = nullptr;
  sqlite3_stmt* upsertSummary_ = nullptr;
  sqlite3_stmt* storeSummary_ = nullptr;
  sqlite3_stmt* deleteSummary_ = nullptr;
  sqlite3_stmt* deleteSummaries_ = nullptr;
  // The stamp of this object's last committed parted write of each record, and the next one to
  // give (random per open, so that two processes never give the same).
  std::map<std::string, std::int64_t> stamps_;
  // Per record, the parts this object knows of (read or wrote), each with the stamp of the
  // stored version its caller holds: nullopt when that is not known (known from the index only,
  // or combined with another writer's version the caller does not hold). A stored part whose
  // stamp differs was written by someone else since.
  std::map<std::string, std::unordered_map<std::string, std::optional<std::int64_t>>> known_;
  std::uint64_t nextStamp_ = 0;
  std::filesystem::path path_;
};

}  // namespace kivotra::app
