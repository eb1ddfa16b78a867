/*
 * Fills the callbacks of a ChatTools with the shared tool functions, so the chat can declare an
 * agent's tools, run a call and answer a call to an unknown tool without knowing how these are
 * done.
 */
#include "core/chat/agent_chat_tools.h"

#include <memory>
#include <utility>

#include "core/model/host_bridge.h"
#include "core/tool/tool_execution.h"
#include "core/tool/tool_schema.h"

namespace kivotra::chat {

ChatTools agentChatTools(model::HostPort& host) {
  auto bridge = std::make_shared<model::HostBridge>(host);
  ChatTools tools;
  tools.declare = [](const std::vector<tool::AgentTool>& list) {
    std::vector<Json> declarations;
    for (Json& declaration : tool::toToolSchemas(list))
      declarations.push_back(std::move(declaration));
    return declarations;
  };
  // The lambda shares ownership of the bridge, which therefore lives on after this function
  // returns, for as long as a copy of execute exists.
  tools.execute = [bridge](const tool::AgentTool& tool, const std::string& arguments,
                           std::function<void(ToolRun)> done) {
    tool::executeTool(*bridge, tool, arguments, [done = std::move(done)](tool::ToolOutcome out) {
      done(out.ok ? ToolRun{true, std::move(out.result)} : ToolRun{false, std::move(out.error)});
    });
  };
  tools.unknownResult = [](const std::string& name) { return tool::unknownToolResult(name); };
  return tools;
}

}  // namespace kivotra::chat
