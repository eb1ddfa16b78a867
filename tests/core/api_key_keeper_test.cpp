// ApiKeyKeeper over a fake keyring: keys move from the record to the keyring only once it has
// confirmed them, a keyring that is missing or fails at any step loses no key and sends no
// request without one, and a key typed while the keyring is slow wins.
#include "core/app/api_key_keeper.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "core/model/api_key_read.h"
#include "tests/core/fake_secret_vault.h"
#include "tests/core/storage_test_doubles.h"

namespace kivotra::app {
namespace {

using model::testing::FakeSecretVault;
using testdoubles::ConsoleCapture;
using testdoubles::MemoryStorage;

constexpr const char* kKeyA = "sk-aaaa-1111-2222-zzzz";
constexpr const char* kKeyB = "sk-bbbb-3333-4444-yyyy";

// The "kivotra-config" record with configuration "a" holding `apiKey` (and the marker).
std::string recordWith(const std::string& apiKey, bool marker) {
  Json config = {{"id", "a"}, {"name", "Model A"}, {"apiKey", apiKey}};
  if (marker) config["apiKeyInKeyring"] = true;
  Json record = {{"state", {{"configs", Json::array({config})}}}, {"version", 0}};
  return record.dump();
}

struct Harness {
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  base::ManualEventLoop loop;
  std::unique_ptr<RecordWriter> writer;
  std::unique_ptr<ConfigStore> store;
  FakeSecretVault vault;
  std::unique_ptr<ApiKeyKeeper> keeper;

