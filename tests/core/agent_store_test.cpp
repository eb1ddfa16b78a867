// AgentStore: the current and active pointers under every operation, updates, and the record
// in storage.
#include "core/agent/agent_store.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app/record_writer.h"
#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "tests/core/storage_test_doubles.h"
#include "tests/core/store_patch_mirror.h"

namespace kivotra::agent {
namespace {

using app::StorePatch;
using testdoubles::patchJson;

constexpr std::int64_t kStart = 1'700'000'000'000;

Json parse(const std::string& text) {
  return *base::parseJson(text);
}

class AgentStoreTest : public ::testing::Test {
 protected:
  // Opens the store over the storage as it is now; every change is recorded.
  AgentStore& open() {
    store.reset();
    writer = std::make_unique<app::RecordWriter>(storage, loop,
                                                 app::RecordWriter::Options{.windowMs = 3'600'000});
    store = std::make_unique<AgentStore>(*writer, [this] { return clock; });
    changes.clear();
    store->subscribe([this](const auto&, const auto&, const StorePatch& patch) {
      changes.push_back(patchJson(patch));
    });
    return *store;
  }

  // The record as written, after every pending write.
  Json stored() {
    writer->flush();
    std::optional<std::string> text = storage->record(AgentStore::kRecordName);
    return text ? parse(*text) : Json();
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> ids;
    for (const auto& entry : store->state()->agents)
      ids.push_back(entry->id);
    return ids;
  }

  std::shared_ptr<testdoubles::MemoryStorage> storage =
      std::make_shared<testdoubles::MemoryStorage>();
  base::ManualEventLoop loop;
  std::unique_ptr<app::RecordWriter> writer;
  std::unique_ptr<AgentStore> store;
  std::int64_t clock = kStart;
  std::vector<Json> changes;  // the patch of every change
};

TEST_F(AgentStoreTest, TheFirstAgentBecomesActiveLaterOnesOnlyCurrent) {
  AgentStore& agents = open();
  EXPECT_EQ(stored(), Json());  // nothing is written before the first change
  std::string first = agents.createAgent();
  EXPECT_EQ(agents.state()->currentAgentId, first);
  EXPECT_EQ(agents.state()->activeAgentId, first);

  std::string second = agents.createAgent();
  EXPECT_EQ(ids(), (std::vector<std::string>{second, first}));  // newest first
  EXPECT_EQ(agents.state()->currentAgentId, second);
  EXPECT_EQ(agents.state()->activeAgentId, first);
  EXPECT_EQ(agents.activeAgent()->id, first);
  EXPECT_NE(agents.findAgent(second)->spec.json()["agent_name"], nullptr);

  // With no agent active, an imported one is switched on for the chat too.
  agents.setActiveAgent(std::nullopt);
  std::string imported = agents.importAgent(parse(R"({"name":"X","own":1})"));
  EXPECT_EQ(agents.state()->activeAgentId, imported);
  const Json& spec = agents.findAgent(imported)->spec.json();
  EXPECT_EQ(spec["agent_name"], "X");  // normalised on import
  EXPECT_EQ(spec["own"], 1);
  // The entry id is the store's own, never taken from the document.
  EXPECT_EQ(ids().size(), 3u);
}

struct DeleteCase {
  const char* name;
  const char* current;  // "a", "b", "c" name the agents (c newest), "" none
  const char* active;
  const char* deleted;  // "x": an id that names no agent
  const char* expectedCurrent;
  const char* expectedActive;
  const char* expectedRemaining;  // names, newest first
};
void PrintTo(const DeleteCase& c, std::ostream* os) {
  *os << c.name;
}

class AgentDeleteCases : public AgentStoreTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(AgentDeleteCases, KeepsThePointersRight) {
  const DeleteCase& c = GetParam();
  AgentStore& agents = open();
  std::map<std::string, std::string> byName{{"x", "no-such-agent"}};
  for (const char* name : {"a", "b", "c"})
    byName[name] = agents.createAgent();
  auto idOf = [&](const char* name) -> std::optional<std::string> {
    if (*name == '\0') return std::nullopt;
    return byName.at(name);
  };
  agents.setCurrentAgent(idOf(c.current));
  agents.setActiveAgent(idOf(c.active));
  auto before = agents.state();
  std::size_t changesBefore = changes.size();

