// The agent page's calls: the draft it edits (a complete document, whatever is stored) and the
// import that turns a draft belonging to no agent into a stored one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/console.h"
#include "core/base/manual_event_loop.h"
#include "tests/bridge/core_with_views.h"

namespace kivotra::bridge {
namespace {

using testsupport::CoreWithViews;

class AgentCalls : public ::testing::Test {
 protected:
  // This body runs before the members are destroyed, so whatever core logs while it is torn down
  // goes to the restored sink.
  ~AgentCalls() override { base::setConsoleSink(previous_); }

  // The callback writes to a local variable, so this works only for calls that answer before
  // call() returns. A missing answer is recorded as a test failure and replaced by a failure
  // outcome, which lets the caller go on.
  CallOutcome run(const std::string& name, const Json& args = Json::object()) {
    std::optional<CallOutcome> outcome;
    core.calls().call(name, args, [&](CallOutcome answer) { outcome = std::move(answer); });
    EXPECT_TRUE(outcome.has_value()) << name << " did not answer at once";
    return outcome.value_or(CallOutcome::failure("no answer"));
  }

  // For calls expected to succeed. A failed call is recorded with its error text, but the test
  // continues with whatever value the outcome holds; calls that should fail go through run()
  // instead.
  Json value(const std::string& name, const Json& args = Json::object()) {
    CallOutcome outcome = run(name, args);
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error;
    return outcome.value;
  }

  Json agents() { return value("stores.snapshot")["stores"]["agents"]; }

  // Takes a new snapshot on each call and returns a copy of the spec, so a spec fetched earlier
  // can be compared with one fetched after another call. An unknown id is a test failure and gives
  // null.
  Json storedSpec(const Json& id) {
    Json state = agents();
    for (const Json& entry : state["agents"])
      if (entry["id"] == id) return entry["spec"];
    ADD_FAILURE() << "no agent " << id;
    return nullptr;
  }

