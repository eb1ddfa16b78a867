#pragma once
// Storage stand-ins for the store tests: an in-memory record storage that can be made to fail
// or to hold a write until the test lets it go, and a capture of console messages.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app/record_storage.h"
#include "core/base/console.h"

namespace kivotra::testdoubles {

class MemoryStorage final : public app::RecordStorage {
 public:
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