  agents.deleteAgent(*idOf(c.deleted));

  EXPECT_EQ(agents.state()->currentAgentId, idOf(c.expectedCurrent));
  EXPECT_EQ(agents.state()->activeAgentId, idOf(c.expectedActive));
  std::string remaining;
  for (const std::string& id : ids())
    for (const auto& [name, known] : byName)
      if (known == id) remaining += name;
  EXPECT_EQ(remaining, c.expectedRemaining);
  if (std::string(c.deleted) == "x") {
    EXPECT_EQ(agents.state(), before);  // nothing changed, nobody was told
    EXPECT_EQ(changes.size(), changesBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AgentStore, AgentDeleteCases,
    ::testing::Values(
        // The newest remaining entry takes the current agent's place.
        DeleteCase{"CurrentGivesWayToTheFirstRemaining", "b", "a", "b", "c", "a", "ca"},
        DeleteCase{"NewestCurrentGivesWayToTheNext", "c", "a", "c", "b", "a", "ba"},
        // The chat goes back to no agent; no other agent is switched on in its place.
        DeleteCase{"ActiveLeavesNone", "c", "b", "b", "c", "", "ca"},
        DeleteCase{"CurrentAndActiveAtOnce", "a", "a", "a", "c", "", "cb"},
        DeleteCase{"NeitherPointerMoves", "c", "a", "b", "c", "a", "ca"},
        DeleteCase{"UnknownIdChangesNothing", "b", "a", "x", "b", "a", "cba"}));

TEST_F(AgentStoreTest, DeletingTheLastAgentLeavesNoPointers) {
  AgentStore& agents = open();
  std::string only = agents.createAgent();
  agents.deleteAgent(only);
  EXPECT_TRUE(agents.state()->agents.empty());
  EXPECT_EQ(agents.state()->currentAgentId, std::nullopt);
  EXPECT_EQ(agents.state()->activeAgentId, std::nullopt);
  EXPECT_EQ(stored()["state"],
            parse(R"({"agents":[],"currentAgentId":null,"activeAgentId":null})"));
}

TEST_F(AgentStoreTest, UpdateReplacesMembersWholeWithoutNormalisingAndStampsTheTime) {
  AgentStore& agents = open();
  std::string id = agents.createAgent();
  std::string other = agents.createAgent();
  auto untouched = agents.findAgent(other);
  clock = kStart + 60'000;
  agents.updateAgent(id,
                     parse(R"({"configs":{"x":1},"agent_name":"","zzz":true,)"
                           R"("workflow_refs":["w"],"updated_at":"1999-01-01T00:00:00.000Z"})"));
  const Json& spec = agents.findAgent(id)->spec.json();
  EXPECT_EQ(spec["configs"], parse(R"({"x":1})"));  // replaced whole: no system_prompt left
  EXPECT_EQ(spec["agent_name"], "");                // not normalised
  EXPECT_EQ(spec["updated_at"], base::formatIsoTime(kStart + 60'000));
  EXPECT_EQ(spec["created_at"], base::formatIsoTime(kStart));
  // A member the document did not have yet still goes to its place among the known ones.
  std::vector<std::string> names;
  for (auto it = spec.begin(); it != spec.end(); ++it)
    names.push_back(it.key());
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"updated_at", "workflow_refs", "zzz"}));
  EXPECT_EQ(agents.findAgent(other), untouched);  // other entries are shared, not copied

  auto before = agents.state();
  std::size_t changesBefore = changes.size();
  agents.updateAgent("no-such-agent", parse(R"({"agent_name":"n"})"));
  EXPECT_EQ(agents.state(), before);
  EXPECT_EQ(changes.size(), changesBefore);
}

TEST_F(AgentStoreTest, ChangesAreDescribedAsPatches) {
  AgentStore& agents = open();
  std::string first = agents.createAgent();
  ASSERT_EQ(changes.size(), 1u);
  const Json& create = changes[0];
  ASSERT_EQ(create.size(), 3u);
  EXPECT_EQ(create[0]["op"], "insert");
  EXPECT_EQ(create[0]["path"], parse(R"(["agents"])"));
  EXPECT_EQ(create[0]["index"], 0);
  EXPECT_EQ(create[0]["value"]["id"], first);
  EXPECT_EQ(create[1], parse(R"({"op":"set","path":["currentAgentId"],"value":")" + first + "\"}"));
  EXPECT_EQ(create[2], parse(R"({"op":"set","path":["activeAgentId"],"value":")" + first + "\"}"));

