// The variable node: sets one run variable to a template's value.
#include "core/workflow/node_kind.h"
#include "core/workflow/nodes/node_config.h"

namespace kivotra::workflow {
namespace {

Json defaults() {
  return {{"variable", "value"}, {"value", "{{input}}"}};
}

NodeExecution execute(NodeCall& call) {
  const Json* tmpl = configMember(call.node, "value");
  std::optional<Json> value = tmpl ? resolveTemplate(*tmpl, call.variables) : std::nullopt;
  // A missing or unresolved template sets the variable to null; it is not left at its old value.
  Json output = value ? std::move(*value) : Json();
  // An empty variable name falls back to "value". The copy is stored before `output` is moved into
  // the result.
  call.variables.set(configNameOr(call.node, "variable", "value"), output);
  co_return NodeResult{std::move(output), std::nullopt};
}

}  // namespace

NodeKind variableKind() {
  return {.entry = {"variable", "变量赋值", "设置流程变量", "数据", "#0ea5e9", true},
          .defaultConfig = defaults,
          .execute = execute};
}

}  // namespace kivotra::workflow
