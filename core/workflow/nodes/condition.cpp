// The condition node: compares two template values and chooses the "true" or "false" port.
#include <cmath>

#include "core/base/placeholder.h"
#include "core/workflow/node_kind.h"
#include "core/workflow/nodes/node_config.h"
#include "core/workflow/workflow_executor.h"

namespace kivotra::workflow {
namespace {

// Unchanged, these make a new node test whether the run's input is not empty.
Json defaults() {
  return {{"expression", "{{input}}"}, {"operator", "not_empty"}, {"value", ""}};
}

bool isNotEmpty(const std::optional<Json>& value) {
  if (!value || value->is_null()) return false;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array()) return !value->empty();
  return true;  // numbers, booleans and every object
}

NodeExecution execute(NodeCall& call) {
  // The boolean is the node's output, and its text form names the port to follow.
  bool holds = evaluateCondition(call.node, call.variables);
  co_return NodeResult{holds, std::string(holds ? "true" : "false")};
}

}  // namespace

bool evaluateCondition(const WorkflowNode& node, const RunVariables& variables) {
  const Json* expression = configMember(node, "expression");
  const Json* value = configMember(node, "value");
  std::optional<Json> left = expression ? resolveTemplate(*expression, variables) : std::nullopt;
  std::optional<Json> right = value ? resolveTemplate(*value, variables) : std::nullopt;
  // Null when the member is missing or its template gives no value. textForm turns null into "",
  // so two absent sides are equal.
  const Json* l = left ? &*left : nullptr;
  const Json* r = right ? &*right : nullptr;
  std::string op = configText(node, "operator");
  // Compares text, so the number 5 equals the string "5".
  if (op == "equals") return base::textForm(l) == base::textForm(r);
  // An empty right side is found at position 0 of every text, so the condition then holds.
  if (op == "contains") return base::textForm(l).find(base::textForm(r)) != std::string::npos;
  // Compares as numbers: 10 is greater than 9, although "10" sorts before "9" as text.
  if (op == "greater_than") return numberForm(l) > numberForm(r);  // false with a NaN
  if (op == "not_empty") return isNotEmpty(left);
  // A missing or unrecognised operator ends here and tests the left side alone.
  return isTruthy(l);
}

NodeKind conditionKind() {
  return {.entry = {"condition", "条件分支", "按表达式选择路径", "逻辑", "#f59e0b", true},
          .defaultConfig = defaults,
          .execute = execute};
}

}  // namespace kivotra::workflow
