// Workflow files: reading the own format, Sorvane documents and agent documents, writing both
// formats, the Sorvane kind numbers and variable schemas, and the indented JSON text.
#include "core/workflow/workflow_files.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json_util.h"
#include "core/base/uuid.h"
#include "core/base/web_json.h"
#include "core/workflow/node_factory.h"
#include "core/workflow/sorvane_format.h"

namespace kivotra::workflow {
namespace {

Json parse(const std::string& text) {
  auto parsed = base::parseJson(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Json());
}

WorkflowNode node(const char* id, const char* type, Json config) {
  WorkflowNode made;
  made.id = id;
  made.type = type;
  made.label = type;
  made.config = std::move(config);
  return made;
}

WorkflowGraph graphOf(std::vector<WorkflowNode> nodes) {
  WorkflowGraph graph;
  graph.id = "g";
  graph.name = "流程";
  graph.nodes = std::move(nodes);
  return graph;
}

// The Sorvane document's node with id `id`.
const Json& sorvaneNode(const Json& document, const std::string& id) {
  for (const Json& node : document["schema"]["nodes"])
    if (node["id"] == id) return node;
  static const Json none;
  ADD_FAILURE() << "no node " << id;
  return none;
}

TEST(WebJsonTextIndented, MatchesTheWebPlatformsIndentedWriter) {
  struct Case {
    const char* json;
    int indent;
    const char* text;  // what JSON.stringify(value, null, indent) gives
  };
  const Case cases[] = {
      {R"({"z":2.0,"a":[1,-1,1e-7,[],{}],"s":"x\n\"\\\u0001/é😀","n":null,)"
       R"("o":{"k":{"t":true,"f":false}},"e":{}})",
       2,
       "{\n  \"z\": 2,\n  \"a\": [\n    1,\n    -1,\n    1e-7,\n    [],\n    {}\n  ],\n"
       "  \"s\": \"x\\n\\\"\\\\\\u0001/é😀\",\n  \"n\": null,\n  \"o\": {\n    \"k\": {\n"
       "      \"t\": true,\n      \"f\": false\n    }\n  },\n  \"e\": {}\n}"},
      {"[80.0,0.5]", 2, "[\n  80,\n  0.5\n]"},
      {R"({"a":[1]})", 12, "{\n          \"a\": [\n                    1\n          ]\n}"},
      {R"({"a":[1]})", 0, R"({"a":[1]})"},
      {R"("t")", 2, R"("t")"},
      {"{}", 2, "{}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(base::webJsonTextIndented(parse(c.json), c.indent), c.text) << c.json;
}

TEST(ReadWorkflowDocument, RefusesTextsThatHoldNoWorkflow) {
  const char* texts[] = {
      "not json",
      "[]",
      R"({"name":"x"})",
      // Types that are numbers rather than texts of digits do not make a Sorvane document.
      R"({"schema":{"nodes":[{"id":"a","type":15}],"edges":[]}})",
      R"({"nodes":{},"edges":[]})",
      R"({"nodes":[],"edges":"none"})",
      R"({"workflows":[]})",
      R"({"workflows":[{"name":"w","nodes":[]}]})",
  };
  for (const char* text : texts)
    EXPECT_FALSE(readWorkflowDocument(text)) << text;
  EXPECT_FALSE(isSorvaneDocument(parse(R"({"nodes":[{"type":15}],"edges":[]})")));
}

TEST(ReadWorkflowDocument, TakesTheOwnFormatBackUnchanged) {
  WorkflowGraph graph = createDefaultWorkflow();
  graph.name = "客服流程";
  graph.extra["version"] = 3;
  graph.nodes.push_back(node("n", "no-such-kind", {{"keep", Json::array({1.5, "x"})}}));
  graph.edges.front().extra["animated"] = true;
  graph.edges.front().sourceHandle = Json(nullptr);

  ExportedWorkflow file = exportOwnFormat(graph);
  EXPECT_EQ(file.fileName, "客服流程.workflow.json");
  EXPECT_EQ(file.mediaType, "application/json");
  EXPECT_NE(file.text.find("\n  \"name\": \"客服流程\",\n"), std::string::npos) << file.text;
  EXPECT_NE(file.text.find("\"x\": 80,"), std::string::npos) << file.text;
  EXPECT_EQ(readWorkflowDocument(file.text), graph);
}

TEST(ReadWorkflowDocument, TakesTheFirstWorkflowOfAnAgentDocument) {
  WorkflowGraph first = createDefaultWorkflow();
  WorkflowGraph second = createDefaultWorkflow();
  Json agent = {{"name", "助手"}, {"workflows", graphsToJson({first, second})}};
  EXPECT_EQ(readWorkflowDocument(base::webJsonText(agent)), first);
}

TEST(Sorvane, ReadsEachNumberAsItsKindAndWritesTheCurrentNumber) {
  struct Case {
    Json type;
    const char* kind;
    const char* written;
  };
  const Case cases[] = {
      {"1", "start", "15"},       {"15", "start", "15"},
      {"2", "end", "16"},         {"16", "end", "16"},
      {"3", "llm", "3"},          {"21", "react-agent", "21"},
      {"8", "input", "8"},        {"9", "output", "9"},
      {"17", "variable", "17"},   {"22", "knowledge-retrieval", "22"},
      {"99", "comment", "99"},    {"42", "comment", "99"},
      {"03", "comment", "99"},    {7, "questioner", "7"},
      {nullptr, "comment", "99"},
  };
  Json nodes = Json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    nodes.push_back({{"id", i}, {"type", cases[i].type}});
  Json document = {{"schema", {{"nodes", nodes}, {"edges", Json::array()}}}};
  ASSERT_TRUE(isSorvaneDocument(document));

  WorkflowGraph graph = importSorvane(document);
  Json exported = exportSorvane(graph);
  ASSERT_EQ(graph.nodes.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(graph.nodes[i].id, std::to_string(i));
    EXPECT_EQ(graph.nodes[i].type, c.kind) << c.type;
    EXPECT_EQ(graph.nodes[i].label, c.kind) << "an untitled node is labelled with its kind";
    EXPECT_EQ(exported["schema"]["nodes"][i]["type"], c.written) << c.type;
  }
}

TEST(Sorvane, ImportsModelNodesFromTheirParameters) {
  Json document = parse(R"({"name":"","nodes":[
    {"id":"bare","type":"3","data":{}},
    {"id":"full","type":"3","meta":{"position":{"x":12.5,"y":-4}},"data":{
      "title":"总结","output_format":"markdown",
      "inputs":{"llmParam":{"systemPrompt":{"type":"template","content":"你好"},
                            "prompt":{"type":"template","content":"{{q}}"},
                            "model":{"id":42,"name":"qwen","type":"chat"}},
                "inputParameters":{"q":{"type":"ref","content":["s","query"]},"plain":{}}},
      "outputs":{"type":"object","properties":{"summary":{"type":"string"}},
                 "required":["summary"]}}},
    {"id":"json","type":"3","data":{"output_format":"json",
      "outputs":{"properties":{"a":{"type":"number"}}}}}],"edges":[]})");
  WorkflowGraph graph = importSorvane(document);
  EXPECT_EQ(graph.name, kImportedSorvaneName);
  EXPECT_TRUE(base::isUuidV4(graph.id));
  ASSERT_EQ(graph.nodes.size(), 3u);

