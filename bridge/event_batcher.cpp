#include "bridge/event_batcher.h"

#include <utility>

namespace kivotra::bridge {

EventBatcher::~EventBatcher() {
  loop_.cancel(scheduled_);
}

void EventBatcher::setDelivery(Delivery delivery, Wanted wanted) {
  delivery_ = std::move(delivery);
  wanted_ = std::move(wanted);
}

void EventBatcher::push(const Json& event) {
  if (!delivery_ || (wanted_ && !wanted_())) return;
  pending_ += count_ == 0 ? '[' : ',';
  // Texts from the network may hold broken UTF-8; the page gets U+FFFD instead of no event.
  pending_ += event.dump(-1, ' ', false, Json::error_handler_t::replace);
  ++count_;
  // A timer of no delay runs after the work of this turn, not inside it.
  if (scheduled_ == 0)
    scheduled_ = loop_.postDelayed(0, [this] {
      scheduled_ = 0;
      flush();
    });
}

void EventBatcher::flush() {
  loop_.cancel(std::exchange(scheduled_, 0));
  if (count_ == 0) return;
  // One event goes alone; several go as one array: each message is a task of its own in the page.
  std::string text = count_ == 1 ? pending_.substr(1) : std::move(pending_) + ']';
  pending_.clear();
  count_ = 0;
  if (delivery_) delivery_(text);
}

}  // namespace kivotra::bridge
