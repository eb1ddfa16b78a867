#pragma once
// The one way events reach a page, whatever carries them (the window's scripts, serve mode's
// WebSocket): store changes and engine events are serialised as they happen, and the events of
// one turn of the loop go out together after it, as one message — a JSON array when there are
// several. Every streaming answer's frame is committed in one turn, so eight streams cost the
// page one message per frame, not eight. A call's answer flushes first (see
// CallRegistry::setBeforeAnswer), so a page holds a change before it hears that the call which
// made it is done.
#include <cstddef>
#include <functional>
#include <string>

#include "core/base/event_loop.h"
#include "core/base/json.h"

namespace kivotra::bridge {

class EventBatcher {
 public:
  // Receives one message: an event's JSON text, or the JSON array of several in order.
  using Delivery = std::function<void(const std::string& text)>;
  // Whether anybody would receive a message now; events pushed while nobody would are dropped
  // unserialised.
  using Wanted = std::function<bool()>;

  // `loop` must outlive this object. Main thread.
  explicit EventBatcher(base::EventLoop& loop) : loop_(loop) {}
  // Drops what waits. Main thread.
  ~EventBatcher();
  EventBatcher(const EventBatcher&) = delete;
  EventBatcher& operator=(const EventBatcher&) = delete;

  // Where messages go from now on (empty: nowhere, and events are dropped). Main thread.
  void setDelivery(Delivery delivery, Wanted wanted = {});

  // Adds `event` to this turn's message. Main thread.
  void push(const Json& event);

  // Delivers what waits now. Main thread.
  void flush();

  // The number of events waiting.
  std::size_t waiting() const { return count_; }

 private:
  base::EventLoop& loop_;
  Delivery delivery_;
  Wanted wanted_;
  std::string pending_;  // "[" and the events joined by commas
  std::size_t count_ = 0;
  base::TimerId scheduled_ = 0;
};

}  // namespace kivotra::bridge
