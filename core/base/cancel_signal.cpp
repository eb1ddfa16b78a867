#include "core/base/cancel_signal.h"

#include <algorithm>
#include <utility>

namespace kivotra::base {

struct CancelSignal::State {
  bool cancelled = false;
  CancelListenerId nextId = 1;
  std::vector<std::pair<CancelListenerId, std::function<void()>>> listeners;
};

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

bool CancelSignal::cancelled() const {
  return state_->cancelled;
}

CancelListenerId CancelSignal::onCancel(std::function<void()> handler) const {
  if (state_->cancelled) {
    handler();
    return 0;
  }
  CancelListenerId id = state_->nextId++;
  state_->listeners.emplace_back(id, std::move(handler));
  return id;
}

void CancelSignal::removeListener(CancelListenerId id) const {
  std::erase_if(state_->listeners, [id](const auto& entry) { return entry.first == id; });
}

CancelSource::CancelSource() = default;

void CancelSource::cancel() {
  auto state = signal_.state_;
  if (state->cancelled) return;
  state->cancelled = true;
  // One at a time from the front, so a handler may still remove one that has not run yet;
  // handlers added meanwhile run at once in onCancel.
  while (!state->listeners.empty()) {
    auto handler = std::move(state->listeners.front().second);
    state->listeners.erase(state->listeners.begin());
    handler();
  }
}

}  // namespace kivotra::base
