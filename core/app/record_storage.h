#pragma once
// Where store records live: one text value per record name, surviving restarts.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One part of a record given in parts: `key` names it among the record's parts (unique within
// the record), `text` is its text and is never null. A part whose text pointer is the one written
// last time is unchanged; the pointer is held, so its address cannot be reused meanwhile.
struct RecordPart {
  std::string key;
  std::shared_ptr<const std::string> text;
};

// A record given in parts, so that a write can skip the parts that did not change: its text is
// `prefix`, the part texts in order joined by `separator`, then `suffix`. The record is still one
// text and the unit of meaning; the parts are only how it is written.
struct RecordParts {
  std::string prefix;
  std::string separator;
  std::string suffix;
  std::vector<RecordPart> parts;
};

// The whole text of a record given in parts.
std::string joinRecordParts(const RecordParts& record);

// A write of a record given in parts, relative to the write of it before.
struct PartedWrite {
  const RecordParts& record;  // the whole new record
  // Indexes into record.parts of the parts that are new or changed since the write before.
  std::vector<std::size_t> changed = {};
  // Keys of the parts the write before had and this record has not.
  std::vector<std::string> removed = {};
  // Nothing is known of the write before (the first write, or one after a failure): every part
  // is written and no stored part of the record is kept; `changed` lists every part.
  bool full = true;
};

// A key-value storage of record texts. Implementations are safe to call from several threads
// (the main thread reads at start, the storage writer thread writes).
class RecordStorage {
 public:
  virtual ~RecordStorage() = default;

  // The text stored under `name`, however it was written.
  virtual RecordRead read(const std::string& name) = 0;

  // Replaces the text under `name` whole, atomically: nullopt on success, else the failure
  // text, and then the previous text is still there.
  virtual std::optional<std::string> write(const std::string& name, std::string_view text) = 0;

  // Replaces the text under `name` by the text of `change.record`, atomically as write() does,
  // ideally writing only the changed parts. This fallback writes the joined text whole.
  virtual std::optional<std::string> writeParts(const std::string& name,
                                                const PartedWrite& change) {
    return write(name, joinRecordParts(change.record));
  }
};

}  // namespace kivotra::app
