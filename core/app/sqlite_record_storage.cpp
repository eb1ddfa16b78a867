#include "core/app/sqlite_record_storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/base/iso_time.h"

namespace kivotra::app {
namespace {

// Bumped when the table layout changes; a newer file than this code is not touched.
constexpr int kSchemaVersion = 1;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS records ("
    " name TEXT PRIMARY KEY NOT NULL,"
    " value TEXT NOT NULL,"
    " updated_at INTEGER NOT NULL)";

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

// Resets and clears a statement when a call leaves, whatever the path.
struct StatementReset {
  sqlite3_stmt* statement;
  ~StatementReset() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

}  // namespace

SqliteRecordStorage::SqliteRecordStorage(sqlite3* db, std::filesystem::path path)
    : db_(db), path_(std::move(path)) {}

SqliteRecordStorage::~SqliteRecordStorage() {
  sqlite3_finalize(select_);
  sqlite3_finalize(upsert_);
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
  if (auto error = storage->exec(kCreateTable)) {
    result.error = *error;
    return result;
  }
  if (fileSchema < kSchemaVersion) {
    std::string pragma = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (auto error = storage->exec(pragma.c_str())) {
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

std::optional<std::string> SqliteRecordStorage::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return std::nullopt;
  std::string error = std::string(sql) + ": " + (message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return error;
}

std::optional<std::string> SqliteRecordStorage::prepare() {
  if (sqlite3_prepare_v3(db_, "SELECT value FROM records WHERE name = ?1", -1,
                         SQLITE_PREPARE_PERSISTENT, &select_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db_,
                         "INSERT INTO records (name, value, updated_at) VALUES (?1, ?2, ?3) "
                         "ON CONFLICT(name) DO UPDATE SET value = excluded.value, "
                         "updated_at = excluded.updated_at",
                         -1, SQLITE_PREPARE_PERSISTENT, &upsert_, nullptr) != SQLITE_OK) {
    return sqliteError(db_, "cannot prepare the record statements");
  }
  return std::nullopt;
}

RecordRead SqliteRecordStorage::read(const std::string& name) {
  std::lock_guard guard(lock_);
  StatementReset reset{select_};
  RecordRead result;
  sqlite3_bind_text(select_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  int rc = sqlite3_step(select_);
  if (rc == SQLITE_ROW) {
    const auto* text = static_cast<const char*>(sqlite3_column_blob(select_, 0));
    int bytes = sqlite3_column_bytes(select_, 0);
    result.status = RecordRead::Status::Found;
    result.text.assign(text != nullptr ? text : "", static_cast<std::size_t>(bytes));
  } else if (rc == SQLITE_DONE) {
    result.status = RecordRead::Status::Missing;
  } else {
    result.status = RecordRead::Status::Failed;
    result.error = sqliteError(db_, "cannot read the record \"" + name + "\"");
  }
  return result;
}

std::optional<std::string> SqliteRecordStorage::write(const std::string& name,
                                                      std::string_view text) {
  std::lock_guard guard(lock_);
  if (auto error = exec("BEGIN IMMEDIATE")) return error;
  std::optional<std::string> error;
  {
    StatementReset reset{upsert_};
    sqlite3_bind_text(upsert_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_text64(upsert_, 2, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int64(upsert_, 3, base::nowEpochMs());
    if (sqlite3_step(upsert_) != SQLITE_DONE)
      error = sqliteError(db_, "cannot write the record \"" + name + "\"");
  }
  if (!error) {
    error = exec("COMMIT");
    if (!error) return std::nullopt;
  }
  // A failed statement may already have rolled the transaction back; that is fine.
  if (sqlite3_get_autocommit(db_) == 0) exec("ROLLBACK");
  return error;
}

}  // namespace kivotra::app
