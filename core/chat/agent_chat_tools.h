#pragma once
// The chat's tools seam wired to the agents' shared tool declarations and execution.
#include "core/chat/chat_tools.h"
#include "core/model/host_port.h"

namespace kivotra::chat {

// Declarations with toToolSchemas, execution with executeTool over `host` (which must outlive
// every call), and unknownToolResult for calls naming no tool of the agent. Main thread.
ChatTools agentChatTools(model::HostPort& host);

}  // namespace kivotra::chat