  std::string second = agents.createAgent();
  EXPECT_EQ(changes[1].size(), 2u);  // the active agent stays: no op for it
  clock = kStart + 1;
  agents.updateAgent(first, parse(R"({"icon":"Z"})"));
  EXPECT_EQ(changes[2], parse(R"([{"op":"set","path":["agents",1,"spec","icon"],"value":"Z"},)"
                              R"({"op":"set","path":["agents",1,"spec","updated_at"],"value":")" +
                              base::formatIsoTime(kStart + 1) + "\"}]"));
  agents.deleteAgent(first);
  EXPECT_EQ(changes[3], parse(R"([{"op":"remove","path":["agents",1]},)"
                              R"({"op":"set","path":["activeAgentId"],"value":null}])"));
  agents.setCurrentAgent(second);  // already current: no change, no patch
  EXPECT_EQ(changes.size(), 4u);
}

TEST_F(AgentStoreTest, StoredRecordRoundTripsWithMembersThisVersionDoesNotKnow) {
  // Written by another version: unknown members at every level, a spec lacking most fields,
  // members in an order of its own.
  storage->put(AgentStore::kRecordName,
               R"({"state":{"agents":[{"id":"e1","spec":{"zz":1,"agent_name":"Old",)"
               R"("configs":{"system_prompt":" P "}},"pinned":true},)"
               R"({"spec":{"agent_name":"NoId"}},"junk"],)"
               R"("currentAgentId":"e1","activeAgentId":7,"layout":{"w":3}},"version":0})");
  AgentStore& agents = open();
  EXPECT_EQ(agents.loadOutcome(), app::LoadOutcome::Loaded);
  ASSERT_EQ(agents.state()->agents.size(), 2u);  // "junk" is no entry
  auto old = agents.findAgent("e1");
  ASSERT_TRUE(old);
  // Loaded as written, not normalised: only the member order is the written one.
  EXPECT_EQ(base::dumpJson(old->spec.json()),
            R"({"agent_name":"Old","configs":{"system_prompt":" P "},"zz":1})");
  EXPECT_EQ(effectiveSystemPrompt(old->spec), "P");
  EXPECT_FALSE(agents.state()->agents[1]->id.empty());     // an entry without id gets one
  EXPECT_EQ(agents.state()->activeAgentId, std::nullopt);  // 7 names no agent
  EXPECT_EQ(agents.currentAgent(), old);

  agents.setActiveAgent("e1");
  Json record = stored();
  EXPECT_EQ(record["version"], 0);
  const Json& state = record["state"];
  EXPECT_EQ(state["layout"], parse(R"({"w":3})"));
  EXPECT_EQ(state["activeAgentId"], "e1");
  EXPECT_EQ(base::dumpJson(state["agents"][0]),
            R"({"id":"e1","spec":{"agent_name":"Old","configs":{"system_prompt":" P "},"zz":1},)"
            R"("pinned":true})");

  // A restart reads back what was written.
  open();
  EXPECT_EQ(AgentStore::toFields(*store->state()), state);
}

}  // namespace
}  // namespace kivotra::agent
