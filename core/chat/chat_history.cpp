#include "core/chat/chat_history.h"

#include <algorithm>

#include "core/base/text.h"

namespace kivotra::chat {

std::vector<model::ChatMessage> buildHistory(std::span<const RoundPtr> earlierRounds,
                                             std::string_view llmId, std::int64_t contextRounds) {
  std::vector<model::ChatMessage> history;
  if (contextRounds <= 0) return history;
  std::size_t take = std::min<std::size_t>(earlierRounds.size(), std::size_t(contextRounds));
  for (const RoundPtr& round : earlierRounds.subspan(earlierRounds.size() - take)) {
    auto answer = std::find_if(
        round->responses.begin(), round->responses.end(), [&](const ResponsePtr& response) {
          // An answer without text cannot be an assistant turn (the Anthropic API refuses
          // one, and every later request of the model would fail): its round stays out, as an
          // unfinished one does.
          return response->llmId == llmId && response->status == ResponseStatus::Done &&
                 base::hasNonSpace(response->content);
        });
    if (answer == round->responses.end()) continue;
    history.push_back(model::ChatMessage::user(round->userMessage));
    history.push_back(model::ChatMessage::assistant((*answer)->content));
  }
  return history;
}

std::vector<model::ChatMessage> modelMessages(const std::string& systemPrompt,
                                              std::vector<model::ChatMessage> history,
                                              std::string userText) {
  std::vector<model::ChatMessage> messages;
  messages.reserve(history.size() + 2);
  if (!systemPrompt.empty()) messages.push_back(model::ChatMessage::system(systemPrompt));
  for (model::ChatMessage& message : history)
    messages.push_back(std::move(message));
  messages.push_back(model::ChatMessage::user(std::move(userText)));
  return messages;
}

}  // namespace kivotra::chat
