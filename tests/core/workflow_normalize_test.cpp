// normalizeWorkflows: what an agent's `workflows` member becomes, whatever it was stored as.
#include "core/workflow/workflow_normalize.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/json_util.h"
#include "core/base/uuid.h"
#include "core/workflow/node_factory.h"

namespace kivotra::workflow {
namespace {

Json parse(const char* text) {
  auto parsed = base::parseJson(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Json());
}

// The nodes (kind and position) and edges (by node index) of a graph, without its fresh ids.
std::string shapeOf(const WorkflowGraph& graph) {
  std::string out = graph.name + ":";
  auto indexOf = [&](const std::string& id) {
    for (std::size_t i = 0; i < graph.nodes.size(); ++i)
      if (graph.nodes[i].id == id) return std::to_string(i);
    return std::string("?");
  };
  for (const WorkflowNode& node : graph.nodes)
    out += " " + node.type + "@" + base::dumpJson(base::jsonNumber(node.x)) + "," +
           base::dumpJson(base::jsonNumber(node.y));
  out += " |";
  for (const WorkflowEdge& edge : graph.edges)
    out += " " + indexOf(edge.source) + ">" + indexOf(edge.target);
  return out;
}

class NotAListOrEmpty : public ::testing::TestWithParam<const char*> {};

TEST_P(NotAListOrEmpty, GivesOneDefaultWorkflow) {
  std::vector<WorkflowGraph> graphs = normalizeWorkflows(parse(GetParam()));
  ASSERT_EQ(graphs.size(), 1u);
  EXPECT_EQ(shapeOf(graphs[0]), "默认工作流: start@80,180 llm@380,180 end@680,180 | 0>1 1>2");
  EXPECT_TRUE(base::isUuidV4(graphs[0].id));
  EXPECT_EQ(graphs[0].nodes[1].config.size(), createNode("llm", 0, 0).config.size());
}

INSTANTIATE_TEST_SUITE_P(Workflow, NotAListOrEmpty,
                         ::testing::Values("null", R"({"id":"g","nodes":[]})", "[]", R"("text")"));

struct NormalizeCase {
  const char* name;
  const char* stored;    // the value of `workflows`
  const char* expected;  // graphsToJson of the result; "<new>" for a fresh id
};
void PrintTo(const NormalizeCase& c, std::ostream* os) {
  *os << c.name;
}

class NormalizeCases : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeCases, Normalises) {
  Json result = graphsToJson(normalizeWorkflows(parse(GetParam().stored)));
  for (Json& graph : result) {
    std::string id = graph["id"];
    if (id == "g") continue;
    EXPECT_TRUE(base::isUuidV4(id)) << id;
    graph["id"] = "<new>";
  }
  EXPECT_EQ(base::dumpJson(result), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Workflow, NormalizeCases,
    ::testing::Values(
        NormalizeCase{"EmptyElement", "[{}]",
                      R"([{"id":"<new>","name":"默认工作流","nodes":[],"edges":[]}])"},
        NormalizeCase{"EmptyIdAndNameAndListsThatAreNone",
                      R"([{"id":"","name":"","nodes":{"a":1},"edges":"x"}])",
                      R"([{"id":"<new>","name":"默认工作流","nodes":[],"edges":[]}])"},
        NormalizeCase{
            "LegacyPromptBecomesTheUserPrompt",
            R"([{"id":"g","name":"n","nodes":[{"id":"1","type":"llm","label":"L","x":1,)"
            R"("y":2,"config":{"prompt":"旧 {{input}}","temperature":0.3}}],"edges":[]}])",
            R"([{"id":"g","name":"n","nodes":[{"id":"1","type":"llm","label":"L","x":1,)"
            R"("y":2,"config":{"prompt":"旧 {{input}}","temperature":0.3,"systemPrompt":"",)"
            R"("userPrompt":"旧 {{input}}","outputFormat":"text","outputVariable":"output"}}],)"
            R"("edges":[]}])"},
        NormalizeCase{
            "EmptyTextsStayEmptyAndNullCountsAsAbsent",
            R"([{"id":"g","name":"n","nodes":[{"id":"1","type":"react-agent","label":"A",)"
            R"("x":0,"y":0,"config":{"userPrompt":"","prompt":"legacy","systemPrompt":null,)"
            R"("outputFormat":"json","outputVariable":""}}],"edges":[]}])",
            R"([{"id":"g","name":"n","nodes":[{"id":"1","type":"react-agent","label":"A",)"
            R"("x":0,"y":0,"config":{"userPrompt":"","prompt":"legacy","systemPrompt":"",)"
            R"("outputFormat":"json","outputVariable":""}}],"edges":[]}])"},
        NormalizeCase{"ModelNodeWithoutConfig",
                      R"([{"id":"g","name":"n","nodes":[{"id":"1","type":"llm"}],"edges":[]}])",
                      R"([{"id":"g","name":"n","nodes":[{"id":"1","type":"llm","label":"",)"
                      R"("x":0,"y":0,"config":{"systemPrompt":"","userPrompt":"{{input}}",)"
                      R"("outputFormat":"text","outputVariable":"output"}}],"edges":[]}])"},
        // Other kinds are left alone, unknown kinds and unknown members included; the graph's
        // own unknown members are kept too.
        NormalizeCase{
            "OtherNodesEdgesAndUnknownMembersKept",
            R"([{"id":"g","name":"n","nodes":[{"id":"1","type":"condition","label":"C","x":0,)"
            R"("y":0,"config":{"operator":"equals"},"width":200},{"id":"2","type":"sorvane-x",)"
            R"("label":"?","x":0,"y":0,"config":{"sorvaneData":{"k":1}}}],"edges":[{"id":"e",)"
            R"("source":"1","target":"2","sourceHandle":"true","targetHandle":null,)"
            R"("label":"是","data":{}}],"viewport":{"zoom":1}}])",
            R"([{"id":"g","name":"n","nodes":[{"id":"1","type":"condition","label":"C","x":0,)"
            R"("y":0,"config":{"operator":"equals"},"width":200},{"id":"2","type":"sorvane-x",)"
            R"("label":"?","x":0,"y":0,"config":{"sorvaneData":{"k":1}}}],"edges":[{"id":"e",)"
            R"("source":"1","target":"2","sourceHandle":"true","targetHandle":null,)"
            R"("label":"是","data":{}}],"viewport":{"zoom":1}}])"},
        NormalizeCase{"EveryElementKeepsItsPlace", R"([{"id":"g","name":"a"},{"name":"b"},5])",
                      R"([{"id":"g","name":"a","nodes":[],"edges":[]},{"id":"<new>","name":"b",)"
                      R"("nodes":[],"edges":[]},{"id":"<new>","name":"默认工作流","nodes":[],)"
                      R"("edges":[]}])"}));

}  // namespace
}  // namespace kivotra::workflow
