#pragma once
// A node kind: its catalog entry, the config a new node of it gets, what validation asks of it
// and how the executor runs it. Every kind is one file in core/workflow/nodes/ that returns its
// NodeKind; nodes/node_kinds.cpp lists them in catalog order.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/task.h"
#include "core/model/host_bridge.h"
#include "core/model/model_config.h"
#include "core/workflow/node_catalog.h"
#include "core/workflow/run_types.h"
#include "core/workflow/run_values.h"
#include "core/workflow/workflow_graph.h"

namespace kivotra::workflow {

// What every node of one run shares. Everything referred to outlives the run.
struct RunContext {
  model::HostBridge& host;
  const RunAgent& agent;
  const model::ModelConfig* runModel;  // the model chosen for the run; null: none was
  std::span<const model::ModelConfig> models;
  std::function<std::int64_t()> now;  // milliseconds since the epoch
  // The largest value a template of this run may produce.
  std::size_t templateValueLimit = kMaxTemplateValueBytes;
};

// Receives each trace a node makes while it runs alone (node debugging).
using TraceSink = std::function<void(std::string type, std::string title, Json data)>;

// One execution of one node. `variables` are the run's, changed in place.
struct NodeCall {
  const WorkflowNode& node;
  const RunContext& run;
  RunVariables& variables;
  std::function<void(const std::string& piece)> onChunk;  // each streamed text piece
  TraceSink onTrace;                                      // empty in a whole run

  void trace(std::string type, std::string title, Json data) const {
    if (onTrace) onTrace(std::move(type), std::move(title), std::move(data));
  }
};

using NodeExecution = base::Task<Result<NodeResult>>;

// What validation of one node may consult besides the node itself.
struct ValidationContext {
  std::span<const model::ModelConfig> models;
};
using Problems = std::vector<std::string>;

struct NodeKind {
  NodeCatalogEntry entry;
  // The config of a new node; null for kinds that start with an empty object.
  Json (*defaultConfig)() = nullptr;
  // Whether a node of this kind must have an incoming, and an outgoing, edge.
  bool needsInputEdge = true;
  bool needsOutputEdge = true;
  // Appends the kind's own problems (after the edge checks); null for none.
  void (*validate)(const WorkflowNode& node, const ValidationContext& context,
                   Problems& problems) = nullptr;
  // Runs one node; null for kinds the executor does not run (entry.executable is false).
  NodeExecution (*execute)(NodeCall& call) = nullptr;
};

// Every kind, in catalog order. Any thread.
std::span<const NodeKind> nodeKinds();

// The kind of `type`, or null for a type the catalog does not know. Any thread.
const NodeKind* findNodeKind(std::string_view type);

}  // namespace kivotra::workflow
