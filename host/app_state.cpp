/*
 * Keeps cancellation marks in one mutex-guarded set: marking a key twice leaves a single mark, the
 * first take removes it, and a mark is found only under identical key text.
 */
#include "host/app_state.h"

namespace kivotra::host {

void AppState::markCancelled(const std::string& key) {
  std::lock_guard guard(lock_);
  marks_.insert(key);
}

bool AppState::takeMark(const std::string& key) {
  std::lock_guard guard(lock_);
  return marks_.erase(key) > 0;
}

bool AppState::isMarked(const std::string& key) const {
  std::lock_guard guard(lock_);
  return marks_.count(key) > 0;
}

std::string streamKey(const std::string& roundId, const std::string& llmId) {
  return roundId + "-" + llmId;
}

}  // namespace kivotra::host