  // Members are initialised in this order: the sink is replaced before core is built, and loop
  // exists before core, which takes it, and is destroyed after it.
  base::ConsoleSink previous_ = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
  base::ManualEventLoop loop;
  CoreWithViews core{std::nullopt, loop};
};

// The members a fresh document holds, in their written order.
const Json kDefaultOrder = {"schema_version", "agent_name", "description", "opening_remarks",
                            "agent_type",     "icon",       "model",       "prompt_template",
                            "configs",        "constraint", "memory",      "tools",
                            "workflows",      "plugins",    "created_at",  "updated_at"};

// Returns the names as an array because comparing arrays is sensitive to order: a member that is
// present but in the wrong place fails the comparison with kDefaultOrder.
Json memberNames(const Json& object) {
  Json names = Json::array();
  for (auto it = object.begin(); it != object.end(); ++it)
    names.push_back(it.key());
  return names;
}

TEST_F(AgentCalls, DraftWithoutAnAgentIsAFreshDocument) {
  Json before = value("stores.snapshot");
  // An id that matches no agent is treated like null; it is not an error.
  for (const Json& id : {Json(nullptr), Json("no-such-agent")}) {
    SCOPED_TRACE(id.dump());
    Json draft = value("agents.draft", {{"id", id}});
    EXPECT_EQ(memberNames(draft), kDefaultOrder);
    EXPECT_EQ(draft["agent_name"], "新智能体");
    EXPECT_EQ(draft["tools"], Json::array());
    EXPECT_EQ(draft["workflows"].size(), 1u) << "one default workflow";
    // The system prompt is held twice, in configs and in the first prompt entry, and the two must
    // agree.
    EXPECT_EQ(draft["configs"]["system_prompt"], draft["prompt_template"][0]["content"]);
  }
  EXPECT_EQ(value("agents.draft").at("agent_name"), "新智能体") << "the id may be left out";
  // The snapshot includes the sequence number of the store events, so this would also notice an
  // event sent without a lasting change.
  EXPECT_EQ(value("stores.snapshot"), before) << "a draft changes nothing";
}

TEST_F(AgentCalls, DraftOfAStoredAgentIsNormalisedAndLeavesTheStoredOneAlone) {
  Json id = value("agents.createAgent");
  // As a document may be stored: an empty name, no configs, a user entry before the system one,
  // a member this version does not know, and tools that are no list.
  Json prompt =
      Json::array({{{"role", "user"}, {"content", "U"}}, {{"role", "system"}, {"content", "S"}}});
  // The update stores these values as they are given; the repairs expected below belong to the
  // draft alone.
  value("agents.updateAgent", {{"id", id},
                               {"fields",
                                {{"agent_name", ""},
                                 {"configs", nullptr},
                                 {"prompt_template", prompt},
                                 {"tools", {{"x", 1}}},
                                 {"extra_member", "kept"}}}});
  // Read after the update and before the draft, as the baseline for the last check.
  Json stored = storedSpec(id);

  Json draft = value("agents.draft", {{"id", id}});
  EXPECT_EQ(draft["agent_name"], "新智能体");
  // The system entry is second in the list, so "S" here shows that the prompt is found by its role
  // and not by its position. The list itself keeps its order.
  EXPECT_EQ(draft["configs"]["system_prompt"], "S");
  EXPECT_EQ(draft["prompt_template"], prompt);
  EXPECT_EQ(draft["tools"], Json({{"x", 1}})) << "any JSON value of tools is kept";
  EXPECT_EQ(draft["extra_member"], "kept");
  // The creation time comes from the stored document; a fresh one would mean the draft was built
  // from defaults.
  EXPECT_EQ(draft["created_at"], stored["created_at"]);
  EXPECT_EQ(storedSpec(id), stored);
}

TEST_F(AgentCalls, ImportAddsAnAgentThatIsCurrentAndActiveWhenNoneIsActive) {
  Json first = value("agents.importAgent",
                     {{"document", {{"name", "客服"}, {"desc", "答疑"}, {"type", "workflow"}}}});
  ASSERT_TRUE(first.is_string());
  Json state = agents();
  // Nothing was active before, so the first import takes both roles. The second import below takes
  // over only the current one.
  EXPECT_EQ(state["currentAgentId"], first);
  EXPECT_EQ(state["activeAgentId"], first);
  Json spec = storedSpec(first);
  // The document used the short names name, desc and type; the import fills agent_name,
  // description and agent_type from them.
  EXPECT_EQ(spec["agent_name"], "客服");
  EXPECT_EQ(spec["description"], "答疑");
  EXPECT_EQ(spec["agent_type"], "workflow");
  EXPECT_EQ(spec["name"], "客服") << "the aliases stay";

  // A document that is no object is a default agent; the active one stays active.
  Json second = value("agents.importAgent", {{"document", nullptr}});
  // The state is a copy, so it has to be fetched again to show the second import.
  state = agents();
  EXPECT_EQ(state["agents"][0]["id"], second) << "newest first";
  EXPECT_EQ(state["currentAgentId"], second);
  EXPECT_EQ(state["activeAgentId"], first);
  EXPECT_EQ(storedSpec(second)["agent_name"], "新智能体");
}

TEST_F(AgentCalls, ImportWithoutADocumentFailsAndChangesNothing) {
  Json before = value("stores.snapshot");
  // The misspelt name "doc" leaves the argument absent, which fails, whereas a "document" that is
  // present but null is accepted in the test above.
  CallOutcome outcome = run("agents.importAgent", {{"doc", Json::object()}});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "agents.importAgent: argument \"document\" is missing");
  // A number is refused for its type, unlike an unknown text id, which yields a fresh draft.
  outcome = run("agents.draft", {{"id", 7}});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "agents.draft: argument \"id\" must be a text or null");
  // The baseline was taken before both failing calls, so this one comparison covers the two.
  EXPECT_EQ(value("stores.snapshot"), before);
}

}  // namespace
}  // namespace kivotra::bridge
