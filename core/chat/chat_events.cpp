/*
 * Builds the streaming event; its JSON member is present even when no round streams, then holding
 * null.
 */
#include "core/chat/chat_events.h"

namespace kivotra::chat {

base::EngineEvent streamingEvent(const std::string& run,
                                 const std::optional<std::string>& roundId) {
  Json data = Json::object();
  data["streamingRoundId"] = roundId ? Json(*roundId) : Json(nullptr);
  return {kChatEngine, run, std::move(data)};
}

}  // namespace kivotra::chat
