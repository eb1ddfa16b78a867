// The program's core as the views drive it: store calls, the snapshot and the store events a
// mirror follows, and the data folder across a restart.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/console.h"
#include "core/base/manual_event_loop.h"
#include "tests/bridge/core_with_views.h"
#include "tests/core/store_patch_mirror.h"
#include "tests/support/temp_dir.h"

namespace kivotra::bridge {
namespace {

using testsupport::CoreWithViews;

// Runs a call that answers at once and returns its outcome.
CallOutcome run(CoreWithViews& core, const std::string& name, const Json& args) {
  // The callback fills this local by reference, so the call has to answer before `call` returns.
  // Without an answer the expectation fails and the caller gets a failure outcome instead of an
  // empty optional.
  std::optional<CallOutcome> outcome;
  core.calls().call(name, args, [&](CallOutcome answer) { outcome = std::move(answer); });
  EXPECT_TRUE(outcome.has_value()) << name << " did not answer at once";
  return outcome.value_or(CallOutcome::failure("no answer"));
}

// The value of a call that must succeed.
Json value(CoreWithViews& core, const std::string& name, const Json& args = Json::object()) {
  // A failure is reported with the call's name and error text, but the test goes on with whatever
  // value the outcome carries.
  CallOutcome outcome = run(core, name, args);
  EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error;
  return outcome.value;
}

// A protocol op back as a PatchOp, so the tests' mirror applies it.
app::PatchOp fromJson(const Json& op) {
  using Kind = app::PatchOp::Kind;
  // The op names of the protocol. A name that is not listed here makes `at` throw, so an unknown
  // op fails the test instead of being skipped.
  static const std::map<std::string, Kind> kinds = {{"set", Kind::Set},
                                                    {"remove", Kind::Remove},
                                                    {"insert", Kind::Insert},
                                                    {"append", Kind::Append},
                                                    {"push", Kind::Push}};
  // "op" and "path" are required and throw when absent. "value" and "index" are optional: a remove
  // without them becomes an op with a null value and index 0.
  app::PatchOp out{kinds.at(op.at("op").get<std::string>()), op.at("path"),
                   op.value("value", Json()), op.value("index", std::size_t{0})};
  return out;
}

// Silences the console (in-memory warnings) for the life of a test.
class QuietConsole {
 public:
  // Setting a sink hands back the one before it, which is kept for the destructor. Declared first
  // in a test, this object is destroyed last, so the core is quiet while it shuts down too.
  QuietConsole() : previous_(base::setConsoleSink([](base::ConsoleLevel, std::string_view) {})) {}
  ~QuietConsole() { base::setConsoleSink(previous_); }

