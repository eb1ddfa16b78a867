// AgentSpec: the default document, the member order, the effective system prompt and the
// normalisation of stored and imported documents.
#include "core/agent/agent_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/iso_time.h"
#include "core/base/json_util.h"

namespace kivotra::agent {
namespace {

// Milliseconds since 1970, equal to 2023-11-14T22:13:20.123Z. The tables below spell that text
// out, so changing this number means changing them too.
constexpr std::int64_t kNow = 1'700'000'000'123;
const std::string kNowIso = base::formatIsoTime(kNow);

// Takes only valid JSON: the optional is dereferenced without a check, which is fine for the
// literals in this file.
Json parse(const char* text) {
  return *base::parseJson(text);
}

// Lists the member names in the order the object iterates them. The order tests rely on Json
// keeping the order of insertion.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it)
    names.push_back(it.key());
  return names;
}

// The document without its workflows, whose ids are fresh in every default document.
Json withoutWorkflows(Json spec) {
  // The parameter is a copy, so the caller's document keeps its workflows.
  spec.erase("workflows");
  return spec;
}

// Builds the expected document member by member and compares it as text, then checks the workflows
// separately because their ids differ each time.
TEST(AgentSpec, CreateAgentSpecHoldsEveryDefaultInOrder) {
  AgentSpec spec = createAgentSpec(kNow);
  // The default prompt stands in two places, the template's system entry and the configured
  // prompt, and both must hold the same text.
  const std::string prompt = kDefaultAgentSystemPrompt;
  // The assignments below set the member order, so moving one of them changes what the test
  // expects.
  Json expected = Json::object();
  expected["schema_version"] = "kivotra.agent.v1";
  expected["agent_name"] = "新智能体";
  expected["description"] = "描述这个智能体擅长完成什么任务。";
  expected["opening_remarks"] = "你好，请告诉我需要完成什么。";
  expected["agent_type"] = "react";
  expected["icon"] = "AI";
  expected["model"] = Json::object();
  expected["prompt_template"] = Json::array({{{"role", "system"}, {"content", prompt}}});
  expected["configs"] = {{"system_prompt", prompt}};
  expected["constraint"] = {{"reserved_max_chat_rounds", 10}, {"max_iteration", 5}};
  expected["memory"] =
      parse(R"({"max_tokens":4096,"variable_config":[],"longterm_memory_config":false,)"
            R"("user_profile_config":false,"semantic_memory_config":false,)"
            R"("episodic_memory_config":false,"summary_memory_config":true})");
  expected["tools"] = Json::array();
  expected["plugins"] = Json::array();
  expected["created_at"] = kNowIso;
  expected["updated_at"] = kNowIso;
  // Whole-text comparison: member order is part of the document.
  EXPECT_EQ(base::dumpJson(withoutWorkflows(spec.json())), base::dumpJson(expected));
  // Twelve members, schema_version to tools, come before it at positions 0 to 11, so the workflows
  // stand between "tools" and "plugins". The text comparison cannot show this, as it leaves them
  // out.
  EXPECT_EQ(keys(spec.json())[12], "workflows");

  const Json& workflows = spec.json()["workflows"];
  ASSERT_EQ(workflows.size(), 1u);
  EXPECT_EQ(workflows[0]["name"], "默认工作流");
  EXPECT_EQ(workflows[0]["nodes"].size(), 3u);
  // Each document gets a workflow of its own.
  EXPECT_NE(createAgentSpec(kNow).json()["workflows"][0]["id"], workflows[0]["id"]);
}

TEST(AgentSpec, KnownMembersComeFirstAndUnknownOnesKeepTheirOrder) {
  AgentSpec spec(parse(
      R"({"zeta":1,"workflow_refs":["w"],"updated_at":"u","alpha":2,"agent_name":"A","icon":"I"})"));
  // The input starts with "zeta", yet "workflow_refs" comes out ahead of it: that member has a
  // fixed place after "updated_at". Only "zeta" and "alpha" keep the order they were written in.
  EXPECT_EQ(keys(spec.json()), (std::vector<std::string>{"agent_name", "icon", "updated_at",
                                                         "workflow_refs", "zeta", "alpha"}));
  // Ordering adds nothing: a stored spec reads as it was written.
  EXPECT_EQ(spec.json().size(), 6u);
  // Constructing a spec does not repair it: a number stays a number, while `normalizeAgentSpec`
  // would turn it into the default document.
  EXPECT_EQ(AgentSpec(Json(7)).json(), Json(7));
}

// A document as JSON text and the system prompt that must come out of it.
struct PromptCase {
  const char* name;
  const char* spec;
  const char* expected;
};
// Lets GoogleTest print the case's name rather than the bytes of its pointers.
void PrintTo(const PromptCase& c, std::ostream* os) {
  *os << c.name;
}

class EffectiveSystemPromptCases : public ::testing::TestWithParam<PromptCase> {};

TEST_P(EffectiveSystemPromptCases, Derives) {
  EXPECT_EQ(effectiveSystemPrompt(parse(GetParam().spec)), GetParam().expected);
}

// The configured prompt wins when something is left after trimming; otherwise the template's
// system entries are used. In the second row " \t" trims to nothing, so the entries count: "A" is
// kept, the user entry and the blank one are skipped, "  B  " becomes "B", and the two are joined
// by an empty line to "A\n\nB". Members of the wrong type give an empty prompt, not an error.
INSTANTIATE_TEST_SUITE_P(
    AgentSpec, EffectiveSystemPromptCases,
    ::testing::Values(
        PromptCase{"ConfiguredPromptTrimmed",
                   R"({"configs":{"system_prompt":"  P \n"},)"
                   R"("prompt_template":[{"role":"system","content":"T"}]})",
                   "P"},
        PromptCase{"BlankConfiguredFallsBackToSystemEntries",
                   R"({"configs":{"system_prompt":" \t"},"prompt_template":[)"
                   R"({"role":"system","content":"A"},{"role":"user","content":"U"},)"
                   R"({"role":"system","content":"  "},{"role":"system","content":"  B  "}]})",
                   "A\n\nB"},
        PromptCase{"NoConfigsReadsTheEntries",
                   R"({"prompt_template":[{"role":"system","content":"S"}]})", "S"},
        PromptCase{"EmptyConfiguredAndEmptyEntryGiveNothing",
                   R"({"configs":{"system_prompt":""},)"
                   R"("prompt_template":[{"role":"system","content":""}]})",
                   ""},
        PromptCase{"OnlyUserEntries", R"({"prompt_template":[{"role":"user","content":"U"}]})", ""},
        PromptCase{"MalformedMembers", R"({"configs":5,"prompt_template":{"role":"system"}})", ""},
        PromptCase{"NotAnObject", R"("text")", ""}));

// Covers each JSON kind that is not an object, since an imported document may be any of them.
TEST(AgentSpec, NormalizingSomethingOtherThanAnObjectGivesTheDefaultDocument) {
  // Leaves the workflows out on both sides, as their fresh ids would never match; the loop checks
  // only that there is one.
  Json defaults = withoutWorkflows(createAgentSpec(kNow).json());
  for (const char* value : {"null", "42", R"("agent")", "[1,2]", "true"}) {
    AgentSpec spec = normalizeAgentSpec(parse(value), kNow);
    EXPECT_EQ(withoutWorkflows(spec.json()), defaults) << value;
    EXPECT_EQ(spec.workflows().size(), 1u) << value;
  }
}

// An input document and the part of the normalised one that matters to the case.
struct NormalizeCase {
  const char* name;
  const char* value;
  const char* expected;  // members the result must hold, with these values
};
void PrintTo(const NormalizeCase& c, std::ostream* os) {
  *os << c.name;
}

class NormalizeAgentSpecCases : public ::testing::TestWithParam<NormalizeCase> {};

// Walks the expected members only, so members that a row does not list are not checked.
TEST_P(NormalizeAgentSpecCases, Normalises) {
  // Not const, because looking up a member by key inserts a null when it is absent. A missing
  // member then shows as "null" against the expected text. Comparing texts also makes the order
  // inside nested objects count.
  Json result = normalizeAgentSpec(parse(GetParam().value), kNow).json();
  Json expected = parse(GetParam().expected);
  for (auto it = expected.begin(); it != expected.end(); ++it)
    EXPECT_EQ(base::dumpJson(result[it.key()]), base::dumpJson(it.value())) << it.key();
}

// Absent, null and mostly also empty values take a default, and what the document does hold stays.
// In NestedObjectsOverlayTheirDefaults, "max_iteration" 9 replaces 5, the missing
// "reserved_max_chat_rounds" is filled in as 10, and the unknown "extra" follows the known
// members. An empty configured prompt is the exception: it counts as a choice and is kept, while
// null counts as absent. In TimesAndFormatTag the creation time stays, but the update time becomes
// `kNow`.
INSTANTIATE_TEST_SUITE_P(
    AgentSpec, NormalizeAgentSpecCases,
    ::testing::Values(
        NormalizeCase{"AliasesFillTheProperFieldsAndStay",
                      R"({"name":"X","desc":"Y","type":"workflow"})",
                      R"({"agent_name":"X","description":"Y","agent_type":"workflow",)"
                      R"("name":"X","desc":"Y","type":"workflow"})"},
        NormalizeCase{"ProperFieldsWinOverAliases",
                      R"({"agent_name":"A","name":"X","description":"D","desc":"Y",)"
                      R"("agent_type":"react","type":"workflow"})",
                      R"({"agent_name":"A","description":"D","agent_type":"react","name":"X"})"},
        // The sidebar shows a stored empty name; the next normalisation brings the default back.
        NormalizeCase{
            "EmptyTextsTakeTheDefaults",
            R"({"agent_name":"","description":"","agent_type":"","name":""})",
            R"({"agent_name":"新智能体","description":"描述这个智能体擅长完成什么任务。",)"
            R"("agent_type":"react"})"},
        NormalizeCase{"EmptyConfiguredPromptIsKept", R"({"configs":{"system_prompt":""}})",
                      R"({"configs":{"system_prompt":""},)"
                      R"("prompt_template":[{"role":"system","content":""}]})"},
        NormalizeCase{"EmptyTemplateBecomesOneSystemEntry",
                      R"({"configs":{"system_prompt":"P","x":1},"prompt_template":[]})",
                      R"({"configs":{"system_prompt":"P","x":1},)"
                      R"("prompt_template":[{"role":"system","content":"P"}]})"},
        NormalizeCase{"PromptFromTheFirstSystemEntry",
                      R"({"prompt_template":[{"role":"user","content":"U"},)"
                      R"({"role":"system","content":"S1"},{"role":"system","content":"S2"}]})",
                      R"({"configs":{"system_prompt":"S1"},"prompt_template":[)"
                      R"({"role":"user","content":"U"},{"role":"system","content":"S1"},)"
                      R"({"role":"system","content":"S2"}]})"},
        NormalizeCase{"NullConfiguredPromptCountsAsAbsent",
                      R"({"configs":{"system_prompt":null},)"
                      R"("prompt_template":[{"role":"system","content":"S"}]})",
                      R"({"configs":{"system_prompt":"S"}})"},
        NormalizeCase{
            "NoPromptAnywhereGivesTheDefault", R"({"configs":{}})",
            R"({"configs":{"system_prompt":"你是一个可靠、清晰、主动澄清需求的智能体。"}})"},
        NormalizeCase{"NestedObjectsOverlayTheirDefaults",
                      R"({"constraint":{"max_iteration":9,"extra":true},)"
                      R"("memory":{"max_tokens":1,"variable_config":null,"own":"o"}})",
                      R"({"constraint":{"reserved_max_chat_rounds":10,"max_iteration":9,)"
                      R"("extra":true},"memory":{"max_tokens":1,"variable_config":[],)"
                      R"("longterm_memory_config":false,"user_profile_config":false,)"
                      R"("semantic_memory_config":false,"episodic_memory_config":false,)"
                      R"("summary_memory_config":true,"own":"o"}})"},
        NormalizeCase{"ListsKeptOrFilledIn",
                      R"({"tools":[{"name":"t"}],"plugins":null,"memory":{"variable_config":[1]}})",
                      R"({"tools":[{"name":"t"}],"plugins":[],"memory":{"max_tokens":4096,)"
                      R"("variable_config":[1],"longterm_memory_config":false,)"
                      R"("user_profile_config":false,"semantic_memory_config":false,)"
                      R"("episodic_memory_config":false,"summary_memory_config":true}})"},
        NormalizeCase{"TimesAndFormatTag",
                      R"({"schema_version":"old","created_at":"2020-01-01T00:00:00.000Z",)"
                      R"("updated_at":"2020-01-02T00:00:00.000Z"})",
                      R"({"schema_version":"kivotra.agent.v1",)"
                      R"("created_at":"2020-01-01T00:00:00.000Z",)"
                      R"("updated_at":"2023-11-14T22:13:20.123Z"})"},
        NormalizeCase{"EmptyCreationTimeIsNow", R"({"created_at":""})",
                      R"({"created_at":"2023-11-14T22:13:20.123Z"})"}));

// Normalises a document that mixes known, unknown and missing members, so that defaults are filled
// in around the unknown ones.
TEST(AgentSpec, NormalisationRepairsWorkflowsAndKeepsUnknownMembersAfterTheKnownOnes) {
  Json value = parse(
      R"({"own":{"a":1},"workflow_refs":["r1"],"agent_name":"A","workflows":[],"later":[2]})");
  AgentSpec spec = normalizeAgentSpec(value, kNow);
  std::vector<std::string> names = keys(spec.json());
  // Takes the last four names: the last two known members and then the two unknown ones. The
  // document always has more than four after normalisation, since the defaults are added.
  std::vector<std::string> tail(names.end() - 4, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"updated_at", "workflow_refs", "own", "later"}));
  // Unknown members keep their value as well as their order.
  EXPECT_EQ(spec.json()["own"], value["own"]);
  ASSERT_EQ(spec.workflows().size(), 1u);  // an empty list gets the default workflow
  EXPECT_EQ(spec.workflows()[0]["name"], "默认工作流");

  // Stored graphs go through the workflows' own repair: an empty graph gets a name.
  AgentSpec graphs = normalizeAgentSpec(parse(R"({"workflows":[{"id":"g"}]})"), kNow);
  ASSERT_EQ(graphs.workflows().size(), 1u);
  // The repair fills in what is missing but keeps the stored id, which would otherwise change each
  // time the document is normalised.
  EXPECT_EQ(graphs.workflows()[0]["id"], "g");
  EXPECT_EQ(graphs.workflows()[0]["name"], "默认工作流");
}

