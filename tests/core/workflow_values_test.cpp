// The values nodes read from the run variables: paths, templates, the text and number forms,
// the JSON-template filling of tool arguments and headers, conditions and the edges a node
// follows.
#include <gtest/gtest.h>

#include <cmath>

#include "core/workflow/workflow_executor.h"

namespace kivotra::workflow {
namespace {

RunVariables sampleVariables() {
  return RunVariables(Json::parse(R"({
    "input": {"city": "Oslo", "days": [3, 4], "nested": {"deep": true}},
    "text": "plain", "quote": "say \"hi\"", "n": 2.5, "zero": 0, "none": null,
    "城市": "北京"})"));
}

struct TemplateCase {
  const char* tmpl;
  const char* expected;  // JSON of the result; "absent" when the path leads nowhere
};

TEST(ResolveTemplate, FillsPlaceholdersByTheirPaths) {
  const TemplateCase cases[] = {
      {"{{input.city}}", R"("Oslo")"},
      {"{{ input.city }}", R"("Oslo")"},  // white space inside the braces
      {"{{input.days.1}}", "4"},          // list elements by index
      {"{{input.days.01}}", "absent"},    // not a plain index
      {"{{input}}", R"({"city":"Oslo","days":[3,4],"nested":{"deep":true}})"},  // raw value
      {"at {{input.nested}}!", R"("at {\"deep\":true}!")"},  // objects as compact JSON
      {"{{missing}}", "absent"},                             // alone: absent
      {"[{{missing}}]", R"("[]")"},                          // in text: empty
      {"{{none}}|{{n}}|{{zero}}", R"("|2.5|0")"},
      {"{{城市}}", R"("{{城市}}")"},      // a Chinese path is plain text
      {"{{in put}}", R"("{{in put}}")"},  // so is a space inside the path
      {"{{{text}}}", R"("{plain}")"},
      {"..{{.input.city.}}..", R"("..Oslo..")"},  // empty segments are dropped
  };
  RunVariables variables = sampleVariables();
  for (const TemplateCase& c : cases) {
    std::optional<Json> value = resolveTemplate(Json(c.tmpl), variables);
    EXPECT_EQ(value ? value->dump() : "absent", c.expected) << c.tmpl;
  }
  // A template that is no text is itself.
  EXPECT_EQ(resolveTemplate(Json(7), variables), Json(7));
}

TEST(ResolveTemplate, AWholeMapPathCopiesTheVariablesButNotPastTheLimit) {
  RunVariables variables(Json::parse(R"({"a": 1})"));
  EXPECT_EQ(resolveTemplate(Json("{{.}}"), variables), Json::parse(R"({"a": 1})"));
  // A map that keeps copying itself doubles each time; it stops with a message.
  variables.setValueLimit(std::size_t{1} << 20);
  try {
    for (int i = 0; i < 40; ++i)
      variables.set("copy" + std::to_string(i % 2), *resolveTemplate(Json("{{...}}"), variables));
    FAIL() << "the copies grew without bound";
  } catch (const TemplateTooLarge& error) {
    EXPECT_STREQ(error.what(), "模板生成的值过大（超过 1 MB）");
  }
}

TEST(ResolveJsonTemplate, KeepsAQuotedValueInsideItsString) {
  RunVariables variables = sampleVariables();
  struct Case {
    const char* tmpl;
    const char* expected;
  } cases[] = {
      // Inside a string literal of a JSON template: escaped for that string.
      {R"({"q": "{{quote}}", "n": {{n}}})", R"({"q": "say \"hi\"", "n": 2.5})"},
      {R"({"url": "x", "note": "{{quote}}"})", R"({"url": "x", "note": "say \"hi\""})"},
      // Outside string literals values go in as they are: an object stays an object.
      {R"({"where": {{input.nested}}})", R"({"where": {"deep":true}})"},
      // A template that is not JSON is filled plainly.
      {R"(q={{quote}})", R"(q=say "hi")"},
      {R"({"broken": "{{quote}}")", R"({"broken": "say "hi"")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolveJsonTemplate(c.tmpl, variables), c.expected) << c.tmpl;
}

TEST(NumberForm, ReadsValuesAsTheWebPlatformDoes) {
  struct Case {
    Json value;
    double expected;  // NaN for not-a-number
  } cases[] = {
      {Json(3), 3},
      {Json(" 12.5 "), 12.5},
      {Json(""), 0},
      {Json("0x10"), 16},
      {Json("1e3"), 1000},
      {Json(".5"), 0.5},
      {Json("abc"), NAN},
      {Json("1,5"), NAN},
      {Json(true), 1},
      {Json(false), 0},
      {Json(nullptr), 0},
      {Json::array(), NAN},
      {Json("-Infinity"), -INFINITY},
  };
  for (const Case& c : cases) {
    double got = numberForm(&c.value);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << c.value.dump();
    else
      EXPECT_EQ(got, c.expected) << c.value.dump();
  }
  EXPECT_TRUE(std::isnan(numberForm(nullptr)));
}

TEST(EvaluateCondition, EachOperator) {
  RunVariables variables = sampleVariables();
  struct Case {
    const char* expression;
    const char* op;
    const char* value;
    bool expected;
  } cases[] = {
      {"{{input.city}}", "equals", "Oslo", true},
      {"{{n}}", "equals", "2.5", true},
      {"{{text}}", "contains", "", true},  // an empty right side is always contained
      {"{{none}}", "contains", "", true},
      {"{{text}}", "contains", "zz", false},
      {"{{n}}", "greater_than", "2", true},
      {"{{text}}", "greater_than", "-1", false},  // NaN compares false
      {"{{missing}}", "not_empty", "", false},
      {"{{zero}}", "not_empty", "", true},  // numbers count as not empty
      {"{{input.days}}", "not_empty", "", true},
      {"{{zero}}", "is_truthy", "", false},  // another operator: truthiness
      {"{{text}}", "whatever", "", true},
  };
  for (const Case& c : cases) {
    WorkflowNode node;
    node.config = {{"expression", c.expression}, {"operator", c.op}, {"value", c.value}};
    EXPECT_EQ(evaluateCondition(node, variables), c.expected) << c.expression << " " << c.op;
  }
}

TEST(NextEdges, BranchPortsFallBackToTheDefaultPort) {
  auto edge = [](const char* id, const char* source, std::optional<Json> handle) {
    WorkflowEdge e;
    e.id = id;
    e.source = source;
    e.target = "t";
    e.sourceHandle = std::move(handle);
    return e;
  };
  std::vector<WorkflowEdge> edges = {
      edge("plain", "c", std::nullopt),      edge("yes", "c", Json("true")),
      edge("null", "c", Json(nullptr)),      edge("empty", "c", Json("")),
      edge("default", "c", Json("default")), edge("other", "d", Json("true"))};
  auto ids = [](const std::vector<const WorkflowEdge*>& taken) {
    std::vector<std::string> out;
    for (const WorkflowEdge* e : taken)
      out.push_back(e->id);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids(nextEdges(edges, "c", std::nullopt)),
            (Ids{"plain", "yes", "null", "empty", "default"}));
  EXPECT_EQ(ids(nextEdges(edges, "c", "true")), (Ids{"yes"}));
  EXPECT_EQ(ids(nextEdges(edges, "c", "false")), (Ids{"plain", "null", "empty", "default"}));
  EXPECT_EQ(ids(nextEdges(edges, "d", "false")), (Ids{}));
}

}  // namespace
}  // namespace kivotra::workflow
