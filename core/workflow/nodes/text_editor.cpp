// The text-editor node: fills a text template (one placeholder alone gives the raw value).
#include "core/workflow/node_kind.h"
#include "core/workflow/nodes/node_config.h"

namespace kivotra::workflow {
namespace {

Json defaults() {
  return {{"template", "{{input}}"}, {"outputVariable", "text"}};
}

NodeExecution execute(NodeCall& call) {
  const Json* tmpl = configMember(call.node, "template");
  std::optional<Json> value = tmpl ? resolveTemplate(*tmpl, call.variables) : std::nullopt;
  Json output = value ? std::move(*value) : Json();
  call.variables.set(configNameOr(call.node, "outputVariable", "text"), output);
  co_return NodeResult{std::move(output), std::nullopt};
}

}  // namespace

NodeKind textEditorKind() {
  return {.entry = {"text-editor", "文本处理", "模板拼接与转换", "数据", "#0891b2", true},
          .defaultConfig = defaults,
          .execute = execute};
}

}  // namespace kivotra::workflow
