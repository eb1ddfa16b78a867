// PersistentStore: the loading rules, saving after every change, and storage that fails.
#include "core/app/persistent_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "tests/core/storage_test_doubles.h"

namespace kivotra::app {
namespace {

using testdoubles::ConsoleCapture;
using testdoubles::MemoryStorage;

// A store whose state is its saved fields as they are.
struct TestState {
  Json fields;
};

constexpr const char* kName = "kivotra-test";
constexpr const char* kDefaults = R"({"a":1,"nested":{"x":1,"y":2},"list":[]})";

StoreSpec<TestState> spec(int version, MigrateFn migrate = {}) {
  StoreSpec<TestState> s;
  s.recordName = kName;
  s.version = version;
  s.migrate = std::move(migrate);
  s.toFields = [](const TestState& state) { return state.fields; };
  s.fromFields = [](const Json& fields) { return TestState{fields}; };
  return s;
}

// Records the version a migration was asked for and tags the state it returns.
MigrateFn taggingMigration() {
  return [](Json state, double from) {
    state["migratedFrom"] = base::jsonNumber(from);
    return state;
  };
}

struct LoadCase {
  const char* name;
  std::optional<std::string> record;  // nullopt: no record
  int version;
  bool withMigration;
  LoadOutcome outcome;
  const char* state;                      // after loading
  std::optional<std::string> afterFlush;  // the record once pending writes are done
  std::size_t consoleErrors;
};
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class PersistentStoreLoadCases : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PersistentStoreLoadCases, Loads) {
  const LoadCase& c = GetParam();
  auto storage = std::make_shared<MemoryStorage>();
  if (c.record) storage->put(kName, *c.record);
  base::ManualEventLoop loop;
  RecordWriter writer(storage, loop);
  ConsoleCapture console;
  PersistentStore<TestState> store(spec(c.version, c.withMigration ? taggingMigration() : nullptr),
                                   writer, TestState{*base::parseJson(kDefaults)});
  writer.flush();
  EXPECT_EQ(store.loadOutcome(), c.outcome);
  EXPECT_EQ(base::dumpJson(store.state()->fields), c.state);
  EXPECT_EQ(storage->record(kName), c.afterFlush);
  EXPECT_EQ(console.count(base::ConsoleLevel::Error), c.consoleErrors);
  // A record it could not use is left as it is: the store then keeps its changes in memory.
  EXPECT_EQ(store.persistent(), !recordUnread(c.outcome));
}

INSTANTIATE_TEST_SUITE_P(
    PersistentStore, PersistentStoreLoadCases,
    ::testing::Values(
        LoadCase{"MissingRecordKeepsDefaultsAndWritesNothing", std::nullopt, 0, false,
                 LoadOutcome::Missing, kDefaults, std::nullopt, 0},
        LoadCase{"BadJsonKeepsDefaultsAndTheRecord", "{\"state\":", 0, false,
                 LoadOutcome::Unparsable, kDefaults, "{\"state\":", 0},
        LoadCase{"NonObjectRecord", "[1,2]", 0, false, LoadOutcome::Unparsable, kDefaults, "[1,2]",
                 0},
        LoadCase{"SameVersionIsLaidOverDefaults", R"({"state":{"a":5},"version":0})", 0, false,
                 LoadOutcome::Loaded, R"({"a":5,"nested":{"x":1,"y":2},"list":[]})",
                 R"({"state":{"a":5},"version":0})", 0},
        // A loaded field replaces the default whole: "y" is not filled in from the defaults.
        LoadCase{"MergeIsShallow", R"({"state":{"nested":{"x":9}},"version":0})", 0, false,
                 LoadOutcome::Loaded, R"({"a":1,"nested":{"x":9},"list":[]})",
                 R"({"state":{"nested":{"x":9}},"version":0})", 0},
        LoadCase{"UnknownFieldsAreKept", R"({"state":{"later":{"k":true}},"version":0})", 0, false,
                 LoadOutcome::Loaded,
                 R"({"a":1,"nested":{"x":1,"y":2},"list":[],"later":{"k":true}})",
                 R"({"state":{"later":{"k":true}},"version":0})", 0},
        LoadCase{"VersionThatIsNoNumberCountsAsSame", R"({"state":{"a":2},"version":"3"})", 3,
                 false, LoadOutcome::Loaded, R"({"a":2,"nested":{"x":1,"y":2},"list":[]})",
                 R"({"state":{"a":2},"version":"3"})", 0},
        LoadCase{"MissingVersionCountsAsSame", R"({"state":{"a":2}})", 3, false,
                 LoadOutcome::Loaded, R"({"a":2,"nested":{"x":1,"y":2},"list":[]})",
                 R"({"state":{"a":2}})", 0},
        LoadCase{"StateThatIsNoObjectGivesDefaults", R"({"state":"ab","version":0})", 0, false,
                 LoadOutcome::Loaded, kDefaults, R"({"state":"ab","version":0})", 0},
        LoadCase{"OtherVersionWithoutMigrationKeepsDefaults", R"({"state":{"a":5},"version":1})", 0,
                 false, LoadOutcome::VersionNotMigrated, kDefaults,
                 R"({"state":{"a":5},"version":1})", 1},
        // Migrated, laid over the defaults and written back at once with the store's version.
        LoadCase{
            "OtherVersionIsMigratedAndWrittenBack", R"({"state":{"a":5},"version":2})", 3, true,
            LoadOutcome::Migrated, R"({"a":5,"nested":{"x":1,"y":2},"list":[],"migratedFrom":2})",
            R"({"state":{"a":5,"nested":{"x":1,"y":2},"list":[],"migratedFrom":2},"version":3})",
            0},
        LoadCase{"SameVersionIsNotMigrated", R"({"state":{"a":5},"version":3})", 3, true,
                 LoadOutcome::Loaded, R"({"a":5,"nested":{"x":1,"y":2},"list":[]})",
                 R"({"state":{"a":5},"version":3})", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PersistentStore, AThrowingMigrationLeavesTheDefaults) {
  auto storage = std::make_shared<MemoryStorage>();
  storage->put(kName, R"({"state":{"a":5},"version":1})");
  base::ManualEventLoop loop;
  RecordWriter writer(storage, loop);
  ConsoleCapture console;
  PersistentStore<TestState> store(
      spec(2, [](Json, double) -> Json { throw std::runtime_error("bad data"); }), writer,
      TestState{*base::parseJson(kDefaults)});
  EXPECT_EQ(store.loadOutcome(), LoadOutcome::MigrationFailed);
  EXPECT_EQ(base::dumpJson(store.state()->fields), kDefaults);
  EXPECT_EQ(console.count(base::ConsoleLevel::Error), 1u);
}

// One store over a memory storage, with the loop its callbacks run on.
struct Fixture {
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  std::unique_ptr<RecordWriter> writer;
  std::unique_ptr<PersistentStore<TestState>> store;

  explicit Fixture(std::optional<std::string> record = std::nullopt, bool available = true) {
    if (record) storage->put(kName, *record);
    writer = std::make_unique<RecordWriter>(available ? storage : nullptr, loop);
    store = std::make_unique<PersistentStore<TestState>>(spec(0), *writer,
                                                         TestState{*base::parseJson(kDefaults)});
  }
  void set(const char* fields, SaveCallback onSaved = {}) {
    store->setState(std::make_shared<const TestState>(TestState{*base::parseJson(fields)}), {},
                    std::move(onSaved));
  }
  void settle() {
    writer->flush();
    loop.runPending();
  }
};

TEST(PersistentStore, EveryChangeIsVisibleAtOnceAndWrittenAsStateAndVersion) {
  Fixture f;
  std::optional<std::string> saved = "not called";
  f.set(R"({"b":"中"})", [&](const auto& error) { saved = error; });
  EXPECT_EQ(base::dumpJson(f.store->state()->fields), R"({"b":"中"})");
  f.settle();
  EXPECT_EQ(f.storage->record(kName), R"({"state":{"b":"中"},"version":0})");
  EXPECT_EQ(saved, std::nullopt);
}

TEST(PersistentStore, ListenersHearChangesButNotTheSameState) {
  Fixture f;
  int calls = 0;
  std::string seen;
  auto id = f.store->subscribe([&](const auto& next, const auto& previous, const StorePatch&) {
    ++calls;
    seen = base::dumpJson(previous->fields) + " -> " + base::dumpJson(next->fields);
  });
  f.set(R"({"a":2})");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, std::string(kDefaults) + R"( -> {"a":2})");

  bool saved = false;
  f.store->setState(f.store->state(), {}, [&](const auto& error) { saved = !error; });
  EXPECT_EQ(calls, 1);  // the same state notifies nobody
  f.settle();
  EXPECT_TRUE(saved);
  EXPECT_EQ(f.storage->writes().size(), 1u);  // and writes nothing

  f.store->unsubscribe(id);
  f.set(R"({"a":3})");
  EXPECT_EQ(calls, 1);
}

TEST(PersistentStore, AChangeMadeByAListenerReachesEveryListenerAfterTheOneBeforeIt) {
  Fixture f;
  // The first listener reacts to a change with a change of its own (as an engine finishing a
  // response on a patch would); the second must still hear both in the order they happened.
  f.store->subscribe([&](const auto& next, const auto&, const StorePatch&) {
    if (next->fields.contains("a") && next->fields["a"] == 2) f.set(R"({"a":3})");
  });
  std::vector<std::string> heard;
  f.store->subscribe([&](const auto& next, const auto& previous, const StorePatch&) {
    heard.push_back(base::dumpJson(previous->fields) + " -> " + base::dumpJson(next->fields));
  });
  f.set(R"({"a":2})");
  EXPECT_EQ(heard, (std::vector<std::string>{std::string(kDefaults) + R"( -> {"a":2})",
                                             R"({"a":2} -> {"a":3})"}));
  EXPECT_EQ(base::dumpJson(f.store->state()->fields), R"({"a":3})");
}

TEST(PersistentStore, UnavailableStorageWarnsAtEveryChangeAndKeepsMemory) {
  ConsoleCapture console;
  Fixture f(std::nullopt, /*available=*/false);
  EXPECT_EQ(f.store->loadOutcome(), LoadOutcome::StorageUnavailable);
  EXPECT_FALSE(f.store->persistent());
  std::vector<std::optional<std::string>> outcomes;
  f.set(R"({"a":2})", [&](const auto& e) { outcomes.push_back(e); });
  f.set(R"({"a":3})", [&](const auto& e) { outcomes.push_back(e); });
  f.settle();
  EXPECT_EQ(base::dumpJson(f.store->state()->fields), R"({"a":3})");
  auto messages = console.messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& [level, text] : messages) {
    EXPECT_EQ(level, base::ConsoleLevel::Warn);
    EXPECT_NE(text.find(kName), std::string::npos) << text;
    EXPECT_NE(text.find("unavailable"), std::string::npos) << text;
  }
  // Not reported as saved: the caller learns that the change lives in memory only.
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].has_value());
}

