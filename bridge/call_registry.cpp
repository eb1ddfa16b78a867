/*
 * Keeps handlers in a map by name and runs them. addOperation wraps its function for addSync,
 * which wraps it again for add, so call meets a single handler type. It passes the handler a
 * guarded reply that carries both normal answers and caught exceptions.
 */
#include "bridge/call_registry.h"

#include <exception>
#include <memory>

namespace kivotra::bridge {

void CallRegistry::add(std::string name, CallHandler handler) {
  calls_[std::move(name)] = std::move(handler);
}

void CallRegistry::addSync(std::string name, SyncCallHandler handler) {
  add(std::move(name), [handler = std::move(handler)](const CallArgs& args, CallReply reply) {
    reply(handler(args));
  });
}

void CallRegistry::addOperation(std::string name,
                                std::function<Json(const CallArgs& args)> operation) {
  addSync(std::move(name), [operation = std::move(operation)](const CallArgs& args) {
    return CallOutcome::success(operation(args));
  });
}

bool CallRegistry::has(std::string_view name) const {
  // The map's std::less<> comparator lets find take the string_view without building a string.
  return calls_.find(name) != calls_.end();
}

std::vector<std::string> CallRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, handler] : calls_)
    out.push_back(name);
  return out;
}

void CallRegistry::call(std::string_view name, const Json& args, CallReply reply) const {
  auto found = calls_.find(name);
  if (found == calls_.end()) {
    reply(CallOutcome::failure("Call " + std::string(name) + " not found"));
    return;
  }
  if (!args.is_object()) {
    reply(CallOutcome::failure("invalid args for call `" + std::string(name) +
                               "`: expected an object"));
    return;
  }
  // The reply may already have been used when the handler throws afterwards; answer only once.
  auto answered = std::make_shared<bool>(false);
  // Captures by value, so a handler may keep this reply after call returns; copies share one
  // answered flag.
  CallReply once = [reply, answered, before = beforeAnswer_](CallOutcome outcome) {
    if (*answered) return;
    *answered = true;
    if (*before) (*before)();
    reply(std::move(outcome));
  };
  try {
    found->second(CallArgs(name, args), once);
  } catch (const std::exception& e) {
    // Catches only what is thrown before the handler returns; one that answers later must report
    // its failure through the reply.
    once(CallOutcome::failure(e.what()));
  }
}

void registerAppCalls(CallRegistry& registry, AppInfo info) {
  // Taking plain Json works because CallArgs converts to it implicitly.
  registry.addSync("app.info", [info = std::move(info)](const Json&) {
    Json result = Json::object();
    result["name"] = info.name;
    result["version"] = info.version;
    return CallOutcome::success(std::move(result));
  });
}

}  // namespace kivotra::bridge