 private:
  base::ConsoleSink previous_;
};

// Applies store events in order to `mirror` (the stores' fields as a snapshot gave them);
// false when one is out of order.
bool follow(Json& mirror, std::uint64_t& seq, const std::vector<Json>& events) {
  // `seq` enters as the number of the last change the mirror already holds and leaves as that of
  // the last event applied. With a snapshot at 1, the first event must carry 2, the next 3. On a
  // mismatch the mirror keeps what was applied so far.
  for (const Json& event : events) {
    if (event.at("seq").get<std::uint64_t>() != ++seq) return false;
    Json& store = mirror.at(event.at("store").get<std::string>());
    // A reset event carries the store's whole state, so it replaces the mirror's copy and no ops
    // are looked at.
    if (event.value("reset", false)) {
      store = event.at("state");
      continue;
    }
    for (const Json& op : event.at("ops"))
      testdoubles::applyPatchOp(store, fromJson(op));
  }
  return true;
}

// Takes a snapshot, changes every store through calls, then replays the delivered events on the
// snapshot. The result must equal a second snapshot, so any change that an event leaves out or
// describes wrongly shows up as a difference.
TEST(ViewBridge, StoreEventsBringASnapshotUpToDate) {
  QuietConsole quiet;
  base::ManualEventLoop loop;
  CoreWithViews core(std::nullopt, loop);
  // Without a data folder the core keeps its stores in memory only.
  EXPECT_FALSE(core.persistent());

  // Changes made before the view looks are in the snapshot, not in events.
  value(core, "sessions.createSession");
  // Empties the test's own record only. The bridge goes on counting, which is why the snapshot
  // below stands at 1, the session created above.
  core.delivered.clear();
  Json snapshot = value(core, "stores.snapshot");
  ASSERT_EQ(snapshot.at("seq"), 1);

  // The answer to an add is the new configuration's id, which the later calls use.
  Json config = value(core, "config.addConfig",
                      {{"config", {{"name", "A"}, {"baseUrl", "http://a"}, {"model", "m"}}}});
  ASSERT_TRUE(config.is_string());
  Json second = value(core, "config.addConfig", {{"config", {{"name", "B"}}}});
  value(core, "config.updateConfig",
        {{"id", config}, {"fields", {{"name", "A2"}, {"temperature", 0.5}}}});
  value(core, "config.toggleEnabled", {{"id", config}});
  // Puts the second configuration before the first, so the mirror has to follow a change of order
  // and not only of fields.
  value(core, "config.reorderConfigs", {{"ids", {second, config}}});
  value(core, "config.updateSettings", {{"fields", {{"theme", "light"}}}});
  value(core, "config.deleteConfig", {{"id", second}});
  Json session = value(core, "sessions.createSession");
  value(core, "sessions.renameSession", {{"id", session}, {"title", "标题"}});
  // Null clears the selection. Selecting the session again afterwards covers the way back, before
  // the selected session is deleted.
  value(core, "sessions.setCurrentSession", {{"id", nullptr}});
  value(core, "sessions.setCurrentSession", {{"id", session}});
  value(core, "sessions.deleteSession", {{"id", session}});
  Json workflow = value(core, "workflows.createWorkflow", {{"name", "W"}});
  Json imported = value(
      core, "workflows.importWorkflow",
      {{"graph", {{"nodes", Json::array()}, {"edges", Json::array()}}}, {"description", "d"}});
  value(core, "workflows.updateWorkflow", {{"id", workflow}, {"fields", {{"description", "x"}}}});
  value(core, "workflows.selectWorkflow", {{"id", imported}});
  value(core, "workflows.deleteWorkflow", {{"id", workflow}});
  Json agent = value(core, "agents.createAgent");
  value(core, "agents.updateAgent", {{"id", agent}, {"fields", {{"name", "Agent"}}}});
  value(core, "agents.setCurrentAgent", {{"id", agent}});
  value(core, "agents.setActiveAgent", {{"id", agent}});
  Json other = value(core, "agents.createAgent");
  value(core, "agents.deleteAgent", {{"id", other}});
  Json task = value(core, "coach.createSession");
  value(core, "coach.updateConfig", {{"id", task}, {"fields", {{"name", "T"}}}});
  value(core, "coach.setCurrentSession", {{"id", task}});
  Json gone = value(core, "coach.createSession");
  value(core, "coach.deleteSession", {{"id", gone}});
  // A change the store does not describe: the mirror replaces that store whole.
  auto replaced = std::make_shared<app::ConfigState>(*core.config().state());
  // Works on a copy, so the state the store holds stays as it was until `setState` puts the copy
  // in its place.
  replaced->configs.clear();
  core.config().setState(replaced);
  // Exactly one event waits: the calls before this left nothing behind, since each answer flushes
  // its own events.
  EXPECT_EQ(core.views.events().waiting(), 1u)
      << "a change outside a call waits for the turn's end";
  // Ends the turn, which delivers the waiting event. Without it the replay below would miss the
  // last change.
  loop.runPending();

  // Every answer flushed the events its call caused, and the turn's end the last one.
  std::vector<Json> events = core.deliveredOfType("store");
  ASSERT_FALSE(events.empty());
  // Records that the reset branch really ran; otherwise the test could pass without ever seeing a
  // whole-store replacement.
  bool sawReset = false;
  Json mirror = snapshot.at("stores");
  // The snapshot stands at 1, so the first event replayed must be number 2.
  std::uint64_t seq = snapshot.at("seq").get<std::uint64_t>();
  for (const Json& event : events) {
    SCOPED_TRACE(event.dump());
    ASSERT_EQ(event.at("type"), "store");
    // The increment is part of the check: a lost, repeated or swapped event breaks the sequence at
    // once, before its ops could spoil the mirror.
    ASSERT_EQ(event.at("seq").get<std::uint64_t>(), ++seq) << "events come in change order";
    Json& store = mirror.at(event.at("store").get<std::string>());
    if (event.value("reset", false)) {
      sawReset = true;
      store = event.at("state");
      continue;
    }
    // An event that is not a reset must describe at least one change.
    ASSERT_FALSE(event.at("ops").empty());
    for (const Json& op : event.at("ops"))
      testdoubles::applyPatchOp(store, fromJson(op));
  }
  EXPECT_TRUE(sawReset);
  Json fresh = value(core, "stores.snapshot");
  // Equal numbers mean that the replay reached the last change and that taking a snapshot does not
  // count as one.
  EXPECT_EQ(fresh.at("seq").get<std::uint64_t>(), seq);
  // Compares store by store, so a failure names the store that differs.
  for (const char* name : {"config", "sessions", "workflows", "agents", "coach"})
    EXPECT_EQ(mirror.at(name), fresh.at("stores").at(name)) << name;
}

// One refused call: the arguments it gets and the exact text it must answer. `name` also becomes
// part of the test's name, so it may hold only letters, digits and underscores.
struct FailureCase {
  const char* name;
  const char* call;
  Json args;
  const char* error;
};

// GoogleTest finds this function by its argument's type and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class StoreCallFailures : public testing::TestWithParam<FailureCase> {};

// Each row runs against a new core without a data folder, so no row depends on another.
TEST_P(StoreCallFailures, NameTheFaultAndChangeNothing) {
  QuietConsole quiet;
  base::ManualEventLoop loop;
  CoreWithViews core(std::nullopt, loop);
  Json before = value(core, "stores.snapshot");
  CallOutcome outcome = run(core, GetParam().call, GetParam().args);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, GetParam().error);
  // Compares whole snapshots, the sequence number included, so a refused call may neither alter a
  // store nor count as a change.
  EXPECT_EQ(value(core, "stores.snapshot"), before);
}

// The rows cover missing arguments, wrong types, ids that name nothing and arguments that are not
// an object. In braces, a list of pairs that each start with a text becomes an object, while {"a",
// 1} on its own becomes a list. IdsNotTexts therefore sends {"ids": ["a", 1]} and is refused for
// its second entry.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreCallFailures,
    testing::Values(FailureCase{"MissingObject", "config.addConfig", Json::object(),
                                "config.addConfig: argument \"config\" must be an object"},
                    FailureCase{"IdNotText",
                                "config.deleteConfig",
                                {{"id", 3}},
                                "config.deleteConfig: argument \"id\" must be a text"},
                    FailureCase{"UnknownConfig",
                                "config.toggleEnabled",
                                {{"id", "nope"}},
                                "config.toggleEnabled: no configuration with id nope"},
                    FailureCase{"IdsNotTexts",
                                "config.reorderConfigs",
                                {{"ids", {"a", 1}}},
                                "config.reorderConfigs: argument \"ids\" must be a list of texts"},
                    FailureCase{"FieldsNotObject",
                                "config.updateSettings",
                                {{"fields", "x"}},
                                "config.updateSettings: argument \"fields\" must be an object"},
                    FailureCase{"TitleMissing",
                                "sessions.renameSession",
                                {{"id", "s"}},
                                "sessions.renameSession: argument \"title\" must be a text"},
                    FailureCase{"UnknownSession",
                                "sessions.setCurrentSession",
                                {{"id", "s"}},
                                "sessions.setCurrentSession: no session with id s"},
                    FailureCase{"ExportOfNoSession",
                                "sessions.export",
                                {{"id", "s"}, {"format", "md"}},
                                "sessions.export: no session with id s"},
                    FailureCase{"SelectionNotText",
                                "workflows.selectWorkflow",
                                {{"id", true}},
                                "workflows.selectWorkflow: argument \"id\" must be a text or null"},
                    FailureCase{"GraphMissing", "workflows.importWorkflow", Json::object(),
                                "workflows.importWorkflow: argument \"graph\" must be an object"},
                    FailureCase{"UnknownAgent",
                                "agents.updateAgent",
                                {{"id", "a"}, {"fields", Json::object()}},
                                "agents.updateAgent: no agent with id a"},
                    FailureCase{"UnknownTask",
                                "coach.deleteSession",
                                {{"id", "t"}},
                                "coach.deleteSession: no coach session with id t"},
                    FailureCase{"ArgumentsNotObject", "coach.createSession", Json::array(),
                                "invalid args for call `coach.createSession`: expected an object"}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives the shared temporary folder this file's own label, so the tests need not pass one.
struct TempDir : kivotra::testsupport::TempDir {
  TempDir() : kivotra::testsupport::TempDir("bridge") {}
};

// Fills each store in one core, destroys that core, and opens a second one on the same folder,
// which must show the same stores.
TEST(ViewBridge, ADataFolderKeepsEveryStoreAcrossARestart) {
  // Declared before both cores, so the folder is still there when the second one is destroyed at
  // the end of the test.
  TempDir dir;
  base::ManualEventLoop loop;
  Json before;
  {
    // The inner scope ends this core's life before the second one opens the folder.
    CoreWithViews core(dir.path(), loop);
    ASSERT_TRUE(core.persistent());
    value(core, "config.addConfig", {{"config", {{"name", "Kept"}}}});
    Json session = value(core, "sessions.createSession");
    value(core, "sessions.renameSession", {{"id", session}, {"title", "kept"}});
    value(core, "workflows.createWorkflow", {{"name", "W"}});
    Json agent = value(core, "agents.createAgent");
    value(core, "agents.setActiveAgent", {{"id", agent}});
    value(core, "coach.createSession");
    // Keeps only the stores, not the sequence number, which starts again in the second core.
    before = value(core, "stores.snapshot").at("stores");
  }  // no flush: destruction writes what is pending
  // Runs whatever the first core may have left on the shared loop before the second core reads the
  // folder.
  loop.runPending();
  CoreWithViews again(dir.path(), loop);
  Json after = value(again, "stores.snapshot");
  // Loading the stored data does not count as a change.
  EXPECT_EQ(after.at("seq"), 0);
  EXPECT_EQ(after.at("stores"), before);
  // Checks one known title as well, so two equally empty snapshots could not pass.
  EXPECT_EQ(after.at("stores").at("sessions").at("sessions").at(0).at("title"), "kept");
}

}  // namespace
}  // namespace kivotra::bridge

