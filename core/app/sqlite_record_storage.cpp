#include "core/app/sqlite_record_storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/iso_time.h"

namespace kivotra::app {
namespace {

// Bumped when the table layout changes; a newer file than this code is not touched. 1: records
// whole; 2: records in parts beside them; 3: a summary beside each part.
constexpr int kSchemaVersion = 3;

// The layout of version 3; an older file has the first tables and gets the others.
constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS records ("
    " name TEXT PRIMARY KEY NOT NULL,"
    " value TEXT NOT NULL,"
    " updated_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS parted_records ("
    " name TEXT PRIMARY KEY NOT NULL,"
    " prefix TEXT NOT NULL,"
    " separator TEXT NOT NULL,"
    " suffix TEXT NOT NULL,"
    " part_keys BLOB NOT NULL,"
    " stamp INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS record_parts ("
    " name TEXT NOT NULL,"
    " part_key TEXT NOT NULL,"
    " value TEXT NOT NULL,"
    " stamp INTEGER NOT NULL,"
    " PRIMARY KEY (name, part_key))",
    // A table of their own, not a column of record_parts: a row's columns after a long value are
    // reached only by walking the value's overflow pages, and the index of a record is read at
    // every start.
    "CREATE TABLE IF NOT EXISTS part_summaries ("
    " name TEXT NOT NULL,"
    " part_key TEXT NOT NULL,"
    " summary TEXT NOT NULL,"
    " PRIMARY KEY (name, part_key))",
};

std::string sqliteError(sqlite3* db, const std::string& what) {
  return what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

std::string systemError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Makes `dir` (and its parents) exist and be private to the user: API keys live in it.
std::optional<std::string> ensurePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create the data folder " + dir.string() + ": " + ec.message();
  if (!std::filesystem::is_directory(dir, ec))
    return "the data folder " + dir.string() + " is not a folder";
  if (::chmod(dir.c_str(), 0700) != 0) return systemError("cannot protect " + dir.string(), errno);
  return std::nullopt;
}

// Creates the database file with mode 0600 before SQLite opens it (SQLite would use 0644 less
// the umask), and narrows an existing file's mode. The -wal and -shm files SQLite creates take
// the mode of the database file.
std::optional<std::string> ensurePrivateFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("cannot open " + file.string(), errno);
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return systemError("cannot protect " + file.string(), err);
  return std::nullopt;
}

// Whether the file is shorter than its header says (it was cut, by a copy that stopped or a
// disk that filled up outside SQLite): SQLite would read the missing pages as damage only when
// a query reaches them, and writes meanwhile would build on a broken tree. The header's page
// count is trusted only when it is current (its "valid for" counter equals the change counter).
// Only without a write-ahead log to replay: a checkpoint that was cut off may have written the
// new header before the pages that follow it, and the log still holds them.
std::optional<std::string> truncation(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path wal(file.string() + "-wal");
  if (std::filesystem::exists(wal, ec) && std::filesystem::file_size(wal, ec) > 0)
    return std::nullopt;
  unsigned char header[100];
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  ssize_t got = ::fstat(fd, &info) == 0 ? ::read(fd, header, sizeof header) : -1;
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0)
    return std::nullopt;  // empty, or not SQLite's: opening says so
  auto be32 = [&](int at) {
    return (std::uint32_t(header[at]) << 24) | (std::uint32_t(header[at + 1]) << 16) |
           (std::uint32_t(header[at + 2]) << 8) | std::uint32_t(header[at + 3]);
  };
  std::uint32_t pageSize = (std::uint32_t(header[16]) << 8) | header[17];
  if (pageSize == 1) pageSize = 65536;
  std::uint32_t pages = be32(28);
  if (pages == 0 || be32(92) != be32(24)) return std::nullopt;
  auto expected = static_cast<std::uint64_t>(pages) * pageSize;
  if (static_cast<std::uint64_t>(info.st_size) >= expected) return std::nullopt;
  return "the file is " + std::to_string(info.st_size) + " bytes long, its header says " +
         std::to_string(expected) + ": it was cut short";
}