  const Json& bare = graph.nodes[0].config;
  EXPECT_EQ(bare["inputBindings"], Json::array());
  EXPECT_EQ(bare["userPrompt"], "{{input}}");
  EXPECT_EQ(bare["systemPrompt"], "");
  EXPECT_EQ(bare["outputFormat"], "text");
  EXPECT_EQ(bare["outputVariable"], "output");

  const WorkflowNode& full = graph.nodes[1];
  EXPECT_EQ(full.label, "总结");
  EXPECT_EQ(full.x, 12.5);
  EXPECT_EQ(full.y, -4);
  const Json& bindings = full.config["inputBindings"];
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0]["name"], "q");
  EXPECT_EQ(bindings[0]["source"], "query");
  EXPECT_EQ(bindings[1]["source"], "plain") << "no ref: the source is the parameter's name";
  EXPECT_TRUE(base::isUuidV4(bindings[0]["id"].get<std::string>()));
  EXPECT_EQ(full.config["systemPrompt"], "你好");
  EXPECT_EQ(full.config["userPrompt"], "{{q}}");
  EXPECT_EQ(full.config["modelConfigId"], "42");
  EXPECT_EQ(full.config["modelName"], "qwen");
  EXPECT_EQ(full.config["modelType"], "chat");
  EXPECT_EQ(full.config["outputFormat"], "markdown");
  EXPECT_EQ(full.config["outputVariable"], "summary");
  EXPECT_EQ(full.config["outputSchema"][0]["required"], true);

  EXPECT_EQ(graph.nodes[2].config["outputVariable"], "output");
  EXPECT_EQ(graph.nodes[2].config["outputSchema"][0]["name"], "a");
}

