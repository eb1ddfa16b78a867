// The problems validation finds, in order, for the cases the editor meets.
#include <gtest/gtest.h>

#include "core/workflow/node_factory.h"
#include "core/workflow/workflow_validation.h"

namespace kivotra::workflow {
namespace {

using Problems = std::vector<std::string>;

// Builds small graphs by hand and compares the complete list of messages from validateWorkflow, so
// a missing, extra or reordered problem fails the test. The helpers set only the members the rules
// need and leave the rest at their defaults. The last argument of validateWorkflow lists the
// models that exist, against which the model chosen in an llm node is checked.
WorkflowNode node(const char* id, const char* type, const char* label,
                  Json config = Json::object()) {
  WorkflowNode n;
  n.id = id;
  n.type = type;
  n.label = label;
  n.config = std::move(config);
  return n;
}

WorkflowEdge edge(const char* source, const char* target) {
  WorkflowEdge e;
  // Joining s to o gives the id "s-o", unique as long as a test joins the same pair only once.
  e.id = std::string(source) + "-" + target;
  e.source = source;
  e.target = target;
  return e;
}

model::ModelConfig modelWithId(const char* id) {
  model::ModelConfig config;
  config.id = id;
  return config;
}

TEST(ValidateWorkflow, EmptyCanvasAndStartCount) {
  EXPECT_EQ(validateWorkflow({}, {}, {}),
            (Problems{"必须且只能有一个开始节点，当前为 0 个。", "至少需要一个结束或输出节点。"}));
  // Two start nodes: the count, and neither is asked for an input edge.
  std::vector<WorkflowNode> nodes = {
      node("a", "start", "甲", {{"inputs", Json::parse(R"([{"name":"x"}])")}}),
      node("b", "start", "乙", {{"inputs", Json::parse(R"([{"name":"x"}])")}}),
      node("o", "output", "出")};
  std::vector<WorkflowEdge> edges = {edge("a", "o"), edge("b", "o")};
  EXPECT_EQ(validateWorkflow(nodes, edges, {}),
            (Problems{"必须且只能有一个开始节点，当前为 2 个。"}));
}

TEST(ValidateWorkflow, DefaultWorkflowNeedsOnlyAModel) {
  WorkflowGraph graph = createDefaultWorkflow();
  EXPECT_EQ(validateWorkflow(graph.nodes, graph.edges, {}), (Problems{"大模型 未选择模型。"}));
  // Node 1 of the default workflow is its llm node, the one named in the message above.
  graph.nodes[1].config["modelConfigId"] = "m1";
  std::vector<model::ModelConfig> models = {modelWithId("m1")};
  EXPECT_EQ(validateWorkflow(graph.nodes, graph.edges, models), Problems{});
  // The chosen model is deleted.
  EXPECT_EQ(validateWorkflow(graph.nodes, graph.edges, {}),
            (Problems{"大模型 选择的模型已不存在。"}));
}

TEST(ValidateWorkflow, EveryNodeRuleInOrder) {
  // Problems come out node by node in the order of this list. A second "a" gives one duplicate
  // message, and "1x" and the empty name are invalid. Of the three bindings only the middle one is
  // complete, so the same message appears twice, and a prompt of spaces counts as empty.
  std::vector<WorkflowNode> nodes = {
      node("s", "start", "开始",
           {{"inputs", Json::parse(R"([{"name":"a"},{"name":"a"},{"name":"1x"},{"name":""}])")}}),
      node("c", "comment", "注释"),  // no edges: fine
      node("o", "output", "输出"),   // an input edge, no output edge: fine
      node("h", "http-request", "请求", {{"url", ""}}),
      node("p", "plugin", "插件"),
      node("l", "llm", "模型",
           {{"inputBindings",
             Json::parse(R"([{"name":"x","source":""},{"name":"y","source":"y"},{}])")},
            {"modelConfigId", "m1"},
            {"prompt", "  "},
            {"outputFormat", "json"},
            {"outputSchema", Json::array()}}),
      node("m", "llm", "Markdown",
           {{"modelConfigId", "m1"}, {"userPrompt", "hi"}, {"outputFormat", "markdown"}}),
      node("x", "mystery", "未知"),
  };
  // A chain from s to x with o as a side branch; c is left out on purpose. Only x, of an unknown
  // type, lacks an output edge it needs.
  std::vector<WorkflowEdge> edges = {edge("s", "o"), edge("s", "h"), edge("h", "p"),
                                     edge("p", "l"), edge("l", "m"), edge("m", "x")};
  std::vector<model::ModelConfig> models = {modelWithId("m1")};
  EXPECT_EQ(
      validateWorkflow(nodes, edges, models),
      (Problems{"开始 存在重复变量“a”。", "开始 的变量“1x”名称无效。", "开始 的变量“”名称无效。",
                "请求 未配置 URL。", "插件 未选择工具。", "模型 存在未完成的输入变量绑定。",
                "模型 存在未完成的输入变量绑定。", "模型 的用户提示词不能为空。",
                "模型 的 JSON 输出至少需要一个字段。", "未知 没有输出连线。"}));
}

TEST(ValidateWorkflow, StartWithoutInputs) {
  // Here inputs is a string and not a list, which counts as having no variables.
  std::vector<WorkflowNode> nodes = {node("s", "start", "开始", {{"inputs", "none"}}),
                                     node("e", "end", "结束")};
  std::vector<WorkflowEdge> edges = {edge("s", "e")};
  EXPECT_EQ(validateWorkflow(nodes, edges, {}), (Problems{"开始 至少需要一个输入变量。"}));
}

}  // namespace
}  // namespace kivotra::workflow
