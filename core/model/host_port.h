#pragma once
// The one road from core to the native host: host commands by name with JSON arguments, and host
// events by name. Core defines it so that it never depends on the host's headers; the host
// implements it over its command registry, tests with a fake.
#include <functional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace kivotra::model {

// The answer of one host command: a JSON value, or the failure text the command gave.
struct HostOutcome {
  bool ok = true;
  Json value;
  std::string error;

  static HostOutcome success(Json value = nullptr) { return {true, std::move(value), {}}; }
  static HostOutcome failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

// Receives the answer of one command call exactly once, on the main thread. It may run before
// `invoke` returns (commands that run on the event loop answer at once).
using HostReply = std::function<void(HostOutcome)>;
// Receives the payload of one host event, on the main thread.
using HostEventHandler = std::function<void(const Json& payload)>;
using HostListenerId = unsigned long;

class HostPort {
 public:
  virtual ~HostPort() = default;

  // Calls host command `command` with the argument object `args`. Main thread.
  virtual void invoke(std::string_view command, const Json& args, HostReply reply) = 0;
  // Subscribes `handler` to host event `event`; in place when this returns. Main thread.
  virtual HostListenerId listen(std::string event, HostEventHandler handler) = 0;
  // Removes a subscription; unknown ids are ignored. Main thread, also from inside a handler.
  virtual void unlisten(HostListenerId id) = 0;
};

}  // namespace kivotra::model