// Reads a document without any members and then a filled one. The constructor adds no defaults, so
// each accessor has to supply its own fallback.
TEST(AgentSpec, TypedAccessorsToleratePartialDocuments) {
  AgentSpec empty{Json::object()};
  EXPECT_EQ(empty.agentName(), "");
  // The fallback is the same 5 that a default document stores as "max_iteration".
  EXPECT_EQ(empty.maxIteration(), 5);
  EXPECT_TRUE(empty.tools().empty());
  EXPECT_TRUE(empty.workflows().empty());
  // An absent list reads as an empty list, not as null, so callers can iterate it directly.
  EXPECT_EQ(empty.memoryVariables(), Json::array());

  // The first tool leaves out nearly everything and the second sets each member, so the fallbacks
  // and the stored values are both read from one list.
  AgentSpec full(
      parse(R"({"agent_name":"N","configs":{"system_prompt":"P"},)"
            R"("constraint":{"max_iteration":12},"memory":{"variable_config":[{"k":1}]},)"
            R"("tools":[{"name":"a","executor":""},{"name":"b","executor":"http",)"
            R"("method":"POST","headers":{"X":"1"},"bodyTemplate":"{{q}}"}]})"));
  EXPECT_EQ(full.agentName(), "N");
  EXPECT_EQ(full.configuredSystemPrompt(), "P");
  EXPECT_EQ(full.maxIteration(), 12);
  EXPECT_EQ(full.memoryVariables(), parse(R"([{"k":1}])"));
  std::vector<tool::AgentTool> tools = full.tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].executor(), "echo");  // empty means echo
  // A tool without a method reads as GET, and one without headers as an empty object.
  EXPECT_EQ(tools[0].method(), "GET");
  EXPECT_EQ(tools[0].headers(), Json::object());
  EXPECT_EQ(tools[1].executor(), "http");
  EXPECT_EQ(tools[1].method(), "POST");
  EXPECT_EQ(tools[1].headers(), parse(R"({"X":"1"})"));
  // The template comes back with its placeholder untouched; the accessor does no filling in.
  EXPECT_EQ(tools[1].bodyTemplate(), "{{q}}");
}

}  // namespace
}  // namespace kivotra::agent
