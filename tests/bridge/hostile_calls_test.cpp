// Every view call the program registers, given arguments of every wrong shape: each call answers
// (a value or a text saying what is wrong), nothing crashes or hangs, and the stores still make a
// snapshot that reads back afterwards. Calls that reach the desktop (open a folder or a dialog)
// are left out: serve mode does not register them and the window asks the user first.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/console.h"
#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "tests/bridge/core_with_views.h"
#include "tests/core/fake_host_port.h"

namespace kivotra::bridge {
namespace {

using testsupport::CoreWithViews;

// Every argument name the page's calls use, and a few more a careless page might send.
const char* const kArgumentNames[] = {
    "id",    "ids",         "config",       "fields",  "title",   "name",
    "graph", "description", "type",         "x",       "y",       "nodes",
    "edges", "text",        "format",       "input",   "modelId", "nodeId",
    "runId", "document",    "prompt",       "roundId", "llmId",   "upstreamOutputs",
    "spec",  "extensions",  "suggestedName"};

// A value nested `depth` arrays deep.
Json nested(int depth) {
  Json value = Json::array();
  for (int i = 0; i < depth; ++i)
    value = Json::array({std::move(value)});
  return value;
}

// The shapes every argument takes in turn: each wrong for some argument of some call.
std::vector<Json> hostileValues() {
  return {nullptr,
          true,
          -1,
          1e308,
          "",
          "no such thing",
          std::string(100'000, 'x'),
          Json::array(),
          Json::array({1, "a", nullptr, Json::object()}),
          Json::object(),
          Json::parse(R"({"nodes": 1, "edges": "x", "id": [], "name": {}})"),
          nested(500)};
}

class HostileCalls : public ::testing::Test {
 protected:
  HostileCalls() { host.autoAnswer = "write_log_file"; }
  ~HostileCalls() override { base::setConsoleSink(previous_); }

  // Calls `name` and lets the loop run until it answers; nullopt when it never does.
  std::optional<CallOutcome> call(const std::string& name, const Json& args) {
    std::optional<CallOutcome> outcome;
    core.calls().call(name, args, [&](CallOutcome answer) { outcome = std::move(answer); });
    for (int turn = 0; !outcome && turn < 100; ++turn)
      loop.runPending();
    return outcome;
  }

  base::ConsoleSink previous_ = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
  base::ManualEventLoop loop;
  model::testing::FakeHostPort host;
  CoreWithViews core{std::nullopt, loop, &host};
};

TEST_F(HostileCalls, EveryCallAnswersEveryWrongShapeAndTheStoresStayWhole) {
  std::vector<std::string> names = core.calls().names();
  ASSERT_GT(names.size(), 40u);
  std::vector<Json> argumentSets = {Json::array(), "text", 42, nullptr};
  for (const Json& value : hostileValues()) {
    Json args = Json::object();
    for (const char* name : kArgumentNames)
      args[name] = value;
    argumentSets.push_back(std::move(args));
  }
  int answered = 0;
  for (const std::string& name : names) {
    if (name.rfind("host.", 0) == 0) continue;
    for (const Json& args : argumentSets) {
      std::optional<CallOutcome> outcome = call(name, args);
      ASSERT_TRUE(outcome.has_value()) << name << " " << args.dump().substr(0, 80);
      EXPECT_TRUE(outcome->ok || !outcome->error.empty()) << name;
      ++answered;
    }
    // Whatever a call did, a run it started ends: stop them before the next call.
    call("chat.stop", Json::object());
    call("coach.stop", Json::object());
  }
  EXPECT_GT(answered, 500);
  std::optional<CallOutcome> snapshot = call("stores.snapshot", Json::object());
  ASSERT_TRUE(snapshot && snapshot->ok);
  std::string text = base::dumpJson(snapshot->value);
  ASSERT_TRUE(base::parseJson(text).has_value()) << "the snapshot reads back";
}

}  // namespace
}  // namespace kivotra::bridge
