// The variable-merge node: gathers several variables (or paths into them) into one object.
#include "core/base/text.h"
#include "core/workflow/node_kind.h"
#include "core/workflow/nodes/node_config.h"

namespace kivotra::workflow {
namespace {

Json defaults() {
  return {{"variables", "input,result"}, {"outputVariable", "merged"}};
}

NodeExecution execute(NodeCall& call) {
  std::string list = configText(call.node, "variables");
  Json merged = Json::object();
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    std::size_t end = comma == std::string::npos ? list.size() : comma;
    std::string_view piece = base::trimWhitespace(std::string_view(list).substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty()) continue;
    // Each member is named by the piece itself, dots included. A path that leads nowhere gives
    // a missing value, which a JSON object does not hold.
    if (const Json* value = lookupPath(call.variables, piece)) merged[std::string(piece)] = *value;
  }
  call.variables.set(configNameOr(call.node, "outputVariable", "merged"), merged);
  co_return NodeResult{std::move(merged), std::nullopt};
}

}  // namespace

NodeKind variableMergeKind() {
  return {.entry = {"variable-merge", "变量聚合", "合并多个变量", "数据", "#0284c7", true},
          .defaultConfig = defaults,
          .execute = execute};
}

}  // namespace kivotra::workflow
