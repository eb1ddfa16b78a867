// ConfigStore: first start, loading its record, and every operation with the patch it reports.
#include "core/app/config_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/app/sqlite_record_storage.h"
#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "core/base/uuid.h"
#include "tests/core/storage_test_doubles.h"
#include "tests/support/temp_dir.h"

namespace kivotra::app {
namespace {

using testdoubles::ConsoleCapture;
using testdoubles::MemoryStorage;

// Compared as text, so the order of the members matters as well as their values. It has to follow
// the order in which the store writes the settings.
constexpr const char* kDefaultSettings =
    R"({"tokensPerDot":3,"dotSize":8,"globalSystemPrompt":"","temperature":0.7,)"
    R"("maxTokens":2048,"theme":"light","contextRounds":0})";

// A stored configuration with just an id, a name and the enabled flag.
std::string storedConfig(const char* id, bool enabled) {
  // The id doubles as the name and is spliced in without escaping, so it must be plain text. The
  // members left out are filled in by the store when it loads the record.
  return std::string(R"({"id":")") + id + R"(","name":")" + id + R"(","enabled":)" +
         (enabled ? "true" : "false") + "}";
}

// A store over a storage in memory, with a loop that runs when told to. The members are declared
// in the order they depend on each other, so the store is destroyed before its writer and the
// writer before the loop and the storage.
struct Harness {
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  std::unique_ptr<RecordWriter> writer;
  std::unique_ptr<ConfigStore> store;

  explicit Harness(std::optional<std::string> record = std::nullopt) {
    // Must come before the store is built, because the store loads its record in the constructor.
    // Without a record the harness stands for a first start.
    if (record) storage->put(ConfigStore::kRecordName, *record);
    writer = std::make_unique<RecordWriter>(storage, loop);
    store = std::make_unique<ConfigStore>(*writer);
  }
  void settle() {
    // The order counts: flushing writes the record, and running the loop afterwards delivers what
    // the write left pending there, such as the callback that reports an error.
    writer->flush();
    loop.runPending();
  }
  // Looks at the storage as it is and does not flush, so a test calls settle() first when it wants
  // to see its last change.
  std::optional<Json> record() {
    auto text = storage->record(ConfigStore::kRecordName);
    if (!text) return std::nullopt;
    return base::parseJson(*text);
  }
};

// "a+ b-": the ids in order, each with its enabled flag.
std::string summary(const ConfigState& state) {
  std::string out;
  for (const auto& config : state.configs) {
    if (!out.empty()) out += ' ';
    out += config->id + (config->enabled ? "+" : "-");
  }
  return out;
}

// Gives compact JSON, with op, path and value in that order, which is what the expected strings of
// the cases are compared with.
std::string patchText(const StorePatch& patch) {
  Json ops = Json::array();
  for (const PatchOp& op : patch)
    ops.push_back(patchOpJson(op));
  return base::dumpJson(ops);
}

// One operation on the same three configurations, with the resulting order and flags and the patch
// that announces it.
struct OperationCase {
  const char* name;
  std::function<void(ConfigStore&)> operation;
  const char* after;  // summary() once the operation returned
  const char* patch;  // what listeners heard (its start: values can be long); "" when nobody was
                      // told
};
void PrintTo(const OperationCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigStoreOperationCases : public ::testing::TestWithParam<OperationCase> {};

TEST_P(ConfigStoreOperationCases, ChangesStateAndRecord) {
  const OperationCase& c = GetParam();
  // The starting point of the cases is "a+ b- c+". The record has no settings, so those begin as
  // the defaults.
  Harness h(R"({"state":{"configs":[)" + storedConfig("a", true) + "," + storedConfig("b", false) +
            "," + storedConfig("c", true) + R"(]},"version":0})");
  std::string heard;
  h.store->subscribe(
      [&](const auto&, const auto&, const StorePatch& patch) { heard = patchText(patch); });
  c.operation(*h.store);
  EXPECT_EQ(summary(*h.store->state()), c.after);
  // Needs a branch of its own: an empty expected text is a prefix of anything, so the comparison
  // below would pass even if a listener had been told.
  if (std::string(c.patch).empty()) {
    EXPECT_EQ(heard, "");
  } else {
    // Compares as many characters as the case gives. "Reorder" stops after the first id, for
    // example, which shows that c leads without spelling out three configurations.
    EXPECT_EQ(heard.substr(0, std::strlen(c.patch)), c.patch) << heard;
  }
  h.settle();
  // What was written is what a later start reads.
  Harness reloaded(h.storage->record(ConfigStore::kRecordName));
  EXPECT_EQ(summary(*reloaded.store->state()), c.after);
}

using model::ModelConfigPatch;

// The cases show two sizes of patch. A toggle sets the one flag, while updateConfig sends the
// whole configuration at its index, even if a single field was given. Its expected value also
// shows how members absent from the record are read, streamUsage as false among them.
INSTANTIATE_TEST_SUITE_P(
    ConfigStore, ConfigStoreOperationCases,
    ::testing::Values(
        OperationCase{"ToggleEnabled", [](ConfigStore& s) { s.toggleEnabled("b"); }, "a+ b+ c+",
                      R"([{"op":"set","path":["configs",1,"enabled"],"value":true}])"},
        OperationCase{"ToggleUnknownId", [](ConfigStore& s) { s.toggleEnabled("zz"); }, "a+ b- c+",
                      ""},
        OperationCase{"Delete", [](ConfigStore& s) { s.deleteConfig("a"); }, "b- c+",
                      R"([{"op":"remove","path":["configs",0]}])"},
        OperationCase{"DeleteUnknownId", [](ConfigStore& s) { s.deleteConfig("zz"); }, "a+ b- c+",
                      ""},
        OperationCase{"UpdateUnknownId",
                      [](ConfigStore& s) { s.updateConfig("zz", ModelConfigPatch{.name = "x"}); },
                      "a+ b- c+", ""},
        OperationCase{"UpdateToTheSameValues",
                      [](ConfigStore& s) { s.updateConfig("c", ModelConfigPatch{.name = "c"}); },
                      "a+ b- c+", ""},
        OperationCase{
            "UpdateGivenFieldsOnly",
            [](ConfigStore& s) { s.updateConfig("b", ModelConfigPatch{.enabled = true}); },
            "a+ b+ c+",
            R"([{"op":"set","path":["configs",1],"value":{"id":"b","name":"b","icon":"🤖",)"
            R"("provider":"openai","baseUrl":"","apiKey":"","model":"","color":"#7c6ff7",)"
            R"("enabled":true,"temperature":0.7,"maxTokens":2048,"systemPrompt":"",)"
            R"("extraBody":"","useProxy":false,"streamUsage":false}}])"},
        OperationCase{"Reorder",
                      [](ConfigStore& s) {
                        // A move is reported as the whole list set anew, not as steps that shift
                        // single entries.
                        s.reorderConfigs({"c", "a", "b"});
                      },
                      "c+ a+ b-", R"([{"op":"set","path":["configs"],"value":[{"id":"c")"},
        // Omitted configurations are dropped, unknown ids skipped, a repeated id taken once.
        OperationCase{"ReorderOmitsSkipsAndDeduplicates",
                      [](ConfigStore& s) {
                        // Traced through: c is taken, zz names nothing, the second c is already
                        // placed, a is taken, and b is never named. That leaves "c+ a+".
                        s.reorderConfigs({"c", "zz", "c", "a"});
                      },
                      "c+ a+", R"([{"op":"set","path":["configs"],"value":[{"id":"c")"},
        OperationCase{"ReorderToTheSameOrder",
                      [](ConfigStore& s) {
                        // The result equals the current list, so no patch is sent although an
                        // order was given in full.
                        s.reorderConfigs({"a", "b", "c"});
                      },
                      "a+ b- c+", ""},
        OperationCase{"SettingsOnlyTheChangedOnes",
                      [](ConfigStore& s) {
                        // dotSize is given but is 8 already, the default, so the patch mentions
                        // the theme alone.
                        s.updateSettings(AppSettingsPatch{.dotSize = 8, .theme = "dark"});
                      },
                      "a+ b- c+", R"([{"op":"set","path":["settings","theme"],"value":"dark"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigStore, FirstStartHasDefaultsAndNoRecordUntilTheFirstChange) {
  Harness h;
  EXPECT_EQ(h.store->loadOutcome(), LoadOutcome::Missing);
  EXPECT_TRUE(h.store->state()->configs.empty());
  EXPECT_EQ(base::dumpJson(ConfigStore::toFields(*h.store->state())),
            std::string(R"({"configs":[],"settings":)") + kDefaultSettings + "}");
  // Gives a write the chance to happen before its absence is checked. Merely opening the store
  // must not create a record.
  h.settle();
  EXPECT_FALSE(h.record().has_value());

  model::ModelConfig config;
  // The caller's id is set so that it can be seen to be ignored: addConfig() makes a fresh one and
  // returns it, and callers have to use the returned id.
  config.id = "chosen-by-caller";
  config.name = "M";
  config.apiKey = "sk-secret";
  std::string id = h.store->addConfig(config);
  EXPECT_TRUE(base::isUuidV4(id)) << id;
  EXPECT_NE(id, "chosen-by-caller");
  ASSERT_NE(h.store->findConfig(id), nullptr);
  h.settle();
  // The settings are written too, though nobody touched them, because the record holds the full
  // state. A configuration added here has streamUsage true, whereas one loaded without that member
  // reads it as false.
  EXPECT_EQ(base::dumpJson(*h.record()),
            R"({"state":{"configs":[{"id":")" + id +
                R"(","name":"M","icon":"🤖","provider":"openai","baseUrl":"",)"
                R"("apiKey":"sk-secret","model":"","color":"#7c6ff7","enabled":true,)"
                R"("temperature":0.7,"maxTokens":2048,"systemPrompt":"","extraBody":"",)"
                R"("useProxy":false,"streamUsage":true}],"settings":)" +
                kDefaultSettings + R"(},"version":0})");
}

TEST(ConfigStore, RecordOfAnotherVersionIsNotLoaded) {
  // Has to exist before the harness, since the message is printed while the constructor loads the
  // record.
  ConsoleCapture console;
  Harness h(R"({"state":{"configs":[)" + storedConfig("a", true) + R"(]},"version":1})");
  EXPECT_EQ(h.store->loadOutcome(), LoadOutcome::VersionNotMigrated);
  EXPECT_TRUE(h.store->state()->configs.empty());
  // Stops the test if there is no message, because the next line reads the first one.
  ASSERT_EQ(console.count(base::ConsoleLevel::Error), 1u);
  EXPECT_NE(console.messages()[0].second.find("kivotra-config"), std::string::npos);
}

TEST(ConfigStore, PartialSettingsReadMissingMembersAsDefaultsAndKeepUnknownOnes) {
  // Unknown members sit at two levels, "future" in the settings and "later" in the state, and the
  // list of configurations is missing altogether.
  Harness h(R"({"state":{"settings":{"theme":"dark","future":[1]},"later":true},"version":0})");
  // Refers into the current snapshot, so it is read before updateSettings() puts another one in
  // its place.
  const AppSettings& settings = *h.store->state()->settings;
  EXPECT_EQ(settings.theme, "dark");
  EXPECT_EQ(settings.tokensPerDot, 3);
  EXPECT_EQ(settings.contextRounds, 0);
  h.store->updateSettings(AppSettingsPatch{.contextRounds = 4});
  h.settle();
  // Known members come first in their fixed order, with defaults filled in, and the unknown ones
  // follow at the level they were found on.
  EXPECT_EQ(base::dumpJson(*h.record()),
            R"({"state":{"configs":[],"settings":{"tokensPerDot":3,"dotSize":8,)"
            R"("globalSystemPrompt":"","temperature":0.7,"maxTokens":2048,"theme":"dark",)"
            R"("contextRounds":4,"future":[1]},"later":true},"version":0})");
}

TEST(ConfigStore, StoredRecordsAreNormalised) {
  // Three kinds of damage in one record: an entry that is null, a configuration without an id, and
  // settings that are a string.
  Harness h(R"({"state":{"configs":[null,{"name":"no id","extraField":1},)" +
            storedConfig("a", false) + R"(],"settings":"broken"},"version":0})");
  const auto& configs = h.store->state()->configs;
  ASSERT_EQ(configs.size(), 2u);  // the null entry is dropped
  // The configuration is kept and given a new id, as it could not be found, updated or deleted
  // without one.
  EXPECT_TRUE(base::isUuidV4(configs[0]->id));
  EXPECT_EQ(base::dumpJson(configs[0]->extra), R"({"extraField":1})");
  // Settings of the wrong type count as missing: they fall back to the defaults as a whole and do
  // not fail the load of the configurations.
  EXPECT_EQ(*h.store->state()->settings, AppSettings{});
}

TEST(ConfigStore, ARepeatedIdGetsAFreshOneWhenLoaded) {
  // Answers are told apart by their model's id: two models of one id would show one answer
  // under two names.
  Harness h(R"({"state":{"configs":[)" + storedConfig("a", true) + "," + storedConfig("a", false) +
            "," + storedConfig("b", true) + R"(]},"version":0})");
  // The order of the record is kept, so the indexes below match the stored entries a, a and b. The
  // second is the disabled one, which is how it can be recognised under its new id.
  const auto& configs = h.store->state()->configs;
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(configs[0]->id, "a") << "the first keeps its id";
  EXPECT_TRUE(base::isUuidV4(configs[1]->id));
  EXPECT_FALSE(configs[1]->enabled) << "only the id changes";
  EXPECT_EQ(configs[2]->id, "b");
}

TEST(ConfigStore, AnOperationReplacesOnlyWhatItTouched) {
  Harness h(R"({"state":{"configs":[)" + storedConfig("a", true) + "," + storedConfig("b", true) +
            R"(]},"version":0})");
  // Holding on to the old snapshot keeps its objects alive, so the pointers compared below cannot
  // belong to freed and reused memory.
  auto before = h.store->state();
  h.store->toggleEnabled("b");
  auto after = h.store->state();
  // Pointers again, not values: the untouched configuration and the settings are shared between
  // the two snapshots, and b alone has been replaced.
  EXPECT_EQ(after->configs[0], before->configs[0]);
  EXPECT_NE(after->configs[1], before->configs[1]);
  EXPECT_EQ(after->settings, before->settings);
  EXPECT_TRUE(before->configs[1]->enabled);  // the old snapshot is untouched
}

// Runs against a real database file in place of the storage in memory. The block ends the first
// store and its writer before the same directory is opened again, which makes the second half a
// restart.
TEST(ConfigStore, SurvivesARestartInSqlite) {
  testsupport::TempDir dir("config");
  base::ManualEventLoop loop;
  std::string id;
  {
    auto opened = SqliteRecordStorage::open(dir.path());
    ASSERT_TRUE(opened.storage) << opened.error;
    // The writer takes over the storage, so the database is held by the writer from here on. The
    // loop is never run in this test, so nothing here waits for a window to end.
    RecordWriter writer(std::move(opened.storage), loop);
    ConfigStore store(writer);
    model::ModelConfig config;
    config.name = "持久";
    config.apiKey = "k-1";
    id = store.addConfig(config);
    // Texts outside ASCII are used for the name and the prompt, so the way through the database is
    // tested for UTF-8 as well.
    store.updateSettings(AppSettingsPatch{.globalSystemPrompt = "全局"});
  }  // the writer flushes as it goes
  auto opened = SqliteRecordStorage::open(dir.path());
  ASSERT_TRUE(opened.storage) << opened.error;
  RecordWriter writer(std::move(opened.storage), loop);
  ConfigStore store(writer);
  EXPECT_EQ(store.loadOutcome(), LoadOutcome::Loaded);
  auto config = store.findConfig(id);
  // Asserted, because the lines below dereference the pointer, which is null for an id that was
  // not loaded.
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->name, "持久");
  EXPECT_EQ(config->apiKey, "k-1");
  EXPECT_EQ(store.state()->settings->globalSystemPrompt, "全局");
}

TEST(ConfigStore, FailedWriteReachesTheCallerOfTheOperation) {
  Harness h;
  // Makes the storage refuse writes with this text, which must arrive at the callback unchanged.
  h.storage->writeError = "database or disk is full";
  // Starts out empty, so the comparison after settle() also fails if the callback was never run.
  std::optional<std::string> outcome;
  h.store->updateSettings(AppSettingsPatch{.theme = "dark"},
                          [&](const auto& error) { outcome = error; });
  // The change counts in memory at once, before the write is tried, and a failed write does not
  // take it back.
  EXPECT_EQ(h.store->state()->settings->theme, "dark");
  h.settle();
  EXPECT_EQ(outcome, "database or disk is full");
  // The failed write leaves no record behind, so the state in memory and the storage differ from
  // here on.
  EXPECT_FALSE(h.record().has_value());
}

}  // namespace
}  // namespace kivotra::app