  explicit Harness(const std::string& record, bool withVault = true) {
    storage->put(ConfigStore::kRecordName, record);
    writer = std::make_unique<RecordWriter>(storage, loop);
    store = std::make_unique<ConfigStore>(*writer);
    keeper = std::make_unique<ApiKeyKeeper>(*store, withVault ? &vault : nullptr);
  }
  void settle() {
    writer->flush();
    loop.runPending();
  }
  // Configuration "a" as the record holds it now.
  Json stored() {
    settle();
    Json record = base::parseJson(*storage->record(ConfigStore::kRecordName)).value();
    return record["state"]["configs"][0];
  }
  std::shared_ptr<const model::ModelConfig> config() { return store->findConfig("a"); }
  // What a request of configuration "a" (a copy taken now) gets; nullopt while it waits.
  std::shared_ptr<std::optional<model::ApiKeyResult>> request() {
    auto got = std::make_shared<std::optional<model::ApiKeyResult>>();
    model::withApiKey(*config(), [got](const model::ApiKeyResult& key) { *got = key; });
    return got;
  }
};

bool keyInRecord(const Json& stored, const std::string& key) {
  return stored.value("apiKey", "") == key && !stored.contains("apiKeyInKeyring");
}
bool keyInKeyring(const Json& stored) {
  return stored.value("apiKey", "x").empty() && stored.value("apiKeyInKeyring", false);
}

TEST(ApiKeyKeeper, MovesARecordsKeyOnlyOnceTheKeyringConfirmsIt) {
  Harness h(recordWith(kKeyA, false));
  EXPECT_EQ(h.keeper->where().place, ApiKeyKeeper::Place::Checking);
  EXPECT_EQ(h.vault.waiting(), "");  // nothing is asked before the probe answers
  h.vault.answerProbe(true);
  EXPECT_EQ(h.keeper->where().place, ApiKeyKeeper::Place::Keyring);
  EXPECT_EQ(h.vault.waiting(), std::string("store a ") + kKeyA);
  EXPECT_TRUE(keyInRecord(h.stored(), kKeyA)) << h.stored();
  h.vault.answerAll();
  EXPECT_TRUE(keyInKeyring(h.stored())) << h.stored();
  EXPECT_EQ(h.vault.items["a"], kKeyA);
  EXPECT_EQ(h.vault.labels["a"], "Kivotra API key: Model A");
  EXPECT_EQ(h.config()->apiKey, kKeyA);  // still known in memory: requests need it
  EXPECT_EQ(h.vault.waiting(), "");
}

TEST(ApiKeyKeeper, ReadsAKeyringKeyAndRequestsWaitForIt) {
  Harness h(recordWith("", true));
  h.vault.items["a"] = kKeyA;
  auto early = h.request();  // a request made before the probe has answered
  EXPECT_FALSE(*early);
  h.vault.answerProbe(true);
  EXPECT_EQ(h.vault.waiting(), "lookup a");
  EXPECT_FALSE(*early);
  h.vault.answerAll();
  ASSERT_TRUE(*early);
  EXPECT_EQ((*early)->key, kKeyA);
  EXPECT_FALSE((*early)->error);
  EXPECT_EQ(h.config()->apiKey, kKeyA);
  EXPECT_EQ(h.config()->keyRead, nullptr);
  EXPECT_TRUE(keyInKeyring(h.stored())) << h.stored();  // the read key is not written back
  EXPECT_EQ(h.vault.waiting(), "");
}

TEST(ApiKeyKeeper, WithoutAKeyringKeysStayInTheRecord) {
  for (bool withVault : {true, false}) {
    SCOPED_TRACE(withVault ? "the probe finds none" : "no vault in this run");
    Harness h(recordWith(kKeyA, false), withVault);
    if (withVault) h.vault.answerProbe(false, "no D-Bus session bus");
    EXPECT_EQ(h.keeper->where().place, ApiKeyKeeper::Place::DataFolder);
    EXPECT_EQ(h.vault.waiting(), "");
    EXPECT_TRUE(keyInRecord(h.stored(), kKeyA));
    h.store->updateConfig("a", {.apiKey = std::string(kKeyB)});
    EXPECT_TRUE(keyInRecord(h.stored(), kKeyB));
    EXPECT_EQ(h.vault.waiting(), "");
  }
}

// A key the keyring keeps, read where none answers now (the data folder moved to a server), is
// missing with the reason, never an empty key.
TEST(ApiKeyKeeper, AKeyringKeyWithNoKeyringReadsAsMissingWithTheReason) {
  ConsoleCapture console;
  Harness h(recordWith("", true));
  auto got = h.request();
  h.vault.answerProbe(false, "no D-Bus session bus");
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->error.value_or(""),
            std::string(model::kKeyringReadFailure) + "no keyring answers (no D-Bus session bus)");
  EXPECT_TRUE(keyInKeyring(h.stored()));  // the marker stays: the keyring still has the key
}

struct FailureCase {
  const char* name;
  const char* record;    // "key": kKeyA in the record; "marker": in the keyring
  const char* failing;   // which step the keyring refuses
  const char* expected;  // what a request then gets: a key, or the start of its error
};

TEST(ApiKeyKeeper, AKeyringThatFailsAtAStepLosesNothing) {
  const FailureCase cases[] = {
      {"store refused: the key stays in the record", "key", "store", kKeyA},
      {"read fails", "marker", "lookup", "无法从系统密钥环读取此模型的 API 密钥：locked"},
      {"item removed", "marker", "removed",
       "无法从系统密钥环读取此模型的 API 密钥：the keyring holds no key for this model"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console;
    bool marker = std::string(c.record) == "marker";
    Harness h(recordWith(marker ? "" : kKeyA, marker));
    if (marker && std::string(c.failing) != "removed") h.vault.items["a"] = kKeyA;
    if (std::string(c.failing) == "store") h.vault.failStore = "refused";
    if (std::string(c.failing) == "lookup") h.vault.failLookup = "locked";
    h.vault.answerProbe(true);
    h.vault.answerAll();
    auto got = h.request();
    if (!*got) h.vault.answerAll();  // a failed read is tried again for the request
    ASSERT_TRUE(*got);
    std::string heard = (*got)->error ? *(*got)->error : (*got)->key;
    EXPECT_EQ(heard.rfind(c.expected, 0), 0u) << heard;
    EXPECT_EQ(h.vault.waiting(), "");  // a refused key is not offered again in this run
    Json stored = h.stored();
    EXPECT_TRUE(marker ? keyInKeyring(stored) : keyInRecord(stored, kKeyA)) << stored;
  }
}

TEST(ApiKeyKeeper, AFailedReadIsTriedAgainByTheNextRequest) {
  ConsoleCapture console;
  Harness h(recordWith("", true));
  h.vault.items["a"] = kKeyA;
  h.vault.failLookup = "the keyring is locked";
  h.vault.answerProbe(true);
  h.vault.answerAll();
  h.vault.failLookup.reset();  // unlocked since
  auto got = h.request();
  EXPECT_EQ(h.vault.waiting(), "lookup a");
  h.vault.answerAll();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->key, kKeyA);
}

TEST(ApiKeyKeeper, AKeyTypedWhileTheKeyringIsSlowWins) {
  Harness h(recordWith(kKeyA, false));
  h.vault.answerProbe(true);
  EXPECT_EQ(h.vault.waiting(), std::string("store a ") + kKeyA);
  h.store->updateConfig("a", {.apiKey = std::string("sk-typed-in-between")});
  h.store->updateConfig("a", {.apiKey = std::string(kKeyB)});
  EXPECT_TRUE(keyInRecord(h.stored(), kKeyB));
  h.vault.answerNext();  // the old key is confirmed: it is not the key any more
  EXPECT_TRUE(keyInRecord(h.stored(), kKeyB));
  EXPECT_EQ(h.vault.waiting(), std::string("store a ") + kKeyB);  // only the newest follows
  h.vault.answerNext();
  EXPECT_TRUE(keyInKeyring(h.stored()));
  EXPECT_EQ(h.vault.items["a"], kKeyB);
}

TEST(ApiKeyKeeper, AKeyTypedForAnUnreadableKeyringKeyReplacesIt) {
  ConsoleCapture console;
  Harness h(recordWith("", true));
  h.vault.answerProbe(true);
  h.vault.answerAll();  // no item: the read failed
  h.store->updateConfig("a", {.apiKey = std::string(kKeyB)});
  EXPECT_TRUE(keyInRecord(h.stored(), kKeyB));
  EXPECT_EQ(h.config()->keyRead, nullptr);
  auto got = h.request();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->key, kKeyB);
  h.vault.answerAll();
  EXPECT_TRUE(keyInKeyring(h.stored()));
}

