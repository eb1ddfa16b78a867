// WorkflowStore: creating, importing, updating, deleting and selecting records, their patches,
// and the workflows record in storage.
#include "core/workflow/workflow_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/app/record_writer.h"
#include "core/base/iso_time.h"
#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "core/base/uuid.h"
#include "core/workflow/node_factory.h"
#include "tests/core/storage_test_doubles.h"
#include "tests/core/store_patch_mirror.h"

namespace kivotra::workflow {
namespace {

using app::StorePatch;
using testdoubles::MemoryStorage;

// Drives a WorkflowStore over in-memory storage and checks the same changes from three sides: the
// state in memory, the patches sent to subscribers and the JSON record left in storage. A test
// calls open() before it uses the store, and puts any older record into storage before that, since
// the store loads when it is built. Writes are scheduled, so the helpers flush the writer before
// they look at storage. The clock moves only when a test adds to now, which makes the expected
// times exact.
constexpr std::int64_t kStart = 1'772'352'309'042;  // 2026-03-01T08:05:09.042Z

// Bad JSON fails the test with its text but does not stop it; the caller goes on with a null
// value.
Json parse(const char* text) {
  auto parsed = base::parseJson(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Json());
}

class WorkflowStoreTest : public ::testing::Test {
 protected:
  WorkflowStore& open() {
    // The clock is read through this at each call, so a later change to now reaches a store that
    // is already open.
    store = std::make_unique<WorkflowStore>(writer, [this] { return now; });
    // Subscribed after the store has loaded, so patches[0] belongs to the first change the test
    // itself makes.
    store->subscribe([this](auto&, auto&, const StorePatch& patch) { patches.push_back(patch); });
    return *store;
  }

  // The record as storage holds it after every scheduled write ("" when there is none).
  std::string storedText() {
    writer.flush();
    return storage->record(WorkflowStore::kRecordName).value_or("");
  }

  // The record's `state` as storage holds it after every scheduled write.
  Json stored() {
    std::string text = storedText();
    // No record gives a null value, as an empty text would not parse.
    if (text.empty()) return Json();
    return base::parseJson(text).value()["state"];
  }

  std::size_t writeCount() {
    // Flushing first counts a write that is still waiting. Otherwise it could land between two
    // counts and be blamed on the step under test.
    writer.flush();
    return storage->writes().size();
  }

  // The writer is built from storage and loop, so both come before it; store comes after it and is
  // destroyed while the writer still exists.
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  // The window is an hour long and the tests do not advance the loop; they call flush() instead of
  // waiting it out.
  app::RecordWriter writer{storage, loop, {.windowMs = 3'600'000}};
  std::int64_t now = kStart;
  std::unique_ptr<WorkflowStore> store;
  std::vector<StorePatch> patches;
};

TEST_F(WorkflowStoreTest, CreateTwiceAppendsInOrderAndSelectsTheSecond) {
  open();
  EXPECT_EQ(store->loadOutcome(), app::LoadOutcome::Missing);
  std::string first = store->createWorkflow();
  // One second on, so the two records get different times: 08:05:09.042 and 08:05:10.042.
  now += 1000;
  std::string second = store->createWorkflow();
  const auto& workflows = store->state()->workflows;
  ASSERT_EQ(workflows.size(), 2u);
  EXPECT_EQ(workflows[0]->id, first);
  EXPECT_EQ(workflows[1]->id, second);
  EXPECT_EQ(store->state()->currentWorkflowId, second);
  for (const auto& record : workflows) {
    EXPECT_EQ(record->name, "新工作流");
    EXPECT_EQ(record->graph.name, "新工作流");
    EXPECT_EQ(record->description, "");
    // The record has an id of its own; editors and agents refer to the record's.
    EXPECT_TRUE(base::isUuidV4(record->id));
    EXPECT_NE(record->id, record->graph.id);
    EXPECT_EQ(record->graph.nodes.size(), 3u);
  }
  EXPECT_EQ(workflows[0]->createdAt, "2026-03-01T08:05:09.042Z");
  EXPECT_EQ(workflows[1]->createdAt, "2026-03-01T08:05:10.042Z");
  EXPECT_EQ(workflows[1]->updatedAt, workflows[1]->createdAt);

  Json saved = stored();
  EXPECT_EQ(saved["currentWorkflowId"], second);
  // The names are collected in stored order, so an extra, missing or moved member fails the
  // comparison below.
  std::vector<std::string> members;
  for (auto& [key, value] : saved["workflows"][0].items())
    members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"id", "name", "description", "graph", "created_at",
                                               "updated_at"}));
}

TEST_F(WorkflowStoreTest, CreateWithAName) {
  open();
  store->createWorkflow("审批流");
  // The given name goes to both the record and its graph.
  EXPECT_EQ(store->state()->workflows[0]->name, "审批流");
  EXPECT_EQ(store->state()->workflows[0]->graph.name, "审批流");
}