// Resets and clears a statement when a call leaves, whatever the path.
struct StatementReset {
  sqlite3_stmt* statement;
  ~StatementReset() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  // A null pointer would bind NULL, not the empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  sqlite3_bind_text64(statement, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// The text of column `index` of the current row.
std::string_view columnText(sqlite3_stmt* statement, int index) {
  const auto* text = static_cast<const char*>(sqlite3_column_blob(statement, index));
  auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(statement, index));
  return text != nullptr ? std::string_view(text, bytes) : std::string_view();
}

// The keys of a record's parts in order, as stored in its head: each key as its byte length in
// decimal, ':', and its bytes. Keys may hold any byte.
std::string encodeKeys(const std::vector<std::string_view>& keys) {
  std::string out;
  for (std::string_view key : keys) {
    out += std::to_string(key.size());
    out += ':';
    out += key;
  }
  return out;
}

std::optional<std::vector<std::string_view>> decodeKeys(std::string_view encoded) {
  std::vector<std::string_view> keys;
  while (!encoded.empty()) {
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(encoded.data(), encoded.data() + encoded.size(), length);
    if (ec != std::errc() || end == encoded.data() + encoded.size() || *end != ':')
      return std::nullopt;
    std::size_t start = static_cast<std::size_t>(end - encoded.data()) + 1;
    if (length > encoded.size() - start) return std::nullopt;
    keys.push_back(encoded.substr(start, length));
    encoded.remove_prefix(start + length);
  }
  return keys;
}

}  // namespace

SqliteRecordStorage::SqliteRecordStorage(sqlite3* db, std::filesystem::path path)
    : db_(db), path_(std::move(path)) {
  sqlite3_randomness(sizeof nextStamp_, &nextStamp_);
}

SqliteRecordStorage::~SqliteRecordStorage() {
  for (sqlite3_stmt* statement :
       {selectWhole_, upsertWhole_, deleteWhole_, selectHead_, selectStamp_, upsertHead_,
        deleteHead_, selectPart_, selectPartStamp_, upsertPart_, deletePart_, deleteParts_,
        selectPartKeys_, selectSummaries_, upsertSummary_, storeSummary_, deleteSummary_,
        deleteSummaries_})
    sqlite3_finalize(statement);
  sqlite3_close_v2(db_);
}

SqliteRecordStorage::Opened SqliteRecordStorage::open(const std::filesystem::path& dataDir,
                                                      Options options) {
  Opened result;
  if (auto error = ensurePrivateDir(dataDir)) {
    result.error = *error;
    return result;
  }
  std::filesystem::path file = dataDir / kDatabaseFileName;
  if (auto error = ensurePrivateFile(file)) {
    result.error = *error;
    return result;
  }
  if (std::optional<std::string> cut = truncation(file)) {
    result.damaged = true;
    result.error = "cannot read " + file.string() + ": " + *cut;
    return result;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<SqliteRecordStorage> storage(new SqliteRecordStorage(db, file));
  if (rc != SQLITE_OK) {
    result.error = sqliteError(db, "cannot open " + file.string());
    return result;
  }
  sqlite3_extended_result_codes(db, 1);
  // Another instance of the program may hold the write lock for a moment.
  sqlite3_busy_timeout(db, 5000);

  // The first statement reads the file: a file that is no database fails here.
  sqlite3_stmt* statement = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
  int fileSchema = 0;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) fileSchema = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_ROW) {
    int code = sqlite3_extended_errcode(db) & 0xff;
    result.damaged = code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
    result.error = sqliteError(db, "cannot read " + file.string());
    return result;
  }
  if (fileSchema > kSchemaVersion) {
    result.error = file.string() + " was written by a newer version of the program";
    return result;
  }

  // WAL: readers never wait for the writer, and a write is appended and committed whole.
  // FULL: a commit is on disk when it returns, so a crash loses at most what was not handed to
  // the writer yet.
  rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &statement, nullptr);
  std::string mode;
  if (rc == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
    mode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  if (mode != "wal") {
    result.error = sqliteError(db, "cannot use the write-ahead log in " + file.string());
    return result;
  }
  for (const char* pragma : {"PRAGMA synchronous=FULL",
                             // Large records would otherwise leave a WAL file as large as the
                             // largest burst of writes behind.
                             "PRAGMA journal_size_limit=67108864"}) {
    if (auto error = storage->exec(pragma)) {
      result.error = *error;
      return result;
    }
  }
  if (options.maxPageCount) {
    std::string pragma = "PRAGMA max_page_count=" + std::to_string(*options.maxPageCount);
    if (auto error = storage->exec(pragma.c_str())) {
      result.error = *error;
      return result;
    }
  }
  if (fileSchema < kSchemaVersion) {
    // A new file, or an older one: its rows stay as they are (a record stored whole is read as
    // before), the tables of parted records are added or given their summaries. All of it or
    // nothing.
    std::optional<std::string> error = storage->exec("BEGIN IMMEDIATE");
    for (const char* create : kCreateTables)
      if (!error) error = storage->exec(create);
    std::string pragma = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (!error) error = storage->exec(pragma.c_str());
    if (!error) error = storage->exec("COMMIT");
    if (error) {
      storage->rollback();
      result.error = *error;
      return result;
    }
  }
  if (auto error = storage->prepare()) {
    result.error = *error;
    return result;
  }
  result.storage = std::move(storage);
  return result;
}

