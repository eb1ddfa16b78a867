#pragma once
// Where store records live: one text value per record name, surviving restarts.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// the record), `text` is its text. A part whose text pointer is the one written last time is
// unchanged; the pointer is held, so its address cannot be reused meanwhile.
//
// A `stored` part is one the storage already holds as it is (read from it and not changed
// since): no write carries it, and its text may be null, for a part that is not in memory at
// all. Every other part has a text.
//
// `summary` is a short text stored beside the part (null: none) that a reader can have for every
// part of a record without reading the parts themselves (see readPartIndex).
struct RecordPart {
  std::string key;
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::string> summary = {};
  bool stored = false;
};

// What combining two versions of one part gives.
struct MergedPart {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::string> summary;
};

// Combines this writer's version of a part (`ours`) with the version another writer (another
// process on the same file) stored since this one last read or wrote it (`theirs`), so that
// neither loses what the other added; nullopt when they cannot be combined (ours is written).
using PartMerge = std::optional<MergedPart> (*)(std::string_view ours, std::string_view theirs);

// A record given in parts, so that a write can skip the parts that did not change: its text is
// `prefix`, the part texts in order joined by `separator`, then `suffix`. The record is still one
// text and the unit of meaning; the parts are only how it is written.
struct RecordParts {
  std::string prefix;
  std::string separator;
  std::string suffix;
  std::vector<RecordPart> parts;
  // How a part both writers changed is combined; null: the last writer's version is kept.
  PartMerge merge = nullptr;
};

// The whole text of a record given in parts. Throws std::invalid_argument when a part has no
// text (a stored part that is not in memory).
std::string joinRecordParts(const RecordParts& record);

// Whether every part of `record` has its text.
bool allPartsInMemory(const RecordParts& record);

// What reading the index of a record stored in parts found: the record without its parts, and
// each part's key and summary in order, without the parts' texts.
struct PartIndexRead {
  enum class Status {
    Parted,     // the record is stored in parts: `frame` and `parts` hold its index
    NotParted,  // the record is stored whole, or not at all: read() it
    Failed,     // the storage could not be read; `error` says why
  };
  struct Entry {
    std::string key;
    std::optional<std::string> summary;  // none: the part was stored without one
  };
  Status status = Status::NotParted;
  std::string frame;  // the record's prefix followed by its suffix
  std::vector<Entry> parts;
  std::string error;
};

// A write of a record given in parts, relative to the write of it before.
struct PartedWrite {
  const RecordParts& record;  // the whole new record
  // Indexes into record.parts of the parts that are new or changed since the write before.
  std::vector<std::size_t> changed = {};
  // Keys of the parts the write before had and this record has not.
  std::vector<std::string> removed = {};
  // Nothing is known of the write before (the first write, or one after a failure): every part
  // that is not `stored` is written, every part this writer knew of (read or wrote) that is not
  // among the record's parts is deleted, and `changed` lists every part that is not `stored`.
  // Parts another writer added are kept either way.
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
    if (!allPartsInMemory(change.record))
      return "cannot write the record \"" + name + "\": a part is not in memory";
    return write(name, joinRecordParts(change.record));
  }

  // The index of a record stored in parts. This fallback knows no parts: NotParted.
  virtual PartIndexRead readPartIndex(const std::string& name) {
    (void)name;
    return {};
  }

  // The text of one part of a record stored in parts; Missing when there is no such part. This
  // fallback knows no parts.
  virtual RecordRead readPart(const std::string& name, const std::string& key) {
    (void)name;
    (void)key;
    return {};
  }

  // Stores the summaries of parts stored without one (keys that name no part are skipped); the
  // parts and the rest of the record stay as they are. This fallback has nowhere to keep them.
  virtual std::optional<std::string> writePartSummaries(
      const std::string& name, const std::vector<std::pair<std::string, std::string>>& summaries) {
    (void)summaries;
    return "cannot store summaries of the record \"" + name + "\"";
  }
};

}  // namespace kivotra::app
