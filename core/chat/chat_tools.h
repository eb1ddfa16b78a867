#pragma once
// The chat's side of agent tools: how many tool rounds an answer may take, how a tool result is
// shown in the answer's text, and the seam through which the chat declares and runs tools.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/tool/agent_tool.h"

namespace kivotra::chat {

// The failure of an answer whose model keeps calling tools past the limit.
inline constexpr const char* kToolLimitError = "Tool iteration limit reached";
// A tool result is shown in the answer cut to this many UTF-16 code units (the model gets it
// whole).
inline constexpr std::size_t kToolLineResultLength = 1200;
inline constexpr std::int64_t kMaxToolRounds = 50;

// The tool rounds an agent allows: `constraint.max_iteration` rounded down and clamped to 1..50;
// a value that is not a finite number (or none) gives 1. Free-threaded.
std::int64_t toolRoundLimit(const Json& agentSpec);

// The text a tool result adds to the answer: a blank line, "[tool:{name}] " with the first 1200
// code units of `result`, and another blank line. Free-threaded.
std::string toolResultLine(std::string_view name, std::string_view result);

// How one tool call ended: the result text for the model, or the failure that ends the answer.
struct ToolRun {
  bool ok = true;
  std::string text;  // the result, or the failure text when !ok
};

// Declaring and running an agent's tools. The chat needs only these three operations; the
// application wires them to the shared tool execution.
struct ChatTools {
  // The function-tool declarations of `tools` (tools with a blank name are left out).
  std::function<std::vector<Json>(const std::vector<tool::AgentTool>& tools)> declare;
  // Runs `tool` with the model's argument text and answers once, on the main thread (possibly
  // before returning).
  std::function<void(const tool::AgentTool& tool, const std::string& arguments,
                     std::function<void(ToolRun)> done)>
      execute;
  // The result a model gets for a call naming no tool of the agent.
  std::function<std::string(const std::string& name)> unknownResult;
};

}  // namespace kivotra::chat