std::optional<std::string> SqliteRecordStorage::checkIntegrity() {
  std::lock_guard guard(lock_);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &statement, nullptr) != SQLITE_OK)
    return sqliteError(db_, "cannot check " + path_.string());
  std::optional<std::string> problem;
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    std::string verdict = std::string(columnText(statement, 0));
    if (verdict != "ok") problem = verdict;
  } else {
    problem = sqliteError(db_, "cannot check " + path_.string());
  }
  sqlite3_finalize(statement);
  return problem;
}

std::optional<std::string> SqliteRecordStorage::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return std::nullopt;
  std::string error = std::string(sql) + ": " + (message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return error;
}

std::optional<std::string> SqliteRecordStorage::prepare() {
  const std::pair<sqlite3_stmt**, const char*> statements[] = {
      {&selectWhole_, "SELECT value FROM records WHERE name = ?1"},
      {&upsertWhole_,
       "INSERT INTO records (name, value, updated_at) VALUES (?1, ?2, ?3) "
       "ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"},
      {&deleteWhole_, "DELETE FROM records WHERE name = ?1"},
      {&selectHead_,
       "SELECT prefix, separator, suffix, part_keys FROM parted_records WHERE name = ?1"},
      {&selectStamp_, "SELECT stamp FROM parted_records WHERE name = ?1"},
      {&upsertHead_,
       "INSERT INTO parted_records (name, prefix, separator, suffix, part_keys, stamp, "
       "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
       "ON CONFLICT(name) DO UPDATE SET prefix = excluded.prefix, "
       "separator = excluded.separator, suffix = excluded.suffix, "
       "part_keys = excluded.part_keys, stamp = excluded.stamp, updated_at = excluded.updated_at"},
      {&deleteHead_, "DELETE FROM parted_records WHERE name = ?1"},
      {&selectPart_, "SELECT value, stamp FROM record_parts WHERE name = ?1 AND part_key = ?2"},
      {&selectPartStamp_, "SELECT stamp FROM record_parts WHERE name = ?1 AND part_key = ?2"},
      {&upsertPart_,
       "INSERT INTO record_parts (name, part_key, value, stamp) VALUES (?1, ?2, ?3, ?4) "
       "ON CONFLICT(name, part_key) DO UPDATE SET value = excluded.value, stamp = excluded.stamp"},
      {&deletePart_, "DELETE FROM record_parts WHERE name = ?1 AND part_key = ?2"},
      {&deleteParts_, "DELETE FROM record_parts WHERE name = ?1"},
      {&selectPartKeys_, "SELECT part_key FROM record_parts WHERE name = ?1"},
      {&selectSummaries_, "SELECT part_key, summary FROM part_summaries WHERE name = ?1"},
      {&upsertSummary_,
       "INSERT OR REPLACE INTO part_summaries (name, part_key, summary) VALUES (?1, ?2, ?3)"},
      // Only for a part that is there.
      {&storeSummary_,
       "INSERT OR REPLACE INTO part_summaries (name, part_key, summary) "
       "SELECT name, part_key, ?3 FROM record_parts WHERE name = ?1 AND part_key = ?2"},
      {&deleteSummary_, "DELETE FROM part_summaries WHERE name = ?1 AND part_key = ?2"},
      {&deleteSummaries_, "DELETE FROM part_summaries WHERE name = ?1"},
  };
  for (const auto& [statement, sql] : statements) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) !=
        SQLITE_OK)
      return sqliteError(db_, "cannot prepare the record statements");
  }
  return std::nullopt;
}

