#pragma once
// The system prompt of a chat request, made of three independent parts.
#include <string>
#include <string_view>

namespace kivotra::chat {

// The global prompt, the active agent's prompt and the model's own prompt, in this order, the
// empty ones left out, joined by a blank line. The parts add up: the model's prompt does not
// replace the global one. Empty when all three are. Free-threaded.
std::string composeSystemPrompt(std::string_view globalPrompt, std::string_view agentPrompt,
                                std::string_view modelPrompt);

}  // namespace kivotra::chat
