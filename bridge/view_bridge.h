#pragma once
// ViewBridge: the program's core as a page sees it — every view call in one registry, the
// store snapshot and the store events, and the engine events, all leaving through one
// EventBatcher to whichever transport carries them (the window or serve mode).
//
// Events:
//   {"type": "store", …}                       store_publisher.h
//   {"type": "engine", "engine": name, "run": tag, "data": payload}
//                                              an engine's event (core/base/engine_event.h)
#include <functional>

#include "bridge/call_registry.h"
#include "bridge/event_batcher.h"
#include "bridge/store_publisher.h"
#include "core/base/engine_event.h"
#include "core/runtime/app_core.h"

namespace kivotra::bridge {

// The event as the page receives it. Free-threaded.
Json engineEventJson(const base::EngineEvent& event);

class ViewBridge {
 public:
  // Registers the calls of every store, `stores.snapshot`, and the chat calls when `core` has
  // a chat engine. `core` must outlive this object. Main thread.
  explicit ViewBridge(runtime::AppCore& core);
  // Stops listening to the core. Main thread.
  ~ViewBridge();
  ViewBridge(const ViewBridge&) = delete;
  ViewBridge& operator=(const ViewBridge&) = delete;

  // Where the events go from now on; see EventBatcher::setDelivery. Main thread.
  void setEventDelivery(EventBatcher::Delivery delivery, EventBatcher::Wanted wanted = {}) {
    events_.setDelivery(std::move(delivery), std::move(wanted));
  }

  CallRegistry& calls() { return calls_; }
  StorePublisher& publisher() { return publisher_; }
  EventBatcher& events() { return events_; }

 private:
  runtime::AppCore& core_;
  CallRegistry calls_;
  StorePublisher publisher_;
  EventBatcher events_;
};

}  // namespace kivotra::bridge