TEST_F(WorkflowStoreTest, ImportKeepsTheGraphAsItIs) {
  open();
  // Not normalised: an llm node without prompts, a kind the catalog does not know, unknown
  // members on the graph, a node and an edge.
  WorkflowGraph graph = graphFromJson(
      parse(R"({"id":"g1","name":"","nodes":[{"id":"n1","type":"llm","label":"L","x":1,"y":2,)"
            R"("config":{}},{"id":"n2","type":"sorvane-only","label":"?","x":3.5,"y":4,)"
            R"("config":{"sorvaneData":{"a":[1]}},"selected":true}],"edges":[{"id":"e1","source":)"
            R"("n1","target":"n2","sourceHandle":null,"weight":2}],"viewport":{"zoom":1.5}})"));
  std::string id = store->importWorkflow(graph, "来自文件");
  auto record = store->findWorkflow(id);
  ASSERT_NE(record, nullptr);
  // The graph's own name is empty, so the record gets a fallback name. The graph keeps its empty
  // name, as the comparison of the whole graph shows.
  EXPECT_EQ(record->name, "导入工作流");
  EXPECT_EQ(record->description, "来自文件");
  EXPECT_EQ(record->graph, graph);
  EXPECT_EQ(store->state()->currentWorkflowId, id);

  // A graph that has a name passes it on to the record, and without a second argument the
  // description is empty.
  std::string named = store->importWorkflow(createDefaultWorkflow());
  EXPECT_EQ(store->findWorkflow(named)->name, "默认工作流");
  EXPECT_EQ(store->findWorkflow(named)->description, "");
}

TEST_F(WorkflowStoreTest, UpdateMergesThePatchIntoOneRecordAndStampsIt) {
  open();
  std::string a = store->createWorkflow("a");
  std::string b = store->createWorkflow("b");
  auto untouched = store->findWorkflow(b);
  WorkflowGraph graph = createDefaultWorkflow();
  graph.name = "graph name";
  now += 60'000;
  // The id and both times in this patch must have no effect, and must not end up among the extra
  // members either. The unknown "owner" is kept in extra.
  store->updateWorkflow(
      a, workflowRecordPatchFromJson(parse(R"({"name":"renamed","id":"stolen","created_at":"x",)"
                                           R"("updated_at":"y","owner":"me"})")));
  // This patch has only a graph, so the record stays "renamed" although the graph is called "graph
  // name".
  store->updateWorkflow(a, {.graph = graph});

  auto record = store->findWorkflow(a);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "renamed");
  EXPECT_EQ(record->graph, graph);
  EXPECT_EQ(record->description, "");
  EXPECT_EQ(record->createdAt, "2026-03-01T08:05:09.042Z");
  // The clock moved by 60'000 ms, one minute, so 08:05 becomes 08:06 here while createdAt stays.
  EXPECT_EQ(record->updatedAt, "2026-03-01T08:06:09.042Z");
  EXPECT_EQ(record->extra, parse(R"({"owner":"me"})"));
  // Compares pointers, so the other record must be the same object and not merely an equal one.
  EXPECT_EQ(store->findWorkflow(b), untouched);
  EXPECT_EQ(store->findWorkflow("stolen"), nullptr);
}

TEST_F(WorkflowStoreTest, UpdatingAnUnknownIdChangesNothing) {
  open();
  store->createWorkflow();
  auto before = store->state();
  // Taken after the write for the new record, so any later write would come from the two calls
  // with the unknown id.
  std::size_t writes = writeCount();
  store->updateWorkflow("unknown", {.name = "x"});
  store->deleteWorkflow("unknown");
  EXPECT_EQ(store->state(), before);
  EXPECT_EQ(writeCount(), writes);
}

// One row of the deletion table. Indexes follow the order of creation and keep their meaning after
// the deletion: with 2 selected and 0 deleted, the expected 2 is still the third record created,
// though it is now second in the list.
struct DeleteCase {
  const char* name;
  int selected;  // index among three records, -1: none
  int deleted;
  int expectedSelected;  // index among the three before deletion, -1: none
};
// GoogleTest finds this overload by its name and prints the case's name instead of the raw bytes
// of the struct.
void PrintTo(const DeleteCase& c, std::ostream* os) {
  *os << c.name;
}

class WorkflowDeleteCases : public WorkflowStoreTest,
                            public ::testing::WithParamInterface<DeleteCase> {};