namespace kivotra::bridge {
namespace {

// Follows two chats: `left`, which the user has moved away from, and `open`, which is shown. Only
// the shown chat's content may reach the page, while the list carries a summary of both.
TEST(ViewBridge, ThePageHoldsTheChatsAsSummariesAndTheCurrentChatWhole) {
  QuietConsole quiet;
  base::ManualEventLoop loop;
  CoreWithViews core(std::nullopt, loop);
  chat::SessionStore& sessions = core.sessions();
  std::string left = value(core, "sessions.createSession");
  std::string leftRound = *sessions.addRound(left, "第一问", {"m"});
  // The newer session becomes the current one and stands first in the list, so `left` is found at
  // index 1.
  std::string open = value(core, "sessions.createSession");
  Json snapshot = value(core, "stores.snapshot");
  const Json& chats = snapshot.at("stores").at("sessions");
  // The whole object is compared, so a summary that also carried its rounds would fail. The title
  // comes from the first question; the two times are copied from the snapshot because the test
  // cannot know them.
  EXPECT_EQ(chats.at("sessions").at(1),
            Json({{"id", left},
                  {"title", "第一问"},
                  {"createdAt", chats.at("sessions").at(1).at("createdAt")},
                  {"updatedAt", chats.at("sessions").at(1).at("updatedAt")},
                  {"roundCount", 1}}));
  EXPECT_EQ(chats.at("currentSession").at("id"), open);
  // Forgets the events from the setup, so the check below sees only what the background answer
  // causes.
  core.delivered.clear();

  // An answer streaming into a chat the user left sends nothing.
  sessions.appendContent(left, leftRound, "m", "答", {}, 1, 1);
  // Delivers anything that waits. Without this turn the empty list below would prove nothing,
  // since a direct store change is not sent at once.
  loop.runPending();
  EXPECT_TRUE(core.deliveredOfType("store").empty());

  // The open chat's changes arrive as ops on it; its summary's as sets.
  std::string round = *sessions.addRound(open, "第二问", {"m"});
  // These store changes are made directly, not through a call, so their events wait for the next
  // answered call or the end of the turn.
  sessions.appendContent(open, round, "m", "答", {}, 1, 1);
  value(core, "sessions.open", {{"id", left}});
  // `left` is the current chat now, so this text has to reach the page as a change to the open
  // chat.
  sessions.appendContent(left, leftRound, "m", "案", {}, 1, 2);
  // Renames the chat that is not shown, which changes only its summary in the list.
  value(core, "sessions.renameSession", {{"id", open}, {"title", "改名"}});
  // Deletes the shown chat, after which the remaining one becomes current again and must arrive
  // whole under its new title.
  value(core, "sessions.deleteSession", {{"id", left}});
  loop.runPending();

  std::vector<Json> events = core.deliveredOfType("store");
  Json mirror = snapshot.at("stores");
  std::uint64_t seq = snapshot.at("seq").get<std::uint64_t>();
  // Starts from the snapshot taken before the streaming, so the events alone must account for
  // everything since.
  ASSERT_TRUE(follow(mirror, seq, events));
  Json fresh = value(core, "stores.snapshot");
  EXPECT_EQ(fresh.at("seq").get<std::uint64_t>(), seq);
  EXPECT_EQ(mirror.at("sessions"), fresh.at("stores").at("sessions"));
  EXPECT_EQ(mirror.at("sessions").at("currentSession").at("title"), "改名");
  // The chat opened arrived whole, with what streamed into it while it was not shown.
  bool sawOpen = false;
  // Looks for the op that sets the current chat to `left`. The content must be "答" alone: "案" was
  // appended after the opening and has to come as a separate op. Events without ops count as an
  // empty list.
  for (const Json& event : events)
    for (const Json& op : event.value("ops", Json::array()))
      if (op.at("path") == Json::array({"currentSession"}) && op.at("value").is_object() &&
          op.at("value").at("id") == left)
        sawOpen = op.at("value").at("rounds").at(0).at("responses").at(0).at("content") == "答";
  EXPECT_TRUE(sawOpen);
  EXPECT_EQ(run(core, "sessions.open", {{"id", "nothing"}}).error,
            "sessions.open: no session with id nothing");
}

// Exports one chat with a single answered round in both formats, then asks for a format that does
// not exist.
TEST(ViewBridge, AChatExportsAsMarkdownAndAsItsStoredJson) {
  QuietConsole quiet;
  base::ManualEventLoop loop;
  CoreWithViews core(std::nullopt, loop);
  // The call answers with the configuration's id. The round stores that id, and the Markdown must
  // show the configured name in its place.
  std::string model = value(core, "config.addConfig", {{"config", {{"name", "Model A"}}}});
  std::string id = value(core, "sessions.createSession");
  std::string round = *core.sessions().addRound(id, "问题", {model});
  core.sessions().appendContent(id, round, model, "回答", {}, 1, 1);

  Json markdown = value(core, "sessions.export", {{"id", id}, {"format", "md"}});
  // The file is named after the chat's title, which was taken from its first question.
  EXPECT_EQ(markdown.at("fileName"), "问题.md");
  EXPECT_EQ(markdown.at("mediaType"), "text/markdown");
  std::string text = markdown.at("text");
  EXPECT_NE(text.find("# 问题\n"), std::string::npos) << text;
  // The answer stands under a heading with the model's name, with an empty line between them.
  EXPECT_NE(text.find("### Model A\n\n回答\n"), std::string::npos) << text;

  Json json = value(core, "sessions.export", {{"id", id}, {"format", "json"}});
  EXPECT_EQ(json.at("fileName"), "问题.json");
  // Compares parsed values, so the export's indentation and spacing do not matter, only that
  // nothing stored is lost or added.
  EXPECT_EQ(base::parseJson(json.at("text").get<std::string>()),
            chat::sessionToJson(*core.sessions().findSession(id)));

  CallOutcome wrong = run(core, "sessions.export", {{"id", id}, {"format", "html"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, "sessions.export: argument \"format\" must be \"md\" or \"json\"");
}

}  // namespace
}  // namespace kivotra::bridge
