#pragma once
// Reading a node's config the way the node kinds do: configs come from stored, imported and
// hand-written graphs, so any member may be missing or of another type.
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/json_util.h"
#include "core/workflow/workflow_graph.h"

namespace kivotra::workflow {

// The config member `key`, or nullptr when it is missing (a stored null is returned).
inline const Json* configMember(const WorkflowNode& node, std::string_view key) {
  return base::findMember(node.config, key);
}

// The config member `key` when it is present and not null, else nullptr.
inline const Json* configValue(const WorkflowNode& node, std::string_view key) {
  const Json* value = base::findMember(node.config, key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// The text member `key`, or `fallback` when it is missing or not a text.
inline std::string configText(const WorkflowNode& node, std::string_view key,
                              std::string_view fallback = "") {
  return base::stringOr(node.config, key, fallback);
}

// The text member `key` unless it is missing, not a text or empty: then `fallback`. The rule of
// every output variable name ("outputVariable" empty means the kind's own name).
inline std::string configNameOr(const WorkflowNode& node, std::string_view key,
                                std::string_view fallback) {
  std::string name = base::stringOr(node.config, key, "");
  return name.empty() ? std::string(fallback) : name;
}

}  // namespace kivotra::workflow