void SqliteRecordStorage::rollback() {
  // A failed statement may already have rolled the transaction back; that is fine.
  if (sqlite3_get_autocommit(db_) == 0) exec("ROLLBACK");
}

RecordRead SqliteRecordStorage::read(const std::string& name) {
  std::lock_guard guard(lock_);
  // The head and the parts of a record are read in one transaction, so they are of one write.
  if (auto error = exec("BEGIN")) return {RecordRead::Status::Failed, "", *error};
  RecordRead result = readLocked(name);
  if (auto error = exec("COMMIT"); error && result.status != RecordRead::Status::Failed)
    result = {RecordRead::Status::Failed, "", *error};
  rollback();
  return result;
}

RecordRead SqliteRecordStorage::readLocked(const std::string& name) {
  auto failed = [&](const std::string& what) {
    return RecordRead{RecordRead::Status::Failed, "",
                      sqliteError(db_, "cannot read the record \"" + name + "\"" + what)};
  };
  RecordRead result;
  {
    StatementReset reset{selectHead_};
    bindText(selectHead_, 1, name);
    int rc = sqlite3_step(selectHead_);
    if (rc == SQLITE_ROW) {
      std::string_view separator = columnText(selectHead_, 1);
      std::optional<std::vector<std::string_view>> keys = decodeKeys(columnText(selectHead_, 3));
      if (!keys) return {RecordRead::Status::Failed, "", "the record \"" + name + "\" is damaged"};
      result.status = RecordRead::Status::Found;
      result.text = columnText(selectHead_, 0);
      for (std::size_t i = 0; i < keys->size(); ++i) {
        if (i > 0) result.text += separator;
        StatementReset resetPart{selectPart_};
        bindText(selectPart_, 1, name);
        bindText(selectPart_, 2, (*keys)[i]);
        rc = sqlite3_step(selectPart_);
        if (rc == SQLITE_DONE) {
          return {RecordRead::Status::Failed, "",
                  "the record \"" + name + "\" is damaged: a part is missing"};
        }
        if (rc != SQLITE_ROW) return failed("");
        result.text += columnText(selectPart_, 0);
        known_[name][std::string((*keys)[i])] = sqlite3_column_int64(selectPart_, 1);
      }
      result.text += columnText(selectHead_, 2);
      return result;
    }
    if (rc != SQLITE_DONE) return failed("");
  }
  StatementReset reset{selectWhole_};
  bindText(selectWhole_, 1, name);
  int rc = sqlite3_step(selectWhole_);
  if (rc == SQLITE_ROW) {
    result.status = RecordRead::Status::Found;
    result.text = columnText(selectWhole_, 0);
  } else if (rc == SQLITE_DONE) {
    result.status = RecordRead::Status::Missing;
  } else {
    return failed("");
  }
  return result;
}

