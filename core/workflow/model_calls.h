#pragma once
// The model calls of the workflow's llm and agent nodes: one plain call through the text client,
// one tool-offering call per turn of the agent loop, and the loop itself. Each is a step of the
// node's task: the task's cancellation ends a waiting call at once with the cancellation error.
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/model/chat_message.h"
#include "core/model/host_bridge.h"
#include "core/model/model_config.h"
#include "core/tool/agent_tool.h"
#include "core/tool/tool_execution.h"
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

// What the node hands the calls: where pieces and traces go.
struct ModelCallSinks {
  std::function<void(const std::string& piece)> onChunk;
  TraceSink onTrace;  // empty in a whole run
};

// One turn of a tool-offering call: the model's text and the tools it asked for.
struct ModelToolReply {
  std::string content;
  std::vector<model::ToolCall> toolCalls;
};

// The agent an agent node runs as: the resolved system prompt, the offered tools and the turn
// limit.
struct LoopAgent {
  std::string systemPrompt;
  std::vector<tool::AgentTool> tools;
  std::int64_t maxIteration = 5;
};

// One streamed answer of `model` through the text client (logged under its default label),
// with `extraBody` laid over the request body. Traces "model-request" before and
// "model-response" after. Main thread, within a task.
base::Task<Result<std::string>> callModelOnce(model::HostBridge& host, model::ModelConfig model,
                                              std::string systemPrompt, std::string userPrompt,
                                              const ModelCallSinks& sinks,
                                              Json extraBody = Json::object());

// One OpenAI-format turn that offers `tools` (stream round id "workflow-{uuid}"); not logged.
base::Task<Result<ModelToolReply>> callModelWithTools(
    model::HostBridge& host, const model::ModelConfig& model,
    const std::vector<model::ChatMessage>& messages, const std::vector<tool::AgentTool>& tools,
    const ModelCallSinks& sinks);

// Turns of tool calls until the model answers without one: the answer is all model text of all
// turns; each tool result also goes to onChunk as a line "[tool:{name}] {result}". An Anthropic
// model, or an agent without tools, makes one plain call instead. Fails with
// "工具调用超过最大迭代次数 {max}" when every allowed turn called tools.
base::Task<Result<std::string>> runAgentLoop(model::HostBridge& host,
                                             const model::ModelConfig& model,
                                             const LoopAgent& agent, std::string userPrompt,
                                             const ModelCallSinks& sinks);

// One execution of `tool` as a step of the task. Not cancellable: a tool that has started is
// awaited, and the run stops after it. `tool` must outlive the wait.
base::CallbackAwaiter<tool::ToolOutcome> awaitTool(model::HostBridge& host,
                                                   const tool::AgentTool& tool,
                                                   std::string arguments);

// The JSON schema of an llm node's JSON output: {"type": "object", "properties": {name:
// {"type", "description" when not empty}}, "required": [names of required fields],
// "additionalProperties": false}. Elements that are not objects are skipped. Free-threaded.
Json buildOutputSchema(const Json& fields);

// The model's JSON answer: a fence of three backticks (optionally "json" in any case, and the
// white space after it) at the start and one at the very end (with the white space before it)
// are removed, nothing else is trimmed; nullopt unless the rest parses as an object or a list.
// Free-threaded.
std::optional<Json> parseJsonAnswer(std::string_view text);

}  // namespace kivotra::workflow
