// The plugin node: one call of one of the agent's tools, with arguments from a JSON template.
#include "core/base/placeholder.h"
#include "core/tool/tool_execution.h"
#include "core/workflow/model_calls.h"
#include "core/workflow/node_kind.h"
#include "core/workflow/nodes/node_config.h"

namespace kivotra::workflow {
namespace {

Json defaults() {
  return {{"toolName", ""}, {"arguments", "{}"}};
}

void validate(const WorkflowNode& node, const ValidationContext&, Problems& problems) {
  if (configText(node, "toolName").empty()) problems.push_back(node.label + " 未选择工具。");
}

// The argument text: the template filled ("{}" for none), string values escaped where they
// stand inside a JSON string of the template.
std::string argumentText(const NodeCall& call) {
  const Json* tmpl = configValue(call.node, "arguments");
  std::string text;
  if (tmpl == nullptr || (tmpl->is_string() && tmpl->get_ref<const std::string&>().empty()))
    text = "{}";
  else if (tmpl->is_string())
    text = resolveJsonTemplate(tmpl->get_ref<const std::string&>(), call.variables);
  else
    text = base::textForm(*tmpl);  // a template that is no text is its own value
  return text.empty() ? "{}" : text;
}

NodeExecution execute(NodeCall& call) {
  std::string toolName = configText(call.node, "toolName");
  const tool::AgentTool* found = tool::findTool(call.run.agent.tools, toolName);
  if (found == nullptr) co_return RunError::failure("找不到工具：" + toolName);
  std::string arguments = argumentText(call);
  std::string name = found->name();
  call.trace("tool-call", "工具调用 · " + name, parseJsonOr(arguments, Json(arguments)));
  tool::ToolOutcome outcome = co_await awaitTool(call.run.host, *found, arguments);
  if (!outcome.ok) co_return RunError::failure(outcome.error);
  Json value = parseJsonOr(outcome.result, Json(outcome.result));
  call.trace("tool-result", "工具结果 · " + name, value);
  call.variables.set(configNameOr(call.node, "outputVariable", "toolResult"), value);
  co_return NodeResult{std::move(value), std::nullopt};
}

}  // namespace

NodeKind pluginKind() {
  return {.entry = {"plugin", "插件", "调用已配置工具", "集成", "#2563eb", true},
          .defaultConfig = defaults,
          .validate = validate,
          .execute = execute};
}

}  // namespace kivotra::workflow
