/*
 * Puts four chat operations on the call registry, each a short step from named arguments to the
 * chat engine. The engine is looked up through engineOf when a call comes, not when it is
 * registered, so registering works before the core has an engine. A call made without one fails
 * with its own name in the message.
 */
#include "bridge/chat_calls.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "core/base/text.h"

namespace kivotra::bridge {

namespace {

Json optionalText(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

chat::ChatEngine& engineOf(runtime::AppCore& core, const CallArgs& args) {
  if (!core.chat()) throw std::logic_error(std::string(args.call()) + ": the chat needs a host");
  return *core.chat();
}

}  // namespace

void registerChatCalls(CallRegistry& registry, runtime::AppCore& core) {
  registry.addOperation("chat.send", [&core](const CallArgs& args) -> Json {
    chat::ChatEngine& engine = engineOf(core, args);
    std::string text = std::string(base::trimWhitespace(args.text("text")));
    // A text that trims to nothing answers null and does not reach the engine.
    if (text.empty()) return nullptr;
    return optionalText(engine.send(std::move(text)));
  });
  registry.addOperation("chat.retry", [&core](const CallArgs& args) -> Json {
    chat::ChatEngine& engine = engineOf(core, args);
    std::string roundId = args.text("roundId");
    std::string llmId = args.text("llmId");
    return engine.retry(roundId, llmId);
  });
  registry.addOperation("chat.stop", [&core](const CallArgs& args) -> Json {
    chat::ChatEngine& engine = engineOf(core, args);
    engine.stop();
    return nullptr;
  });
  registry.addOperation("chat.state", [&core](const CallArgs& args) -> Json {
    chat::ChatEngine& engine = engineOf(core, args);
    Json state = Json::object();
    // The member is present in either case: null when the engine reports no streaming round.
    state["streamingRoundId"] = optionalText(engine.streamingRoundId());
    return state;
  });
}

}  // namespace kivotra::bridge
