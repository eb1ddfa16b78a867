/*
 * Runs and checks the nodes that call a model. A run applies the input bindings to the variables,
 * picks a model, resolves both prompts against those variables, and then makes either one model
 * call or an agent loop, depending on the node type. The answer, parsed first when JSON output is
 * asked for, ends up in the node's output variable and in its result. The run's variables are the
 * shared state: bindings, JSON fields and the output all write to them, so later writes replace
 * earlier ones of the same name.
 */
#include "core/workflow/nodes/model_node.h"

#include <cmath>

#include "core/base/placeholder.h"
#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/model/model_request.h"
#include "core/workflow/model_calls.h"
#include "core/workflow/nodes/node_config.h"

namespace kivotra::workflow {
namespace {

bool isReactAgent(const WorkflowNode& node) {
  return node.type == "react-agent";
}

// `userPrompt`, else the older `prompt`, else (absent) nullptr.
const Json* userPromptTemplate(const WorkflowNode& node) {
  if (const Json* prompt = configValue(node, "userPrompt")) return prompt;
  return configValue(node, "prompt");
}

// The result points into `models`, so it is valid only as long as that storage is.
const model::ModelConfig* findModel(std::span<const model::ModelConfig> models,
                                    std::string_view id) {
  for (const model::ModelConfig& model : models)
    if (model.id == id) return &model;
  return nullptr;
}

bool isEmptyOrMissing(const Json& object, std::string_view key) {
  const Json* value = base::findMember(object, key);
  return value == nullptr || value->is_null() ||
         (value->is_string() && value->get_ref<const std::string&>().empty());
}

// The model of the node (a copy with the node's temperature and token limit), or none.
std::optional<model::ModelConfig> nodeModel(const NodeCall& call) {
  // An id that matches no model is treated like an empty one: the run's own model steps in, and
  // the node fails only when there is none either.
  const model::ModelConfig* chosen =
      findModel(call.run.models, configText(call.node, "modelConfigId"));
  if (chosen == nullptr) chosen = call.run.runModel;
  if (chosen == nullptr) return std::nullopt;
  // Copied so that the overrides below stay with this node and leave the shared model config
  // unchanged.
  model::ModelConfig model = *chosen;
  if (const Json* temperature = configValue(call.node, "temperature"))
    model.temperature = numberForm(temperature);
  if (const Json* maxTokens = configValue(call.node, "maxTokens")) {
    double limit = numberForm(maxTokens);
    // The fraction is dropped, so 2048.7 gives 2048. A value that is not finite keeps the model's
    // own limit, since casting it to an integer would be undefined.
    if (std::isfinite(limit)) model.maxTokens = static_cast<std::int64_t>(limit);
  }
  return model;
}

// Bindings apply in list order, so a later one sees what an earlier one set: with a from `input`
// and then b from a, b gets the value of `input`. A source that is not found unsets the name
// instead of leaving an old value there.
void applyBindings(NodeCall& call) {
  const Json* bindings = configMember(call.node, "inputBindings");
  if (bindings == nullptr || !bindings->is_array()) return;
  for (const Json& binding : *bindings) {
    const Json* value = lookupPath(call.variables, base::stringOr(binding, "source", ""));
    call.variables.setOrUnset(base::stringOr(binding, "name", ""),
                              value ? std::optional<Json>(*value) : std::nullopt);
  }
}

// The llm node's JSON answer, its fields written into the variables.
Result<Json> readJsonOutput(NodeCall& call, const std::string& answer, const Json& fields) {
  std::optional<Json> parsed = parseJsonAnswer(answer);
  if (!parsed) return RunError::failure("模型输出不是有效 JSON");
  if (fields.is_array()) {
    for (const Json& field : fields) {
      std::string name = base::stringOr(field, "name", "");
      // An answer that is no object, such as [1], has no members: a required field then fails the
      // node, and an optional one is unset. A member present with the value null satisfies
      // `required`. Fields handled before a failure stay written.
      const Json* member = parsed->is_object() ? base::findMember(*parsed, name) : nullptr;
      if (isTruthy(base::findMember(field, "required")) && member == nullptr)
        return RunError::failure("模型 JSON 输出缺少必填字段：" + name);
      call.variables.setOrUnset(name, member ? std::optional<Json>(*member) : std::nullopt);
    }
  }
  // Returns the whole answer, including members that no field declares.
  return std::move(*parsed);
}

}  // namespace

Json defaultInputBinding() {
  return {{"id", base::newUuid()}, {"name", "input"}, {"source", "input"}};
}

void validateModelNode(const WorkflowNode& node, const ValidationContext& context,
                       Problems& problems) {
  const std::string& label = node.label;
  // Each unfinished binding adds its own message, so two of them give the same text twice.
  if (const Json* bindings = configMember(node, "inputBindings"); bindings && bindings->is_array())
    for (const Json& binding : *bindings)
      if (isEmptyOrMissing(binding, "name") || isEmptyOrMissing(binding, "source"))
        problems.push_back(label + " 存在未完成的输入变量绑定。");
  std::string modelId = configText(node, "modelConfigId");
  if (modelId.empty())
    problems.push_back(label + " 未选择模型。");
  else if (findModel(context.models, modelId) == nullptr)
    problems.push_back(label + " 选择的模型已不存在。");
  const Json* prompt = configMember(node, "userPrompt");
  if (prompt == nullptr) prompt = configMember(node, "prompt");
  // A prompt that is no text counts as empty here.
  std::string promptText = prompt && prompt->is_string() ? prompt->get<std::string>() : "";
  if (!base::hasNonSpace(promptText)) problems.push_back(label + " 的用户提示词不能为空。");
  // The react-agent type is exempt because runModelNode ignores its output format.
  if (!isReactAgent(node) && configText(node, "outputFormat") == "json") {
    const Json* schema = configMember(node, "outputSchema");
    if (schema == nullptr || !schema->is_array() || schema->empty())
      problems.push_back(label + " 的 JSON 输出至少需要一个字段。");
  }
}

NodeExecution runModelNode(NodeCall& call) {
  const WorkflowNode& node = call.node;
  // Must come before the prompts are resolved, as their templates may use the bound names.
  applyBindings(call);
  std::optional<model::ModelConfig> model = nodeModel(call);
  if (!model) co_return RunError::failure(node.label + " 未选择模型。");

  // Only a missing or null prompt falls back to the agent's; an empty text is kept as the node's
  // own choice.
  const Json* systemTemplate = configValue(node, "systemPrompt");
  std::string systemPrompt = systemTemplate
                                 ? resolveText(*systemTemplate, call.variables)
                                 : resolveText(Json(call.run.agent.systemPrompt), call.variables);
  const Json* userTemplate = userPromptTemplate(node);
  std::string userPrompt =
      resolveText(userTemplate ? *userTemplate : Json("{{input}}"), call.variables);
  const Json* fieldList = configMember(node, "outputSchema");
  Json fields = fieldList && fieldList->is_array() ? *fieldList : Json::array();
  bool anthropic = model::usesAnthropicFormat(*model);
  bool jsonOutput = !isReactAgent(node) && configText(node, "outputFormat") == "json";
  ModelCallSinks sinks{call.onChunk, call.onTrace};

  // Placeholder that both branches below overwrite.
  Result<std::string> answer = RunError::failure("");
  if (isReactAgent(node)) {
    LoopAgent agent;
    agent.systemPrompt = std::move(systemPrompt);
    agent.maxIteration = call.run.agent.maxIteration;
    if (const Json* limit = configValue(node, "maxIterations")) {
      double value = numberForm(limit);
      // Rounds up, so 2.5 allows 3 iterations; a value that is not finite becomes 0.
      agent.maxIteration = std::isfinite(value) ? static_cast<std::int64_t>(std::ceil(value)) : 0;
    }
    const Json* names = configMember(node, "toolNames");
    // An empty list means every tool of the agent, not none. Otherwise tools keep the agent's
    // order, and names that match no tool are ignored.
    bool allTools = names == nullptr || !names->is_array() || names->empty();
    for (const tool::AgentTool& candidate : call.run.agent.tools) {
      bool listed = allTools;
      if (!allTools)
        for (const Json& name : *names)
          listed = listed ||
                   (name.is_string() && name.get_ref<const std::string&>() == candidate.name());
      if (listed) agent.tools.push_back(candidate);
    }
    answer = co_await runAgentLoop(call.run.host, *model, agent, std::move(userPrompt), sinks);
  } else {
    Json schema = buildOutputSchema(fields);
    Json extraBody = Json::object();
    if (!anthropic) {
      const Json* topP = configValue(node, "topP");
      extraBody["top_p"] = topP ? model::jsonNumber(numberForm(topP)) : Json(0.9);
    }
    // The schema travels in the request's response_format, or for the Anthropic format as text in
    // the system prompt. That text has to be added before the prompt is moved into the call.
    if (jsonOutput && !anthropic) {
      extraBody["response_format"] = {
          {"type", "json_schema"},
          {"json_schema", {{"name", "workflow_output"}, {"strict", true}, {"schema", schema}}}};
    } else if (jsonOutput) {
      systemPrompt += "\n\nReturn only JSON matching this schema:\n" + base::textForm(schema);
    }
    answer = co_await callModelOnce(call.run.host, *model, std::move(systemPrompt),
                                    std::move(userPrompt), sinks, std::move(extraBody));
  }
  if (!answer) co_return std::move(answer.error());

  Json output = std::move(*answer);
  if (jsonOutput) {
    // The text is read by reference out of `output`, which is replaced only after parsing has
    // finished.
    Result<Json> parsed = readJsonOutput(call, output.get_ref<const std::string&>(), fields);
    if (!parsed) co_return std::move(parsed.error());
    output = std::move(*parsed);
  }
  // Written after the JSON fields, so it wins over a field of the same name: with the field and
  // the output variable both called "output", the answer {"output":"hi"} leaves the whole object
  // in `output`, not "hi".
  call.variables.set(configNameOr(node, "outputVariable", "output"), output);
  co_return NodeResult{std::move(output), std::nullopt};
}

}  // namespace kivotra::workflow
