#pragma once
// What the engines tell the views while they work: which round is streaming, a workflow run's
// progress, a node's trace. Every engine hands its events to one sink, which the front ends
// carry to the page (bridge/event_batcher.h) or print.
#include <functional>
#include <string>

#include "core/base/json.h"

namespace kivotra::base {

struct EngineEvent {
  std::string engine;  // "chat", "workflow", "coach"
  std::string run;     // the run or stream the event belongs to (a chat: the round's id)
  Json data;           // the engine's own payload
};

// Receives engine events in the order they happened. Main thread.
using EngineEventSink = std::function<void(const EngineEvent& event)>;

}  // namespace kivotra::base
