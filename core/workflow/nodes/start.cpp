// The start node: declares the workflow's inputs and turns the run's input into them.
#include <set>

#include "core/base/json_util.h"
#include "core/base/uuid.h"
#include "core/workflow/node_kind.h"
#include "core/workflow/nodes/node_config.h"

namespace kivotra::workflow {
namespace {

Json defaults() {
  Json input = {{"id", base::newUuid()},     {"name", "input"},  {"type", "string"},
                {"description", "用户输入"}, {"required", true}, {"default", ""}};
  return {{"inputs", Json::array({std::move(input)})}};
}

// ASCII letters, digits and underscores, not beginning with a digit.
bool isValidName(std::string_view name) {
  // Refusing the empty name first is what makes reading name[0] valid.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// Returns a reference into the node's config, so the node must outlive it. The fallback is static
// because a reference to a local array would dangle.
const Json& declaredInputs(const WorkflowNode& node) {
  static const Json none = Json::array();
  const Json* inputs = configMember(node, "inputs");
  return inputs != nullptr && inputs->is_array() ? *inputs : none;
}

void validate(const WorkflowNode& node, const ValidationContext&, Problems& problems) {
  const Json& inputs = declaredInputs(node);
  if (inputs.empty()) problems.push_back(node.label + " 至少需要一个输入变量。");
  std::set<std::string> seen;
  for (const Json& input : inputs) {
    // A missing name reads as "" and is reported as invalid; a second one is reported as a
    // duplicate too.
    std::string name = base::stringOr(input, "name", "");
    if (!isValidName(name)) problems.push_back(node.label + " 的变量“" + name + "”名称无效。");
    if (!seen.insert(name).second) problems.push_back(node.label + " 存在重复变量“" + name + "”。");
  }
}

bool isEmptyText(const Json* value) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>().empty();
}

// A present value converted to the declared type.
Json converted(const Json& value, std::string_view type) {
  if (type == "number" || type == "integer") return base::jsonNumber(numberForm(&value));
  // Only the exact text "true" gives true, so "True" and "1" give false; a value that is no text
  // stays as it is.
  if (type == "boolean")
    return value.is_string() ? Json(value.get_ref<const std::string&>() == "true") : value;
  if (type == "object" || type == "array")
    return value.is_string() ? parseJsonOr(&value, value) : value;
  return value;
}

NodeExecution execute(NodeCall& call) {
  Json inputs = Json::object();
  for (const Json& input : declaredInputs(call.node)) {
    std::string name = base::stringOr(input, "name", "");
    const Json* found = call.variables.find(name);
    std::optional<Json> value;
    if (found != nullptr) value = *found;
    // The default replaces an absent value or an empty text, but not a null one. An empty default
    // is ignored, so an empty input then stays "" and an absent one stays absent.
    if (!value || isEmptyText(&*value)) {
      const Json* fallback = base::findMember(input, "default");
      if (fallback != nullptr && !isEmptyText(fallback)) value = *fallback;
    }
    const Json* required = base::findMember(input, "required");
    // Tested before conversion; 0 and false count as given.
    bool missing = !value || value->is_null() || isEmptyText(&*value);
    if (isTruthy(required) && missing) co_return RunError::failure("缺少必填输入变量：" + name);
    // An optional input with neither value nor default is left out of `inputs`, and no variable is
    // set for it.
    if (!value) continue;
    Json typed = converted(*value, base::stringOr(input, "type", ""));
    inputs[name] = typed;
    call.variables.set(name, std::move(typed));
  }
  // Has to follow the loop, which may read a declared variable called "input". With that as the
  // only one and the value "hi", `input` ends as {"input":"hi"}.
  call.variables.set("input", inputs);
  co_return NodeResult{std::move(inputs), std::nullopt};
}

}  // namespace

NodeKind startKind() {
  return {.entry = {"start", "开始", "定义工作流输入", "基础", "#22c55e", true},
          .defaultConfig = defaults,
          .needsInputEdge = false,
          .validate = validate,
          .execute = execute};
}

}  // namespace kivotra::workflow
