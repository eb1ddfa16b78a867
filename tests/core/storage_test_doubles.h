#pragma once
// Storage stand-ins for the store tests: an in-memory record storage that can be made to fail
// or to hold a write until the test lets it go, and that tells what each write of a record in
// parts carried; and a capture of console messages.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/app/record_storage.h"
#include "core/base/console.h"

namespace kivotra::testdoubles {

class MemoryStorage final : public app::RecordStorage {
 public:
  // What one write of a record in parts carried.
  struct PartedLog {
    std::string name;
    bool full = false;
    std::vector<std::string> changed;  // keys of the parts written, in the record's order
    std::vector<std::string> removed;  // keys of the parts deleted

    bool operator==(const PartedLog&) const = default;
    friend void PrintTo(const PartedLog& log, std::ostream* os) {
      *os << log.name << (log.full ? " full" : "") << " changed [";
      for (const std::string& key : log.changed)
        *os << key << ' ';
      *os << "] removed [";
      for (const std::string& key : log.removed)
        *os << key << ' ';
      *os << ']';
    }
  };

  app::RecordRead read(const std::string& name) override {
    std::lock_guard guard(lock_);
    if (readError) return {app::RecordRead::Status::Failed, "", *readError};
    auto it = records_.find(name);
    if (it == records_.end()) return {};
    return {app::RecordRead::Status::Found, it->second, ""};
  }

  std::optional<std::string> write(const std::string& name, std::string_view text) override {
    std::unique_lock guard(lock_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return !held_; });
    writes_.emplace_back(name, std::string(text));
    if (writeError) return writeError;
    records_[name] = std::string(text);
    return std::nullopt;
  }

  // Stores the joined text, as a storage without parts would, and logs the write in writes()
  // and partedWrites().
  std::optional<std::string> writeParts(const std::string& name,
                                        const app::PartedWrite& change) override {
    PartedLog log{name, change.full, {}, change.removed};
    for (std::size_t index : change.changed)
      log.changed.push_back(change.record.parts.at(index).key);
    {
      std::lock_guard guard(lock_);
      partedWrites_.push_back(std::move(log));
    }
    return write(name, app::joinRecordParts(change.record));
  }

  // Puts a record as if an earlier run had written it.
  void put(const std::string& name, std::string text) {
    std::lock_guard guard(lock_);
    records_[name] = std::move(text);
  }

  std::optional<std::string> record(const std::string& name) {
    std::lock_guard guard(lock_);
    auto it = records_.find(name);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }

  // Every write attempt, in order: (name, text).
  std::vector<std::pair<std::string, std::string>> writes() {
    std::lock_guard guard(lock_);
    return writes_;
  }

  // Every write of a record in parts, in order (also in writes()).
  std::vector<PartedLog> partedWrites() {
    std::lock_guard guard(lock_);
    return partedWrites_;
  }

  // Makes writes wait inside write() until release().
  void hold() {
    std::lock_guard guard(lock_);
    held_ = true;
  }
  void release() {
    std::lock_guard guard(lock_);
    held_ = false;
    changed_.notify_all();
  }
  // Blocks until `count` writes have started.
  void waitForWritesStarted(int count) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return entered_ >= count; });
  }

  std::optional<std::string> writeError;  // set before use, not while a writer runs
  std::optional<std::string> readError;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::string> records_;
  std::vector<std::pair<std::string, std::string>> writes_;
  std::vector<PartedLog> partedWrites_;
  bool held_ = false;
  int entered_ = 0;
};

// Collects console messages while alive.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    previous_ = base::setConsoleSink([this](base::ConsoleLevel level, std::string_view message) {
      std::lock_guard guard(lock_);
      messages_.emplace_back(level, std::string(message));
    });
  }
  ~ConsoleCapture() { base::setConsoleSink(std::move(previous_)); }

  std::vector<std::pair<base::ConsoleLevel, std::string>> messages() {
    std::lock_guard guard(lock_);
    return messages_;
  }
  std::size_t count(base::ConsoleLevel level) {
    std::size_t n = 0;
    for (auto& [l, m] : messages())
      n += l == level;
    return n;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<base::ConsoleLevel, std::string>> messages_;
  base::ConsoleSink previous_;
};

}  // namespace kivotra::testdoubles
