// The page never holds an API key: the snapshot and every store event carry it masked, and a
// mirror that follows them stays equal to the next snapshot; where keys are kept is one call.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/manual_event_loop.h"
#include "tests/bridge/core_with_views.h"
#include "tests/core/fake_secret_vault.h"
#include "tests/core/store_patch_mirror.h"
#include "tests/support/temp_dir.h"

namespace kivotra::bridge {
namespace {

using kivotra::testsupport::TempDir;
using model::testing::FakeSecretVault;
using testsupport::CoreWithViews;

constexpr const char* kKey = "sk-live-0123456789-abcdef";
// The first four and last four characters of kKey around three dots. A key as brief as "short" is
// masked to "***" instead, as the last test shows.
constexpr const char* kMasked = "sk-l...cdef";

Json value(CoreWithViews& core, const std::string& name, const Json& args = Json::object()) {
  std::optional<CallOutcome> outcome;
  core.calls().call(name, args, [&](CallOutcome answer) { outcome = std::move(answer); });
  EXPECT_TRUE(outcome && outcome->ok) << name;
  return outcome ? outcome->value : Json();
}

// Turns an operation from an event back into the type the mirror applies. An unknown name makes
// kinds.at throw, which fails the test; an operation without a "value" member gets null.
app::PatchOp fromJson(const Json& op) {
  using Kind = app::PatchOp::Kind;
  static const std::map<std::string, Kind> kinds = {
      {"set", Kind::Set}, {"remove", Kind::Remove}, {"push", Kind::Push}};
  return {kinds.at(op.at("op").get<std::string>()), op.at("path"), op.value("value", Json())};
}

TEST(ApiKeyView, ThePageSeesKeysMaskedAndWhereTheyAreKept) {
  TempDir dir("keys");
  base::ManualEventLoop loop;
  FakeSecretVault vault;
  CoreWithViews core(dir.path(), loop, nullptr, &vault);

  std::optional<Json> place;
  // Called directly because value() expects the answer before it returns, and this one stays open
  // until answerProbe.
  core.calls().call("config.keyStorage", Json::object(),
                    [&](CallOutcome answer) { place = answer.value; });
  EXPECT_FALSE(place);  // asked while the keyring is being probed: answered after it
  vault.answerProbe(true, "the Secret Service on the session bus");
  ASSERT_TRUE(place);
  EXPECT_EQ(*place,
            Json({{"place", "keyring"}, {"detail", "the Secret Service on the session bus"}}));

  // Taken before the first change, so that each later event can be applied to it in turn; its seq
  // is the number the events continue from.
  Json mirror = value(core, "stores.snapshot");
  std::uint64_t seq = mirror.at("seq");
  mirror = mirror.at("stores");
  std::string id = value(core, "config.addConfig", {{"config", {{"name", "M"}, {"apiKey", kKey}}}});
  vault.answerAll();  // the keyring keeps it: the record drops it, the page hears the marker
  // The update names no apiKey and comes after the key has moved to the vault; the last check
  // shows that the stored key survives it.
  value(core, "config.updateConfig", {{"id", id}, {"fields", {{"name", "Renamed"}}}});
  // Runs what is still queued on the loop, so that its events are among those read below.
  loop.runPending();

  for (const Json& event : core.deliveredOfType("store")) {
    EXPECT_EQ(event.dump().find(kKey), std::string::npos) << event;
    // With a snapshot at seq 5 the events must be numbered 6, 7, 8 and so on. A gap or repeat ends
    // the test at once, since the mirror could no longer be relied on.
    ASSERT_EQ(event.at("seq").get<std::uint64_t>(), ++seq);
    for (const Json& op : event.at("ops"))
      testdoubles::applyPatchOp(mirror.at(event.at("store").get<std::string>()), fromJson(op));
  }
  Json snapshot = value(core, "stores.snapshot").at("stores");
  EXPECT_EQ(snapshot.dump().find(kKey), std::string::npos);
  // Equality covers the masked key and the keyring marker too, so the page learns both from events
  // without a new snapshot.
  EXPECT_EQ(mirror, snapshot);
  const Json& config = snapshot.at("config").at("configs").at(0);
  EXPECT_EQ(config.at("apiKey"), kMasked);
  EXPECT_EQ(config.at("apiKeyInKeyring"), true);
  // The full key exists in the vault, filed under the config's id.
  EXPECT_EQ(vault.items.at(id), kKey);
}

TEST(ApiKeyView, WithoutAKeyringTheLineNamesTheDataFolder) {
  base::ManualEventLoop loop;
  CoreWithViews core(std::nullopt, loop);
  EXPECT_EQ(value(core, "config.keyStorage").at("place"), "dataFolder");
  value(core, "config.addConfig", {{"config", {{"name", "M"}, {"apiKey", "short"}}}});
  // Copied by value, because the snapshot it is taken from is a temporary that ends with this
  // statement.
  Json config = value(core, "stores.snapshot").at("stores").at("config").at("configs").at(0);
  EXPECT_EQ(config.at("apiKey"), "***");
  // Without a keyring the marker is absent, not false.
  EXPECT_FALSE(config.contains("apiKeyInKeyring"));
}

}  // namespace
}  // namespace kivotra::bridge
