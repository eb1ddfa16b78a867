#include "bridge/chat_calls.h"

#include <stdexcept>

#include "core/base/text.h"

namespace kivotra::bridge {

namespace {

// A required text argument; a missing or mistyped one fails the call with its name.
std::string textArgument(const char* call, const Json& args, const char* name) {
  auto found = args.find(name);
  if (found == args.end() || !found->is_string())
    throw std::invalid_argument(std::string(call) + ": argument \"" + name + "\" must be a text");
  return found->get<std::string>();
}

Json optionalText(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Json chatEvent(const std::optional<std::string>& streamingRoundId) {
  Json event = Json::object();
  event["type"] = "chat";
  event["streamingRoundId"] = optionalText(streamingRoundId);
  return event;
}

void registerChatCalls(CallRegistry& registry, chat::ChatEngine& engine) {
  registry.addSync("chat.send", [&engine](const Json& args) {
    std::string text = std::string(base::trimWhitespace(textArgument("chat.send", args, "text")));
    if (text.empty()) return CallOutcome::success(nullptr);
    return CallOutcome::success(optionalText(engine.send(std::move(text))));
  });
  registry.addSync("chat.retry", [&engine](const Json& args) {
    std::string roundId = textArgument("chat.retry", args, "roundId");
    std::string llmId = textArgument("chat.retry", args, "llmId");
    return CallOutcome::success(engine.retry(roundId, llmId));
  });
  registry.addSync("chat.stop", [&engine](const Json&) {
    engine.stop();
    return CallOutcome::success(nullptr);
  });
  registry.addSync("chat.state", [&engine](const Json&) {
    Json state = Json::object();
    state["streamingRoundId"] = optionalText(engine.streamingRoundId());
    return CallOutcome::success(std::move(state));
  });
}

}  // namespace kivotra::bridge