PartIndexRead SqliteRecordStorage::readPartIndex(const std::string& name) {
  std::lock_guard guard(lock_);
  auto failed = [&](std::string error) {
    PartIndexRead result;
    result.status = PartIndexRead::Status::Failed;
    result.error = std::move(error);
    return result;
  };
  if (auto error = exec("BEGIN")) return failed(*error);
  PartIndexRead result = readPartIndexLocked(name);
  if (auto error = exec("COMMIT"); error && result.status != PartIndexRead::Status::Failed)
    result = failed(*error);
  rollback();
  return result;
}

PartIndexRead SqliteRecordStorage::readPartIndexLocked(const std::string& name) {
  PartIndexRead result;
  auto failed = [&](std::string error) {
    result.status = PartIndexRead::Status::Failed;
    result.error = std::move(error);
    result.parts.clear();
    return result;
  };
  std::vector<std::string> keys;
  {
    StatementReset reset{selectHead_};
    bindText(selectHead_, 1, name);
    int rc = sqlite3_step(selectHead_);
    if (rc == SQLITE_DONE) return result;  // NotParted
    if (rc != SQLITE_ROW)
      return failed(sqliteError(db_, "cannot read the record \"" + name + "\""));
    std::optional<std::vector<std::string_view>> decoded = decodeKeys(columnText(selectHead_, 3));
    if (!decoded) return failed("the record \"" + name + "\" is damaged");
    result.frame = columnText(selectHead_, 0);
    result.frame += columnText(selectHead_, 2);
    keys.assign(decoded->begin(), decoded->end());
  }
  // The parts' keys (read from the start of each row, not from its text) and the summaries.
  std::unordered_set<std::string> stored;
  std::unordered_map<std::string, std::string> summaries;
  stored.reserve(keys.size());
  summaries.reserve(keys.size());
  {
    StatementReset reset{selectPartKeys_};
    bindText(selectPartKeys_, 1, name);
    int rc;
    while ((rc = sqlite3_step(selectPartKeys_)) == SQLITE_ROW)
      stored.emplace(columnText(selectPartKeys_, 0));
    if (rc != SQLITE_DONE)
      return failed(sqliteError(db_, "cannot read the record \"" + name + "\""));
  }
  {
    StatementReset reset{selectSummaries_};
    bindText(selectSummaries_, 1, name);
    int rc;
    while ((rc = sqlite3_step(selectSummaries_)) == SQLITE_ROW)
      summaries.emplace(columnText(selectSummaries_, 0), columnText(selectSummaries_, 1));
    if (rc != SQLITE_DONE)
      return failed(sqliteError(db_, "cannot read the record \"" + name + "\""));
  }
  result.parts.reserve(keys.size());
  auto& known = known_[name];
  for (std::string& key : keys) {
    if (!stored.contains(key))
      return failed("the record \"" + name + "\" is damaged: a part is missing");
    known.try_emplace(key, std::nullopt);
    std::optional<std::string> summary;
    if (auto found = summaries.find(key); found != summaries.end())
      summary = std::move(found->second);
    result.parts.push_back({std::move(key), std::move(summary)});
  }
  result.status = PartIndexRead::Status::Parted;
  return result;
}

RecordRead SqliteRecordStorage::readPart(const std::string& name, const std::string& key) {
  std::lock_guard guard(lock_);
  StatementReset reset{selectPart_};
  bindText(selectPart_, 1, name);
  bindText(selectPart_, 2, key);
  int rc = sqlite3_step(selectPart_);
  if (rc == SQLITE_ROW) {
    known_[name][key] = sqlite3_column_int64(selectPart_, 1);
    return {RecordRead::Status::Found, std::string(columnText(selectPart_, 0)), ""};
  }
  if (rc == SQLITE_DONE) return {};
  return {RecordRead::Status::Failed, "",
          sqliteError(db_, "cannot read a part of the record \"" + name + "\"")};
}