// Deleting the selected record clears the selection instead of moving it to a neighbour; deleting
// another record leaves it alone.
TEST_P(WorkflowDeleteCases, FollowsTheSelectionRule) {
  open();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(store->createWorkflow());
  auto idAt = [&](int i) -> std::optional<std::string> {
    if (i < 0) return std::nullopt;
    return ids[static_cast<std::size_t>(i)];
  };
  // Creating a record selects it, so the third is selected at this point. The case sets its own
  // start, and -1 clears the selection.
  store->selectWorkflow(idAt(GetParam().selected));
  store->deleteWorkflow(ids[static_cast<std::size_t>(GetParam().deleted)]);
  EXPECT_EQ(store->state()->currentWorkflowId, idAt(GetParam().expectedSelected));
  EXPECT_EQ(store->state()->workflows.size(), 2u);
  EXPECT_EQ(stored()["currentWorkflowId"], idAt(GetParam().expectedSelected)
                                               ? Json(*idAt(GetParam().expectedSelected))
                                               : Json(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Workflow, WorkflowDeleteCases,
                         ::testing::Values(DeleteCase{"SelectedLeavesNoSelectionThoughOthersRemain",
                                                      1, 1, -1},
                                           DeleteCase{"SelectedLastLeavesNoSelection", 2, 2, -1},
                                           DeleteCase{"OtherKeepsTheSelection", 2, 0, 2},
                                           DeleteCase{"NoneSelectedStaysNone", -1, 0, -1}));

TEST_F(WorkflowStoreTest, PatchesKeepAMirrorEqualToTheStore) {
  open();
  // Copied before the first change and from then on altered by patches alone, so a change that
  // sent no patch or a wrong one shows up at the end.
  Json mirror = WorkflowStore::toFields(*store->state());
  store->subscribe(
      [&](auto&, auto&, const StorePatch& patch) { testdoubles::applyPatch(mirror, patch); });
  std::string a = store->createWorkflow();
  std::string b = store->importWorkflow(createDefaultWorkflow(), "d");
  store->updateWorkflow(
      a, workflowRecordPatchFromJson(parse(R"({"name":"n","description":"x","tag":[1]})")));
  store->updateWorkflow(b, {.graph = createDefaultWorkflow()});
  store->selectWorkflow(a);
  store->deleteWorkflow(a);
  store->selectWorkflow(b);
  store->createWorkflow();
  EXPECT_EQ(mirror, WorkflowStore::toFields(*store->state()));
  // A save from the editor is one record's graph and time, not the whole list.
  ASSERT_GE(patches.size(), 4u);
  // The fourth change is the update of b, after create, import and the update of a. The record b
  // was added second, hence index 1 in the paths.
  const StorePatch& save = patches[3];
  ASSERT_EQ(save.size(), 2u);
  EXPECT_EQ(save[0].path, Json::array({"workflows", 1, "graph"}));
  EXPECT_EQ(save[1].path, Json::array({"workflows", 1, "updated_at"}));
}

TEST_F(WorkflowStoreTest, StoredRecordSurvivesARoundTripWithMembersItDoesNotKnow) {
  const std::string state =
      R"({"workflows":[{"id":"w1","name":"旧","description":"","graph":{"id":"g1",)"
      R"("name":"旧","nodes":[{"id":"n1","type":"future-kind","label":"F","x":12.5,"y":-3,)"
      R"("config":{"anything":[1,{"b":null}]},"parentId":"p"}],"edges":[{"id":"e1",)"
      R"("source":"n1","target":"n1","sourceHandle":"true","label":"是","animated":true}],)"
      R"("meta":{"v":2}},"created_at":"2025-01-01T00:00:00.000Z",)"
      R"("updated_at":"2025-01-02T00:00:00.000Z","pinned":true}],"currentWorkflowId":"w1",)"
      R"("sort":"name"})";
  storage->put(WorkflowStore::kRecordName, R"({"state":)" + state + R"(,"version":0})");
  open();
  EXPECT_EQ(store->loadOutcome(), app::LoadOutcome::Loaded);
  // Compared as text, so the order of members and the form of numbers such as 12.5 and -3 must
  // survive too.
  EXPECT_EQ(base::dumpJson(WorkflowStore::toFields(*store->state())), state);
  // Makes the store write the record anew; without a change, storage would still hold the text put
  // there above. Deleting the new record, which was selected, leaves no selection, so w1 has to be
  // selected again to match.
  std::string extra = store->createWorkflow();
  store->deleteWorkflow(extra);
  store->selectWorkflow("w1");
  EXPECT_EQ(storedText(), R"({"state":)" + state + R"(,"version":0})");
}

TEST_F(WorkflowStoreTest, StoredRecordsWithoutIdsGetOneAndMissingSelectionIsNone) {
  // The entry 7 is no object and is dropped, while {"name":"x"} stays and gets a new id.
  storage->put(WorkflowStore::kRecordName,
               R"({"state":{"workflows":[{"name":"x"},7]},"version":0})");
  open();
  ASSERT_EQ(store->state()->workflows.size(), 1u);
  EXPECT_TRUE(base::isUuidV4(store->state()->workflows[0]->id));
  EXPECT_EQ(store->state()->currentWorkflowId, std::nullopt);
}

}  // namespace
}  // namespace kivotra::workflow
