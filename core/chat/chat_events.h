#pragma once
// The chat engine's events for the views: which round of the last send is streaming.
#include <optional>
#include <string>

#include "core/base/engine_event.h"

namespace kivotra::chat {

inline constexpr const char* kChatEngine = "chat";

// {"streamingRoundId": id or null} for the round `run`: it started streaming (`roundId` is
// `run`), or all its answers ended or it was stopped (`roundId` empty). Free-threaded.
base::EngineEvent streamingEvent(const std::string& run, const std::optional<std::string>& roundId);

}  // namespace kivotra::chat