TEST(Sorvane, RefersBindingsToTheNodeThatDeclaresTheirSource) {
  Json input = {{"name", "query"}};
  Json field = {{"name", "score"}};
  Json bindings = Json::array();
  for (const char* source : {"query", "answer", "score", "late", "answer.text", "unknown"})
    bindings.push_back({{"name", source}, {"source", source}});
  WorkflowGraph graph = graphOf({
      // A start node declares only its inputs, whatever else its config holds.
      node("bare-start", "start", {{"outputVariable", "late"}}),
      node("start", "start", {{"inputs", Json::array({input})}}),
      node("llm", "llm", {{"outputVariable", "answer"}, {"outputSchema", Json::array({field})}}),
      node("var", "variable-merge", {{"outputVariable", "late"}}),
      node("user", "react-agent", {{"inputBindings", bindings}}),
  });
  Json exported = exportSorvane(graph);
  const Json& parameters = sorvaneNode(exported, "user")["data"]["inputs"]["inputParameters"];
  struct Case {
    const char* source;
    const char* declaring;
  };
  const Case cases[] = {{"query", "start"}, {"answer", "llm"},   {"score", "llm"},
                        {"late", "var"},    {"answer.text", ""}, {"unknown", ""}};
  int index = 0;
  for (const Case& c : cases) {
    Json expected = {{"type", "ref"},
                     {"content", Json::array({c.declaring, c.source})},
                     {"extra", {{"index", index++}}}};
    EXPECT_EQ(parameters[c.source], expected) << c.source;
  }
}

TEST(Sorvane, EndNodeKeepsValueAndStreamingThroughAFile) {
  WorkflowNode end = node("end", "end", {{"value", "{{answer}}"}, {"streaming", true}});
  WorkflowNode output = node("out", "output", Json::object());
  WorkflowGraph graph = graphOf({end, output});

  Json data = sorvaneNode(exportSorvane(graph), "end")["data"];
  EXPECT_EQ(data, parse(R"({"title":"end","inputs":{"inputParameters":{},"streaming":true,
      "content":{"type":"template","content":"{{answer}}"}},"streaming":false})"));

  ExportedWorkflow file = exportSorvaneFormat(graph);
  EXPECT_EQ(file.fileName, "流程.sorvane.json");
  auto back = readWorkflowDocument(file.text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "流程");
  EXPECT_EQ(back->nodes[0].config, parse(R"({"value":"{{answer}}","streaming":true})"));
  EXPECT_EQ(back->nodes[1].config, parse(R"({"value":"{{result}}","streaming":false})"));
}

