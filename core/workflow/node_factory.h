#pragma once
// New nodes and the default workflow: what the palette drops on the canvas and what a new
// workflow or agent starts with.
#include <string_view>

#include "core/base/json.h"
#include "core/workflow/workflow_graph.h"

namespace kivotra::workflow {

// Name of the default workflow, and of a normalised graph that has none.
inline constexpr const char* kDefaultWorkflowName = "默认工作流";

// A fresh copy of the default `config` of kind `type`, with fresh UUIDs for the elements of its
// lists; an empty object for kinds without defaults and for unknown types. Any thread.
Json defaultNodeConfig(std::string_view type);

// A new node: a fresh UUID, the type, the kind's title as label (nodeKindInfo), the position and
// defaultNodeConfig(type). Any thread.
WorkflowNode createNode(std::string_view type, double x, double y);

// The default workflow "默认工作流": start (80, 180) → llm (380, 180) → end (680, 180), with
// fresh UUIDs everywhere and edges without ports or labels. Any thread.
WorkflowGraph createDefaultWorkflow();

}  // namespace kivotra::workflow
