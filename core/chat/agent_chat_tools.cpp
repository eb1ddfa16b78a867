#include "core/chat/agent_chat_tools.h"

namespace kivotra::chat {

// Until the agents' tool execution is part of the build, the chat offers no tools: an empty
// seam declares none, so every answer is a single request.
ChatTools agentChatTools(model::HostPort&) {
  return {};
}

}  // namespace kivotra::chat