TEST(Sorvane, CarriesKindsItDoesNotModelAsData) {
  WorkflowNode memory = createNode("memory", 10, 20);
  memory.id = "m";
  WorkflowGraph graph = graphOf({memory});
  Json exported = exportSorvane(graph);
  const Json& written = sorvaneNode(exported, "m");
  EXPECT_EQ(written["type"], "99");
  EXPECT_EQ(written["data"], (Json{{"title", "记忆"}, {"kivotraConfig", memory.config}}));

  WorkflowNode back = importSorvane(exported).nodes.at(0);
  EXPECT_EQ(back.type, "comment");
  EXPECT_EQ(back.label, "记忆");
  EXPECT_EQ(back.config, (Json{{"sorvaneData", written["data"]}}));

  // What came with an import goes back as it was, with the config beside it.
  Json sorvane = parse(R"({"title":"判断","branches":[{"id":1}]})");
  Json document = {{"nodes", Json::array({{{"id", "c"}, {"type", "4"}, {"data", sorvane}}})}};
  WorkflowNode condition = importSorvane(document).nodes.at(0);
  EXPECT_EQ(condition.label, "判断");
  EXPECT_EQ(condition.config, (Json{{"sorvaneData", sorvane}}));
  Json data = sorvane;
  data["kivotraConfig"] = condition.config;
  EXPECT_EQ(sorvaneNode(exportSorvane(graphOf({condition})), "c")["data"], data);
}

TEST(Sorvane, WritesEdgesWithPortsOnlyWhenNamed) {
  WorkflowGraph graph = graphOf({});
  WorkflowEdge plain{"e1", "a", "b", std::nullopt, Json(nullptr), Json("是"), {{"animated", true}}};
  WorkflowEdge ported{"e2", "c", "d", Json("true"), Json(""), std::nullopt, Json::object()};
  graph.edges = {plain, ported};
  EXPECT_EQ(exportSorvane(graph)["schema"]["edges"], parse(R"([
      {"sourceNodeID":"a","targetNodeID":"b"},
      {"sourceNodeID":"c","targetNodeID":"d","sourcePortID":"true"}])"));
}

TEST(Sorvane, ReadsOddDocumentsWithoutFailing) {
  Json document = parse(R"({"name":5,"schema":{"nodes":[
      3, {"id":7,"type":"4","data":"x","meta":{"position":{"x":"1"}}},
      {"type":"1","data":{"title":"","outputs":{"properties":[],"required":"a"}}},
      {"type":"16","data":{"inputs":{"streaming":"yes","content":{"content":1}},"streaming":true}}],
    "edges":[null,
      {"sourceNodeID":7,"target":"x","sourcePortID":1,"sourceHandle":"false","targetPortID":"in"},
      {"id":"kept","source":"a","targetNodeID":null,"target":"b"}]}})");
  WorkflowGraph graph = importSorvane(document);
  EXPECT_EQ(graph.name, kImportedSorvaneName);
  ASSERT_EQ(graph.nodes.size(), 3u);
  EXPECT_EQ(graph.nodes[0].id, "7");
  EXPECT_EQ(graph.nodes[0].type, "condition");
  EXPECT_EQ(graph.nodes[0].x, 0);
  EXPECT_EQ(graph.nodes[0].config, (Json{{"sorvaneData", Json::object()}}));
  EXPECT_EQ(graph.nodes[1].id, "");
  EXPECT_EQ(graph.nodes[1].config, (Json{{"inputs", Json::array()}}));
  EXPECT_EQ(graph.nodes[2].config, parse(R"({"value":"{{result}}","streaming":true})"));

  ASSERT_EQ(graph.edges.size(), 2u);
  const WorkflowEdge& first = graph.edges[0];
  EXPECT_TRUE(base::isUuidV4(first.id));
  EXPECT_EQ(first.source, "7");
  EXPECT_EQ(first.target, "x");
  EXPECT_EQ(first.sourceHandle, Json("false"));
  EXPECT_EQ(first.targetHandle, Json("in"));
  const WorkflowEdge& second = graph.edges[1];
  EXPECT_EQ(second.id, "kept");
  EXPECT_EQ(second.source, "a");
  EXPECT_EQ(second.target, "b");
  EXPECT_EQ(second.sourceHandle, Json(nullptr));
  EXPECT_FALSE(second.label);
}

