// The react-agent node: a tool-calling loop in which the model may call the agent's tools until
// it answers without one.
#include "core/workflow/nodes/model_node.h"

namespace kivotra::workflow {
namespace {

Json defaults() {
  return {{"systemPrompt", "你是一个可以使用工具解决问题的智能体。"},
          {"userPrompt", "{{input}}"},
          {"inputBindings", Json::array({defaultInputBinding()})},
          {"modelConfigId", ""},
          {"maxIterations", 5},
          {"toolNames", Json::array()},
          {"outputVariable", "output"}};
}

}  // namespace

NodeKind reactAgentKind() {
  return {.entry = {"react-agent", "智能体", "ReAct 工具调用循环", "智能", "#7c3aed", true},
          .defaultConfig = defaults,
          .validate = validateModelNode,
          .execute = runModelNode};
}

}  // namespace kivotra::workflow
