#pragma once
// Where store records live: one text value per record name, surviving restarts.
#include <optional>
#include <string>
#include <string_view>

namespace kivotra::app {

// What reading a record found.
struct RecordRead {
  enum class Status {
    Found,    // `text` holds the record
    Missing,  // no record under that name
    Failed,   // the storage could not be read; `error` says why
  };
  Status status = Status::Missing;
  std::string text;
  std::string error;
};

// A key-value storage of record texts. Implementations are safe to call from several threads
// (the main thread reads at start, the storage writer thread writes).
class RecordStorage {
 public:
  virtual ~RecordStorage() = default;

  // The text stored under `name`.
  virtual RecordRead read(const std::string& name) = 0;

  // Replaces the text under `name` whole, atomically: nullopt on success, else the failure
  // text, and then the previous text is still there.
  virtual std::optional<std::string> write(const std::string& name, std::string_view text) = 0;
};

}  // namespace kivotra::app
