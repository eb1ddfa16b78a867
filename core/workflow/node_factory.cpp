#include "core/workflow/node_factory.h"

#include <string>
#include <utility>

#include "core/base/uuid.h"
#include "core/workflow/node_catalog.h"

namespace kivotra::workflow {
namespace {

Json inputVariable() {
  return {{"id", base::newUuid()},     {"name", "input"},  {"type", "string"},
          {"description", "用户输入"}, {"required", true}, {"default", ""}};
}

Json inputBinding() {
  return {{"id", base::newUuid()}, {"name", "input"}, {"source", "input"}};
}

Json outputField() {
  return {{"id", base::newUuid()},
          {"name", "output"},
          {"type", "string"},
          {"description", ""},
          {"required", true}};
}

WorkflowEdge plainEdge(const WorkflowNode& source, const WorkflowNode& target) {
  WorkflowEdge edge;
  edge.id = base::newUuid();
  edge.source = source.id;
  edge.target = target.id;
  return edge;
}

}  // namespace

Json defaultNodeConfig(std::string_view type) {
  Json config = Json::object();
  if (type == "start") {
    config["inputs"] = Json::array({inputVariable()});
  } else if (type == "llm") {
    config["systemPrompt"] = "你是一个可靠、准确的助手。";
    config["userPrompt"] = "{{input}}";
    config["inputBindings"] = Json::array({inputBinding()});
    config["modelConfigId"] = "";
    config["temperature"] = 0.7;
    config["topP"] = 0.9;
    config["maxTokens"] = 2048;
    config["outputFormat"] = "text";
    config["outputSchema"] = Json::array({outputField()});
    config["outputVariable"] = "output";
  } else if (type == "react-agent") {
    config["systemPrompt"] = "你是一个可以使用工具解决问题的智能体。";
    config["userPrompt"] = "{{input}}";
    config["inputBindings"] = Json::array({inputBinding()});
    config["modelConfigId"] = "";
    config["maxIterations"] = 5;
    config["toolNames"] = Json::array();
    config["outputVariable"] = "output";
  } else if (type == "condition") {
    config["expression"] = "{{input}}";
    config["operator"] = "not_empty";
    config["value"] = "";
  } else if (type == "variable") {
    config["variable"] = "value";
    config["value"] = "{{input}}";
  } else if (type == "variable-merge") {
    config["variables"] = "input,result";
    config["outputVariable"] = "merged";
  } else if (type == "text-editor") {
    config["template"] = "{{input}}";
    config["outputVariable"] = "text";
  } else if (type == "plugin") {
    config["toolName"] = "";
    config["arguments"] = "{}";
  } else if (type == "http-request") {
    config["method"] = "GET";
    config["url"] = "";
    config["headers"] = "{}";
    config["body"] = "";
    config["outputVariable"] = "response";
  } else if (type == "memory") {
    config["action"] = "summary";
  } else if (type == "output" || type == "end") {
    config["value"] = "{{result}}";
  }
  return config;
}

WorkflowNode createNode(std::string_view type, double x, double y) {
  WorkflowNode node;
  node.id = base::newUuid();
  node.type = std::string(type);
  node.label = std::string(nodeKindInfo(type).title);
  node.x = x;
  node.y = y;
  node.config = defaultNodeConfig(type);
  return node;
}

WorkflowGraph createDefaultWorkflow() {
  WorkflowGraph graph;
  graph.id = base::newUuid();
  graph.name = kDefaultWorkflowName;
  graph.nodes.push_back(createNode("start", 80, 180));
  graph.nodes.push_back(createNode("llm", 380, 180));
  graph.nodes.push_back(createNode("end", 680, 180));
  graph.edges.push_back(plainEdge(graph.nodes[0], graph.nodes[1]));
  graph.edges.push_back(plainEdge(graph.nodes[1], graph.nodes[2]));
  return graph;
}

}  // namespace kivotra::workflow
