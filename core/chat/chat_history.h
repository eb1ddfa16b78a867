#pragma once
// What one model is sent in a chat: its own earlier exchanges, the composed system prompt and
// the new user message.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/session_records.h"
#include "core/model/chat_message.h"

namespace kivotra::chat {

// The history of model `llmId` from the rounds before the one being answered (oldest first):
// of the last `contextRounds` of them, each round this model answered with status "done" adds
// the user message and that answer; a round it failed, was stopped in or did not take part in
// adds nothing but still counts. `contextRounds` of 0 (or less) gives no history.
// Free-threaded.
std::vector<model::ChatMessage> buildHistory(std::span<const RoundPtr> earlierRounds,
                                             std::string_view llmId, std::int64_t contextRounds);

// The system message (when `systemPrompt` is not empty), then the history, then the user message
// with `userText`. Free-threaded.
std::vector<model::ChatMessage> modelMessages(const std::string& systemPrompt,
                                              std::vector<model::ChatMessage> history,
                                              std::string userText);

}  // namespace kivotra::chat
