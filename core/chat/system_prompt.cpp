/*
 * Joins the non-empty prompt parts.
 */
#include "core/chat/system_prompt.h"

namespace kivotra::chat {

std::string composeSystemPrompt(std::string_view globalPrompt, std::string_view agentPrompt,
                                std::string_view modelPrompt) {
  std::string text;
  for (std::string_view part : {globalPrompt, agentPrompt, modelPrompt}) {
    if (part.empty()) continue;
    // Tests the text so far, so an empty first part leaves no blank line at the start.
    if (!text.empty()) text += "\n\n";
    text += part;
  }
  return text;
}

}  // namespace kivotra::chat