TEST(ApiKeyKeeper, AnExitBeforeTheKeyringConfirmsKeepsTheKeyInTheRecord) {
  Harness h(recordWith(kKeyA, false));
  h.vault.answerProbe(true);
  h.keeper.reset();
  h.vault.answerAll();  // the keyring answers after the keeper is gone
  EXPECT_TRUE(keyInRecord(h.stored(), kKeyA));
}

TEST(ApiKeyKeeper, RemovesTheItemOfADeletedConfigurationOrAnEmptiedKey) {
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "deleted" : "key emptied");
    Harness h(recordWith("", true));
    h.vault.items["a"] = kKeyA;
    h.vault.answerProbe(true);
    h.vault.answerAll();
    if (remove)
      h.store->deleteConfig("a");
    else
      h.store->updateConfig("a", {.apiKey = std::string()});
    EXPECT_EQ(h.vault.waiting(), "clear a");
    h.vault.answerAll();
    EXPECT_TRUE(h.vault.items.empty());
    if (!remove) {
      EXPECT_TRUE(keyInRecord(h.stored(), ""));
    }
  }
}

TEST(ApiKeyKeeper, ARefusedRemovalIsToldAndNotRepeated) {
  ConsoleCapture console;
  Harness h(recordWith("", true));
  h.vault.items["a"] = kKeyA;
  h.vault.failClear = "refused";
  h.vault.answerProbe(true);
  h.vault.answerAll();
  h.store->deleteConfig("a");
  h.vault.answerAll();
  EXPECT_EQ(h.vault.waiting(), "");
  auto messages = console.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second.rfind("Cannot remove the API key of model configuration a", 0), 0u);
}

}  // namespace
}  // namespace kivotra::app
