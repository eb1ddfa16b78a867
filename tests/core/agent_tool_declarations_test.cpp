// What a model is offered for an agent's tools and how its calls' texts are read: declarations,
// parameter schemas, argument texts and the URL and body templates.
#include <gtest/gtest.h>

#include "core/base/json_util.h"
#include "core/tool/tool_arguments.h"
#include "core/tool/tool_schema.h"
#include "core/tool/tool_template.h"

namespace kivotra::tool {
namespace {

// What toolParameters falls back to when the text holds no usable schema: an object with no
// properties. It is written exactly as dumpJson prints it, since the comparisons below are on
// text.
constexpr const char* kEmptySchema = R"({"type":"object","properties":{}})";

// toolParameters sorts the text by what it parses to. Blank or broken JSON gives the empty schema.
// A whole function declaration is unwrapped to its parameters, or to the empty schema when these
// are missing or null. Other valid JSON comes back unchanged, even an array or a number, so
// callers cannot count on an object.
TEST(ToolParameters, ReadsTheSchemaText) {
  struct Case {
    const char* schema;
    const char* parameters;
  };
  const Case cases[] = {
      {"", kEmptySchema},
      {" \n\t ", kEmptySchema},
      {"{not json", kEmptySchema},
      {R"({"type":"object","required":["q"],"properties":{"q":{"type":"string"}}})",
       R"({"type":"object","required":["q"],"properties":{"q":{"type":"string"}}})"},
      {R"({"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{"a":{}}}}})",
       R"({"type":"object","properties":{"a":{}}})"},
      {R"({"type":"function","function":{"name":"f"}})", kEmptySchema},
      {R"({"type":"function","function":{"parameters":null}})", kEmptySchema},
      // Not a whole declaration: taken as it is.
      {R"({"type":"function","function":"f"})", R"({"type":"function","function":"f"})"},
      {"[1,2]", "[1,2]"},
      {"5", "5"},
  };
  // Comparing the dumped text also fixes the member order: "required" has to stay ahead of
  // "properties" when the schema was written that way.
  for (const Case& c : cases)
    EXPECT_EQ(base::dumpJson(toolParameters(c.schema)), c.parameters) << c.schema;
}

// Of the six tools three are declared. A name that is blank, missing or not a string drops its
// tool silently, while a bad schema does not: "odd" is still offered, with no parameters.
TEST(ToToolSchemas, DeclaresToolsWithANameInListOrder) {
  std::vector<AgentTool> tools;
  for (
      const char* text : {
          R"({"name":"  search\u00a0","description":"Find things","schema":"","executor":"http"})",
          R"({"name":"   ","description":"blank"})",
          R"({"description":"no name"})",
          R"({"name":5})",
          R"({"name":"calc","schema":"{\"type\":\"function\",\"function\":{\"name\":\"calc\",\"parameters\":{\"type\":\"object\",\"properties\":{\"x\":{\"type\":\"number\"}}}}}"})",
          R"({"name":"odd","schema":"not json"})",
      })
    tools.emplace_back(Json::parse(text));
  // A missing description is declared as an empty string. The schema of "calc" is itself a whole
  // declaration, and only its parameters are taken, so no declaration ends up inside another.
  EXPECT_EQ(
      base::dumpJson(toToolSchemas(tools)),
      R"([{"type":"function","function":{"name":"search","description":"Find things","parameters":{"type":"object","properties":{}}}},)"
      R"({"type":"function","function":{"name":"calc","description":"","parameters":{"type":"object","properties":{"x":{"type":"number"}}}}},)"
      R"({"type":"function","function":{"name":"odd","description":"","parameters":{"type":"object","properties":{}}}}])");
  EXPECT_EQ(toToolSchemas({}), Json::array());
}

// An object is kept with its member order, and blank text counts as no arguments. Other valid JSON
// goes under "value", null included; text that does not parse goes unchanged under "raw". The
// whole text must be one JSON value, so two objects in a row end up as "raw".
TEST(ParseToolArguments, AlwaysGivesAnObject) {
  struct Case {
    const char* text;
    const char* arguments;
  };
  const Case cases[] = {
      {R"({"q": 1, "r": {"s": [true]}})", R"({"q":1,"r":{"s":[true]}})"},
      {R"(  {"b":2,"a":1}  )", R"({"b":2,"a":1})"},
      {"", "{}"},
      {" \n ", "{}"},
      {"5", R"({"value":5})"},
      {"[1,\"x\"]", R"({"value":[1,"x"]})"},
      {R"("text")", R"({"value":"text"})"},
      {"false", R"({"value":false})"},
      {"null", R"({"value":null})"},
      {R"({"q": 1)", R"({"raw":"{\"q\": 1"})"},
      {R"({"q":1} {"r":2})", R"({"raw":"{\"q\":1} {\"r\":2}"})"},
      {"hello", R"({"raw":"hello"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(base::dumpJson(parseToolArguments(c.text)), c.arguments) << c.text;
}

TEST(FillTemplate, ReplacesPlaceholdersByWholeArgumentNames) {
  // "a.b" stands next to an "a" that has a member "b": a lookup that followed the dot as a path
  // would fill in "nested" instead of "dotted".
  const Json arguments = Json::parse(R"({
    "q": "hello world", "n": 42, "f": 1.5, "big": 1e21, "t": true, "no": false, "z": null,
    "o": {"a": [1, "x"]}, "l": [1, 2.0], "a.b": "dotted", "a": {"b": "nested"}, "x-y_1": "dash",
    "空": "wide"
  })");
  struct Case {
    const char* tmpl;
    const char* filled;
  };
  // Strings go in bare, without quotes, and objects and arrays as compact JSON, where 2.0 prints
  // as 2. Null and missing arguments leave nothing behind. Text whose name part is not accepted is
  // no placeholder at all: {{空}} stays although the arguments have such a member, while
  // {{missing}} disappears.
  const Case cases[] = {
      {"{{q}}", "hello world"},
      {"?q={{ q }}&n={{n}}", "?q=hello world&n=42"},
      {"{{\u00a0q\u3000\n}}", "hello world"},
      {"{{f}}|{{big}}|{{t}}|{{no}}", "1.5|1e+21|true|false"},
      {"[{{z}}][{{missing}}]", "[][]"},
      {"{{o}} {{l}}", R"({"a":[1,"x"]} [1,2])"},
      {"{{a.b}} {{x-y_1}}", "dotted dash"},
      {"{{constructor}}{{toString}}", ""},
      {"{{{q}}}", "{hello world}"},
      {"{{q}}{{q}}", "hello worldhello world"},
      // Not placeholders: kept as they are.
      {"{{}} {{ }} {{a b}} {{q} {q}} {{q!}} {{空}} x{{",
       "{{}} {{ }} {{a b}} {{q} {q}} {{q!}} {{空}} x{{"},
      {"no placeholders: 中文 } {", "no placeholders: 中文 } {"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fillTemplate(c.tmpl, arguments), c.filled) << c.tmpl;
  EXPECT_EQ(fillTemplate("a{{q}}b", Json::array()), "ab") << "no object: every member is absent";
}

}  // namespace
}  // namespace kivotra::tool