namespace {

// Runs a statement that returns no rows with the given texts bound to ?1, ?2, …; the failure
// text or nullopt.
std::optional<std::string> run(sqlite3* db, sqlite3_stmt* statement,
                               std::initializer_list<std::string_view> texts,
                               const std::string& what) {
  StatementReset reset{statement};
  int index = 1;
  for (std::string_view text : texts)
    bindText(statement, index++, text);
  if (sqlite3_step(statement) != SQLITE_DONE) return sqliteError(db, what);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SqliteRecordStorage::writePartSummaries(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& summaries) {
  std::lock_guard guard(lock_);
  // Only the summary column changes: the stamp stays, so the record is still this object's
  // (or another process's) last write.
  if (auto error = exec("BEGIN IMMEDIATE")) return error;
  std::string what = "cannot store summaries of the record \"" + name + "\"";
  std::optional<std::string> error;
  for (const auto& [key, summary] : summaries) {
    error = run(db_, storeSummary_, {name, key, summary}, what);
    if (error) break;
  }
  if (!error) error = exec("COMMIT");
  if (!error) return std::nullopt;
  rollback();
  return error;
}

std::optional<std::string> SqliteRecordStorage::write(const std::string& name,
                                                      std::string_view text) {
  std::lock_guard guard(lock_);
  stamps_.erase(name);
  known_.erase(name);
  if (auto error = exec("BEGIN IMMEDIATE")) return error;
  std::string what = "cannot write the record \"" + name + "\"";
  std::optional<std::string> error;
  {
    StatementReset reset{upsertWhole_};
    bindText(upsertWhole_, 1, name);
    bindText(upsertWhole_, 2, text);
    sqlite3_bind_int64(upsertWhole_, 3, base::nowEpochMs());
    if (sqlite3_step(upsertWhole_) != SQLITE_DONE) error = sqliteError(db_, what);
  }
  // A record stored whole has no parts any more.
  if (!error) error = run(db_, deleteHead_, {name}, what);
  if (!error) error = run(db_, deleteParts_, {name}, what);
  if (!error) error = run(db_, deleteSummaries_, {name}, what);
  if (!error) error = exec("COMMIT");
  if (!error) return std::nullopt;
  rollback();
  return error;
}

std::optional<std::string> SqliteRecordStorage::writeParts(const std::string& name,
                                                           const PartedWrite& change) {
  std::lock_guard guard(lock_);
  // Whatever happens below, only a commit makes the stamp known again.
  auto last = stamps_.find(name);
  std::optional<std::int64_t> lastStamp;
  if (last != stamps_.end()) {
    lastStamp = last->second;
    stamps_.erase(last);
  }
  auto stamp = static_cast<std::int64_t>(++nextStamp_);

  if (auto error = exec("BEGIN IMMEDIATE")) return error;
  std::optional<std::int64_t> headStamp;
  {
    StatementReset reset{selectStamp_};
    bindText(selectStamp_, 1, name);
    int rc = sqlite3_step(selectStamp_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      std::string error = sqliteError(db_, "cannot write the record \"" + name + "\"");
      rollback();
      return error;
    }
    if (rc == SQLITE_ROW) headStamp = sqlite3_column_int64(selectStamp_, 0);
  }
  PartedWrite write = change;
  // The difference is from this object's last write: it applies only while that write is
  // stored (or was built on by another writer, whose own changes are kept below). After a failed
  // write, or when the record is not stored in parts, every part in memory is written.
  if (!lastStamp || !headStamp) write.full = true;
  if (write.full) {
    write.changed.clear();
    std::unordered_set<std::string_view> keys;
    for (std::size_t i = 0; i < write.record.parts.size(); ++i) {
      keys.insert(write.record.parts[i].key);
      if (!write.record.parts[i].stored) write.changed.push_back(i);
    }
    // Only parts this object knew of can have been removed here; others are another writer's.
    write.removed.clear();
    for (const auto& [key, held] : known_[name])
      if (!keys.contains(key)) write.removed.push_back(key);
  }
  KnownUpdate update;
  std::optional<std::string> error =
      writePartsLocked(name, write, stamp, lastStamp && headStamp == lastStamp, update);
  if (!error) error = exec("COMMIT");
  if (!error) {
    stamps_[name] = stamp;
    auto& known = known_[name];
    for (const std::string& key : update.forgotten)
      known.erase(key);
    for (auto& [key, held] : update.held)
      known[key] = held;
    return std::nullopt;
  }
  rollback();
  return error;
}

std::optional<std::string> SqliteRecordStorage::deletePartLocked(const std::string& name,
                                                                 const std::string& key,
                                                                 const std::string& what) {
  if (auto error = run(db_, deletePart_, {name, key}, what)) return error;
  return run(db_, deleteSummary_, {name, key}, what);
}

std::optional<std::string> SqliteRecordStorage::writePartLocked(const std::string& name,
                                                                const RecordParts& record,
                                                                const RecordPart& part,
                                                                std::int64_t stamp,
                                                                KnownUpdate& update) {
  std::string what = "cannot write the record \"" + name + "\"";
  std::optional<std::int64_t> held;
  if (auto& known = known_[name]; known.contains(part.key)) held = known.at(part.key);
  std::optional<std::int64_t> storedStamp;
  {
    StatementReset reset{selectPartStamp_};
    bindText(selectPartStamp_, 1, name);
    bindText(selectPartStamp_, 2, part.key);
    int rc = sqlite3_step(selectPartStamp_);
    if (rc == SQLITE_ROW)
      storedStamp = sqlite3_column_int64(selectPartStamp_, 0);
    else if (rc != SQLITE_DONE)
      return sqliteError(db_, what);
  }
  std::shared_ptr<const std::string> text = part.text;
  std::shared_ptr<const std::string> summary = part.summary;
  std::optional<std::int64_t> nowHeld = stamp;
  // Stored by someone else since the caller read or wrote it: written over, the other writer's
  // change would be lost.
  if (storedStamp && storedStamp != held && record.merge) {
    std::string theirs;
    {
      StatementReset reset{selectPart_};
      bindText(selectPart_, 1, name);
      bindText(selectPart_, 2, part.key);
      if (sqlite3_step(selectPart_) != SQLITE_ROW) return sqliteError(db_, what);
      theirs = columnText(selectPart_, 0);
    }
    if (std::optional<MergedPart> merged = record.merge(*part.text, theirs);
        merged && merged->text) {
      text = std::move(merged->text);
      summary = std::move(merged->summary);
      // The caller holds its own version only: its next write of the part is combined again.
      if (*text != *part.text) nowHeld = std::nullopt;
    }
  }
  {
    StatementReset reset{upsertPart_};
    bindText(upsertPart_, 1, name);
    bindText(upsertPart_, 2, part.key);
    bindText(upsertPart_, 3, *text);
    sqlite3_bind_int64(upsertPart_, 4, stamp);
    if (sqlite3_step(upsertPart_) != SQLITE_DONE) return sqliteError(db_, what);
  }
  // A summary that is not given any more must not outlive the text it summed up.
  std::optional<std::string> error =
      summary ? run(db_, upsertSummary_, {name, part.key, *summary}, what)
              : run(db_, deleteSummary_, {name, part.key}, what);
  if (error) return error;
  update.held.emplace_back(part.key, nowHeld);
  return std::nullopt;
}

std::optional<std::string> SqliteRecordStorage::writePartsLocked(const std::string& name,
                                                                 const PartedWrite& change,
                                                                 std::int64_t stamp, bool ownHead,
                                                                 KnownUpdate& update) {
  std::string what = "cannot write the record \"" + name + "\"";
  const RecordParts& record = change.record;
  // The stored head's order holds the parts other writers added (also when this object wrote it
  // last: it kept them). Unless the head is this object's own last write, another writer may
  // have added or deleted parts too: which parts are stored is read as well.
  bool readStored = !ownHead || change.full;
  std::unordered_set<std::string> stored;
  std::vector<std::string> storedOrder;
  if (readStored) {
    StatementReset reset{selectPartKeys_};
    bindText(selectPartKeys_, 1, name);
    int rc;
    while ((rc = sqlite3_step(selectPartKeys_)) == SQLITE_ROW)
      stored.emplace(columnText(selectPartKeys_, 0));
    if (rc != SQLITE_DONE) return sqliteError(db_, what);
  }
  {
    StatementReset reset{selectHead_};
    bindText(selectHead_, 1, name);
    int rc = sqlite3_step(selectHead_);
    if (rc == SQLITE_ROW) {
      if (auto keys = decodeKeys(columnText(selectHead_, 3)))
        storedOrder.assign(keys->begin(), keys->end());
    } else if (rc != SQLITE_DONE) {
      return sqliteError(db_, what);
    }
  }

  std::unordered_set<std::string_view> deleted;
  for (const std::string& key : change.removed) {
    if (auto error = deletePartLocked(name, key, what)) return error;
    deleted.insert(key);
    update.forgotten.push_back(key);
  }

  std::vector<bool> writes(record.parts.size(), false);
  for (std::size_t index : change.changed)
    writes.at(index) = true;
  // The keys the head lists, in this writer's order.
  std::vector<std::string_view> headKeys;
  headKeys.reserve(record.parts.size());
  for (std::size_t i = 0; i < record.parts.size(); ++i) {
    const RecordPart& part = record.parts[i];
    if (readStored && !stored.contains(part.key)) {
      // Deleted by another writer since it was read: a part not in memory is left out, so the
      // record stays readable; one in memory is written again.
      if (part.stored) continue;
      writes[i] = true;
    }
    headKeys.push_back(part.key);
  }
  for (std::size_t i = 0; i < record.parts.size(); ++i)
    if (writes[i])
      if (auto error = writePartLocked(name, record, record.parts[i], stamp, update)) return error;

  // Parts another writer added stay, each after the part it followed in that writer's order.
  if (!storedOrder.empty()) {
    std::unordered_set<std::string_view> listed(headKeys.begin(), headKeys.end());
    std::vector<std::string_view> first;
    std::unordered_map<std::string_view, std::vector<std::string_view>> after;
    std::optional<std::string_view> anchor;
    bool added = false;
    for (const std::string& key : storedOrder) {
      if (listed.contains(key)) {
        anchor = key;
      } else if (!deleted.contains(key) && (!readStored || stored.contains(key))) {
        (anchor ? after[*anchor] : first).push_back(key);
        added = true;
      }
    }
    if (added) {
      std::vector<std::string_view> merged = std::move(first);
      for (std::string_view key : headKeys) {
        merged.push_back(key);
        if (auto found = after.find(key); found != after.end())
          merged.insert(merged.end(), found->second.begin(), found->second.end());
      }
      headKeys = std::move(merged);
    }
  }
  if (readStored) {
    // Rows that no head lists cannot be reached: dropped, as a full write always did.
    std::unordered_set<std::string_view> listed(headKeys.begin(), headKeys.end());
    for (const std::string& key : stored)
      if (!listed.contains(key) && !deleted.contains(key))
        if (auto error = deletePartLocked(name, key, what)) return error;
  }

  // A record stored in parts has no whole row any more.
  if (auto error = run(db_, deleteWhole_, {name}, what)) return error;
  std::string keys = encodeKeys(headKeys);
  StatementReset reset{upsertHead_};
  bindText(upsertHead_, 1, name);
  bindText(upsertHead_, 2, record.prefix);
  bindText(upsertHead_, 3, record.separator);
  bindText(upsertHead_, 4, record.suffix);
  sqlite3_bind_blob64(upsertHead_, 5, keys.data(), keys.size(), SQLITE_STATIC);
  sqlite3_bind_int64(upsertHead_, 6, stamp);
  sqlite3_bind_int64(upsertHead_, 7, base::nowEpochMs());
  if (sqlite3_step(upsertHead_) != SQLITE_DONE) return sqliteError(db_, what);
  return std::nullopt;
}

}  // namespace kivotra::app
