// The node catalog, the default configuration of each kind, new nodes and the default workflow.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/base/json_util.h"
#include "core/base/uuid.h"
#include "core/workflow/node_catalog.h"
#include "core/workflow/node_factory.h"

namespace kivotra::workflow {
namespace {

TEST(NodeCatalog, HoldsTheTwentyTwoKindsInOrder) {
  struct Row {
    const char* type;
    const char* title;
    const char* description;
    const char* category;
    const char* color;
    bool executable;
  };
  const Row expected[] = {
      {"start", "开始", "定义工作流输入", "基础", "#22c55e", true},
      {"end", "结束", "定义最终输出", "基础", "#ef4444", true},
      {"input", "输入", "接收结构化数据", "基础", "#14b8a6", true},
      {"output", "输出", "输出节点结果", "基础", "#06b6d4", true},
      {"llm", "大模型", "提示词与模型推理", "智能", "#8b5cf6", true},
      {"react-agent", "智能体", "ReAct 工具调用循环", "智能", "#7c3aed", true},
      {"intent", "意图识别", "识别输入意图并分流", "智能", "#a855f7", false},
      {"questioner", "提问器", "暂停并向用户提问", "智能", "#d946ef", false},
      {"knowledge-retrieval", "知识检索", "检索关联知识库", "智能", "#c026d3", false},
      {"condition", "条件分支", "按表达式选择路径", "逻辑", "#f59e0b", true},
      {"loop", "循环", "循环处理数组或条件", "逻辑", "#f97316", false},
      {"continue", "继续循环", "进入下一次循环", "逻辑", "#fb923c", false},
      {"break", "退出循环", "终止当前循环", "逻辑", "#ea580c", false},
      {"variable", "变量赋值", "设置流程变量", "数据", "#0ea5e9", true},
      {"variable-merge", "变量聚合", "合并多个变量", "数据", "#0284c7", true},
      {"text-editor", "文本处理", "模板拼接与转换", "数据", "#0891b2", true},
      {"code", "代码", "执行 JavaScript 代码", "数据", "#64748b", false},
      {"plugin", "插件", "调用已配置工具", "集成", "#2563eb", true},
      {"http-request", "HTTP 请求", "调用 REST API", "集成", "#1d4ed8", true},
      {"sub-workflow", "子工作流", "调用其他工作流", "集成", "#4f46e5", false},
      {"memory", "记忆", "读取或写入记忆", "集成", "#059669", true},
      {"comment", "注释", "画布说明，不参与执行", "基础", "#94a3b8", true},
  };
  auto catalog = nodeCatalog();
  ASSERT_EQ(catalog.size(), std::size(expected));
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    SCOPED_TRACE(expected[i].type);
    EXPECT_EQ(catalog[i].type, expected[i].type);
    EXPECT_EQ(catalog[i].title, expected[i].title);
    EXPECT_EQ(catalog[i].description, expected[i].description);
    EXPECT_EQ(catalog[i].category, expected[i].category);
    EXPECT_EQ(catalog[i].color, expected[i].color);
    EXPECT_EQ(catalog[i].executable, expected[i].executable);
    EXPECT_EQ(&nodeKindInfo(expected[i].type), &catalog[i]);
  }
  std::vector<std::string_view> categories(nodeCategories().begin(), nodeCategories().end());
  EXPECT_EQ(categories, (std::vector<std::string_view>{"基础", "智能", "逻辑", "数据", "集成"}));
}

TEST(NodeCatalog, UnknownTypesLookLikeStart) {
  for (const char* type : {"", "Start", "sorvane-loop"}) {
    EXPECT_EQ(nodeKindInfo(type).type, "start") << type;
    EXPECT_FALSE(isKnownNodeType(type)) << type;
  }
}

// The config with each list element's fresh `id` replaced by "<id>", after checking it is a
// UUID that no other element has.
Json maskIds(Json config, std::set<std::string>& seen) {
  for (auto& [key, value] : config.items()) {
    if (!value.is_array()) continue;
    for (Json& element : value) {
      if (!element.is_object() || !element.contains("id")) continue;
      std::string id = element["id"];
      EXPECT_TRUE(base::isUuidV4(id)) << id;
      EXPECT_TRUE(seen.insert(id).second) << "id used twice: " << id;
      element["id"] = "<id>";
    }
  }
  return config;
}

struct DefaultConfigCase {
  const char* type;
  const char* config;  // with "<id>" for fresh ids
};
void PrintTo(const DefaultConfigCase& c, std::ostream* os) {
  *os << c.type;
}

class DefaultConfigCases : public ::testing::TestWithParam<DefaultConfigCase> {};

TEST_P(DefaultConfigCases, NewNodesTakeAFreshCopy) {
  std::set<std::string> seen;
  WorkflowNode a = createNode(GetParam().type, 10, 20.5);
  WorkflowNode b = createNode(GetParam().type, 0, 0);
  EXPECT_EQ(base::dumpJson(maskIds(a.config, seen)), GetParam().config);
  EXPECT_EQ(base::dumpJson(maskIds(b.config, seen)), GetParam().config);  // no shared ids
  EXPECT_TRUE(base::isUuidV4(a.id));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.type, GetParam().type);
  EXPECT_EQ(a.label, nodeKindInfo(GetParam().type).title);
  EXPECT_EQ(base::dumpJson(nodeToJson(a)).find(R"("x":10,"y":20.5,"config":)") != std::string::npos,
            true);
}

