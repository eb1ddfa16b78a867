// The llm node: one model call from a system and a user prompt template, with text or
// schema-bound JSON output.
#include "core/base/uuid.h"
#include "core/workflow/nodes/model_node.h"

namespace kivotra::workflow {
namespace {

Json defaults() {
  Json field = {{"id", base::newUuid()},
                {"name", "output"},
                {"type", "string"},
                {"description", ""},
                {"required", true}};
  return {{"systemPrompt", "你是一个可靠、准确的助手。"},
          {"userPrompt", "{{input}}"},
          {"inputBindings", Json::array({defaultInputBinding()})},
          {"modelConfigId", ""},
          {"temperature", 0.7},
          {"topP", 0.9},
          {"maxTokens", 2048},
          {"outputFormat", "text"},
          {"outputSchema", Json::array({std::move(field)})},
          {"outputVariable", "output"}};
}

}  // namespace

NodeKind llmKind() {
  return {.entry = {"llm", "大模型", "提示词与模型推理", "智能", "#8b5cf6", true},
          .defaultConfig = defaults,
          .validate = validateModelNode,
          .execute = runModelNode};
}

}  // namespace kivotra::workflow
