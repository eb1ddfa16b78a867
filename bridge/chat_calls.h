#pragma once
// The chat engine as view calls: `chat.send`, `chat.retry`, `chat.stop`, `chat.state`, and the
// engine event that tells the page which round is streaming. The answers themselves reach the
// page as changes of the sessions store. docs/bridge.md lists the calls and the event.
#include <optional>
#include <string>

#include "bridge/call_registry.h"
#include "core/base/json.h"
#include "core/chat/chat_engine.h"

namespace kivotra::bridge {

// {"type": "chat", "streamingRoundId": id or null}. Free-threaded.
Json chatEvent(const std::optional<std::string>& streamingRoundId);

// Adds the chat calls over `engine`, which must outlive the registry's use. Main thread.
void registerChatCalls(CallRegistry& registry, chat::ChatEngine& engine);

}  // namespace kivotra::bridge
