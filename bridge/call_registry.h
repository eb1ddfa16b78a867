#pragma once
// The calls a view makes: named `area.operation` (lower camel case), each taking one JSON
// object of arguments and answering once with a JSON value or a failure text. Transports (the
// window's script messages, serve mode's WebSocket) only carry calls to `call` and answers
// back; every call lives here, whatever carries it.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/call_args.h"
#include "core/base/json.h"

namespace kivotra::bridge {

// The answer of one call: a JSON value, or the failure text the view shows as it is.
struct CallOutcome {
  bool ok = true;
  Json value;
  std::string error;

  static CallOutcome success(Json value = nullptr) { return {true, std::move(value), {}}; }
  static CallOutcome failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

// Answers a call; called exactly once, on the main thread, now or from a later loop iteration.
using CallReply = std::function<void(CallOutcome)>;
using CallHandler = std::function<void(const CallArgs& args, CallReply reply)>;
using SyncCallHandler = std::function<CallOutcome(const CallArgs& args)>;

class CallRegistry {
 public:
  // Adds (or replaces) a call that may answer later. Main thread.
  void add(std::string name, CallHandler handler);
  // Adds (or replaces) a call that answers before it returns. Main thread.
  void addSync(std::string name, SyncCallHandler handler);
  // Adds (or replaces) a call that answers before it returns with the value `operation`
  // returns (it throws to fail). Main thread.
  void addOperation(std::string name, std::function<Json(const CallArgs& args)> operation);
  bool has(std::string_view name) const;
  // Every call's name, in name order.
  std::vector<std::string> names() const;

  // Runs before every answer reaches its transport, however the handler answers: the events a
  // call caused go out first, so a page holds a change before it hears that the call which
  // made it is done. Main thread.
  void setBeforeAnswer(std::function<void()> hook) { *beforeAnswer_ = std::move(hook); }

  // Runs the call `name` and answers through `reply`. An unknown name fails with
  // "Call {name} not found"; arguments that are not an object fail before the handler runs; a
  // handler that throws fails with the exception's text instead of tearing down the view's
  // transport. Main thread.
  void call(std::string_view name, const Json& args, CallReply reply) const;

 private:
  std::map<std::string, CallHandler, std::less<>> calls_;
  // Shared with the answers still on their way.
  std::shared_ptr<std::function<void()>> beforeAnswer_ = std::make_shared<std::function<void()>>();
};

// Who the program is, as `app.info` tells the view.
struct AppInfo {
  std::string name;
  std::string version;
};

// Adds the calls of the area "app": `app.info` → {"name", "version"}.
void registerAppCalls(CallRegistry& registry, AppInfo info);

}  // namespace kivotra::bridge