TEST(Sorvane, VariableSchemaRoundTrip) {
  Json variables = parse(R"([
      {"id":"1","name":"query","type":"string","description":"问题","required":true,"default":""},
      {"id":"2","name":"limit","type":"integer","description":"","required":false},
      {"id":"3","name":"mode","required":true,"default":"fast"}])");
  Json schema = variablesToSchema(variables);
  EXPECT_EQ(schema, parse(R"({"type":"object","properties":{
      "query":{"type":"string","description":"问题","default":"","extra":{"index":0}},
      "limit":{"type":"integer","extra":{"index":1}},
      "mode":{"type":"string","default":"fast","extra":{"index":2}}},
    "required":["query","mode"]})"));

  Json back = schemaToVariables(schema);
  ASSERT_EQ(back.size(), 3u);
  for (Json& variable : back) {
    EXPECT_TRUE(base::isUuidV4(variable["id"].get<std::string>()));
    variable.erase("id");
  }
  EXPECT_EQ(back, parse(R"([
      {"name":"query","type":"string","description":"问题","required":true,"default":""},
      {"name":"limit","type":"integer","description":"","required":false},
      {"name":"mode","type":"string","description":"","required":true,"default":"fast"}])"));
}

TEST(WorkflowFiles, SuggestsSafeFileNames) {
  struct Case {
    const char* name;
    const char* fileName;
  };
  const Case cases[] = {
      {"Support flow", "Support flow.workflow.json"},
      {"", "workflow.workflow.json"},
      {"../x", "_._x.workflow.json"},
      {"a/b\\c", "a_b_c.workflow.json"},
      {"tab\there\x7f", "tab_here_.workflow.json"},
      {".hidden", "_hidden.workflow.json"},
      {"客服 流程", "客服 流程.workflow.json"},
  };
  for (const Case& c : cases) {
    WorkflowGraph graph;
    graph.name = c.name;
    EXPECT_EQ(exportOwnFormat(graph).fileName, c.fileName) << c.name;
  }
  EXPECT_EQ(exportSorvaneFormat(WorkflowGraph{}).fileName, "workflow.sorvane.json");
}

// A workflow names its models by configuration id: no export carries a stored API key, only a key
// the user typed into a node's header template themselves.
TEST(WorkflowFiles, ExportsCarryNoStoredKeyOnlyWhatTheUserTyped) {
  WorkflowGraph graph;
  graph.name = "Keys";
  WorkflowNode model = createNode("llm", 0, 0);
  model.config["modelConfigId"] = "m1";  // the stored model "m1" holds "sk-stored-secret-1234"
  model.config["modelName"] = "Model One";
  WorkflowNode http = createNode("http-request", 200, 0);
  http.config["url"] = "https://api.example.test/v1";
  http.config["headers"] = R"({"Authorization": "Bearer sk-typed-by-the-user"})";
  graph.nodes = {model, http};
  for (const ExportedWorkflow& exported : {exportOwnFormat(graph), exportSorvaneFormat(graph)}) {
    SCOPED_TRACE(exported.fileName);
    EXPECT_EQ(exported.text.find("sk-stored"), std::string::npos);
    EXPECT_NE(exported.text.find("m1"), std::string::npos);  // the model is named, by its id
    EXPECT_NE(exported.text.find("sk-typed-by-the-user"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivotra::workflow