INSTANTIATE_TEST_SUITE_P(
    Workflow, DefaultConfigCases,
    ::testing::Values(
        DefaultConfigCase{"start", R"({"inputs":[{"id":"<id>","name":"input","type":"string",)"
                                   R"("description":"用户输入","required":true,"default":""}]})"},
        DefaultConfigCase{
            "llm",
            R"({"systemPrompt":"你是一个可靠、准确的助手。","userPrompt":"{{input}}",)"
            R"("inputBindings":[{"id":"<id>","name":"input","source":"input"}],)"
            R"("modelConfigId":"","temperature":0.7,"topP":0.9,"maxTokens":2048,)"
            R"("outputFormat":"text","outputSchema":[{"id":"<id>","name":"output",)"
            R"("type":"string","description":"","required":true}],"outputVariable":"output"})"},
        DefaultConfigCase{
            "react-agent",
            R"({"systemPrompt":"你是一个可以使用工具解决问题的智能体。","userPrompt":"{{input}}",)"
            R"("inputBindings":[{"id":"<id>","name":"input","source":"input"}],)"
            R"("modelConfigId":"","maxIterations":5,"toolNames":[],"outputVariable":"output"})"},
        DefaultConfigCase{"condition",
                          R"({"expression":"{{input}}","operator":"not_empty","value":""})"},
        DefaultConfigCase{"variable", R"({"variable":"value","value":"{{input}}"})"},
        DefaultConfigCase{"variable-merge",
                          R"({"variables":"input,result","outputVariable":"merged"})"},
        DefaultConfigCase{"text-editor", R"({"template":"{{input}}","outputVariable":"text"})"},
        DefaultConfigCase{"plugin", R"({"toolName":"","arguments":"{}"})"},
        DefaultConfigCase{"http-request", R"({"method":"GET","url":"","headers":"{}","body":"",)"
                                          R"("outputVariable":"response"})"},
        DefaultConfigCase{"memory", R"({"action":"summary"})"},
        DefaultConfigCase{"output", R"({"value":"{{result}}"})"},
        DefaultConfigCase{"end", R"({"value":"{{result}}"})"}, DefaultConfigCase{"input", "{}"},
        DefaultConfigCase{"intent", "{}"}, DefaultConfigCase{"code", "{}"},
        DefaultConfigCase{"comment", "{}"}, DefaultConfigCase{"sub-workflow", "{}"},
        // Unknown: drawn as start, but without start's inputs.
        DefaultConfigCase{"mystery", "{}"}));

TEST(DefaultWorkflow, StartModelEndInALine) {
  WorkflowGraph a = createDefaultWorkflow();
  WorkflowGraph b = createDefaultWorkflow();
  EXPECT_TRUE(base::isUuidV4(a.id));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.name, "默认工作流");
  ASSERT_EQ(a.nodes.size(), 3u);
  const char* types[] = {"start", "llm", "end"};
  const double xs[] = {80, 380, 680};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a.nodes[i].type, types[i]);
    EXPECT_EQ(a.nodes[i].label, nodeKindInfo(types[i]).title);
    EXPECT_EQ(a.nodes[i].x, xs[i]);
    EXPECT_EQ(a.nodes[i].y, 180);
    EXPECT_NE(a.nodes[i].id, b.nodes[i].id);
  }
  ASSERT_EQ(a.edges.size(), 2u);
  // Edges of the default workflow carry no ports and no labels at all.
  EXPECT_EQ(base::dumpJson(edgeToJson(a.edges[0])),
            R"({"id":")" + a.edges[0].id + R"(","source":")" + a.nodes[0].id + R"(","target":")" +
                a.nodes[1].id + R"("})");
  EXPECT_EQ(a.edges[1].source, a.nodes[1].id);
  EXPECT_EQ(a.edges[1].target, a.nodes[2].id);
  EXPECT_EQ(sourcePort(a.edges[1]), "default");
  EXPECT_TRUE(base::isUuidV4(a.edges[0].id));
  EXPECT_NE(a.edges[0].id, a.edges[1].id);
}

}  // namespace
}  // namespace kivotra::workflow