TEST(PersistentStore, FailedWriteIsReportedAndTheRecordKeepsItsContent) {
  Fixture f(R"({"state":{"a":7},"version":0})");
  f.storage->writeError = "database or disk is full";
  std::optional<std::string> outcome;
  f.set(R"({"a":8})", [&](const auto& e) { outcome = e; });
  f.settle();
  EXPECT_EQ(outcome, "database or disk is full");
  EXPECT_EQ(base::dumpJson(f.store->state()->fields), R"({"a":8})");  // memory keeps the change
  EXPECT_EQ(f.storage->record(kName), R"({"state":{"a":7},"version":0})");

  f.storage->writeError.reset();  // the next change writes the whole state again
  f.set(R"({"a":9})");
  f.settle();
  EXPECT_EQ(f.storage->record(kName), R"({"state":{"a":9},"version":0})");
}

TEST(PersistentStore, UnreadableRecordIsNeverOverwritten) {
  auto storage = std::make_shared<MemoryStorage>();
  storage->put(kName, R"({"state":{"a":7},"version":0})");
  storage->readError = "disk I/O error";
  base::ManualEventLoop loop;
  RecordWriter writer(storage, loop);
  ConsoleCapture console;
  PersistentStore<TestState> store(spec(0), writer, TestState{*base::parseJson(kDefaults)});
  EXPECT_EQ(store.loadOutcome(), LoadOutcome::ReadFailed);
  store.setState(std::make_shared<const TestState>(TestState{Json::object()}));
  writer.flush();
  EXPECT_TRUE(storage->writes().empty());
  EXPECT_EQ(console.count(base::ConsoleLevel::Error), 1u);
  EXPECT_EQ(console.count(base::ConsoleLevel::Warn), 1u);
}

TEST(PersistentStore, SnapshotsStayUnchangedAndOutliveTheStore) {
  Fixture f;
  auto before = f.store->state();
  f.set(R"({"a":2})");
  EXPECT_EQ(base::dumpJson(before->fields), kDefaults);
  f.store.reset();  // the pending write still has its snapshot
  f.settle();
  EXPECT_EQ(f.storage->record(kName), R"({"state":{"a":2},"version":0})");
}

TEST(PersistentStore, SavedTextCanComeFromTheStore) {
  auto storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  RecordWriter writer(storage, loop);
  StoreSpec<TestState> s = spec(4);
  s.savedStateText = [](const TestState&) { return std::string(R"({"cached":1})"); };
  PersistentStore<TestState> store(std::move(s), writer, TestState{Json::object()});
  store.setState(std::make_shared<const TestState>(TestState{*base::parseJson(R"({"x":1})")}));
  writer.flush();
  EXPECT_EQ(storage->record(kName), R"({"state":{"cached":1},"version":4})");
}

}  // namespace
}  // namespace kivotra::app
