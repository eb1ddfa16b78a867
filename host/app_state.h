#pragma once
// The host's only shared state: the cancellation marks of running streams, by stream key
// "{roundId}-{llmId}". Each method takes the lock for exactly one set operation.
#include <mutex>
#include <string>
#include <unordered_set>

namespace kivotra::host {

class AppState {
 public:
  // Free-threaded.
  void markCancelled(const std::string& key);
  // Removes the mark; true when there was one. Free-threaded.
  bool takeMark(const std::string& key);
  // Free-threaded.
  bool isMarked(const std::string& key) const;

 private:
  mutable std::mutex lock_;
  std::unordered_set<std::string> marks_;
};

std::string streamKey(const std::string& roundId, const std::string& llmId);

}  // namespace kivotra::host
