// The bridge's call registry, which every view transport (script messages, WebSocket) uses.
#include "bridge/call_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace kivotra::bridge {
namespace {

// Runs a call and collects every answer it gives (there must be exactly one).
std::vector<CallOutcome> answers(const CallRegistry& registry, std::string_view name,
                                 const Json& args = Json::object()) {
  std::vector<CallOutcome> got;
  registry.call(name, args, [&](CallOutcome outcome) { got.push_back(std::move(outcome)); });
  return got;
}

TEST(CallRegistry, AppInfoTellsNameAndVersionInThatOrder) {
  CallRegistry registry;
  registerAppCalls(registry, {"Kivotra", "0.1.0"});
  auto got = answers(registry, "app.info");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].ok) << got[0].error;
  EXPECT_EQ(got[0].value.dump(), R"({"name":"Kivotra","version":"0.1.0"})");
}

TEST(CallRegistry, FailuresBeforeTheHandlerRuns) {
  CallRegistry registry;
  int runs = 0;
  registry.addSync("app.info", [&](const Json&) {
    ++runs;
    return CallOutcome::success();
  });
  const std::pair<std::pair<const char*, Json>, const char*> cases[] = {
      {{"app.nothing", Json::object()}, "Call app.nothing not found"},
      {{"App.info", Json::object()}, "Call App.info not found"},
      {{"", Json::object()}, "Call  not found"},
      {{"app.info", Json::array()}, "invalid args for call `app.info`: expected an object"},
      {{"app.info", "text"}, "invalid args for call `app.info`: expected an object"},
  };
  for (const auto& [call, text] : cases) {
    auto got = answers(registry, call.first, call.second);
    ASSERT_EQ(got.size(), 1u) << call.first;
    EXPECT_FALSE(got[0].ok) << call.first;
    EXPECT_EQ(got[0].error, text);
  }
  EXPECT_EQ(runs, 0);
}

TEST(CallRegistry, AHandlerThatThrowsAnswersWithTheText) {
  CallRegistry registry;
  registry.addSync("x.bad", [](const Json& args) {
    return CallOutcome::success(args.at("missing"));  // throws: no member "missing"
  });
  registry.add("x.late", [](const Json&, CallReply reply) {
    reply(CallOutcome::success(1));
    throw std::runtime_error("after the answer");
  });

  auto bad = answers(registry, "x.bad");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_FALSE(bad[0].ok);
  EXPECT_NE(bad[0].error.find("missing"), std::string::npos) << bad[0].error;

  auto late = answers(registry, "x.late");
  ASSERT_EQ(late.size(), 1u) << "a call answers once";
  EXPECT_TRUE(late[0].ok);
}

TEST(CallRegistry, AnAsynchronousCallAnswersWhenItIsDone) {
  CallRegistry registry;
  CallReply saved;
  registry.add("x.later", [&](const Json& args, CallReply reply) {
    saved = [reply, args](CallOutcome) { reply(CallOutcome::success(args)); };
  });
  std::optional<CallOutcome> got;
  registry.call("x.later", Json{{"z", 1}, {"a", 2}}, [&](CallOutcome o) { got = std::move(o); });
  EXPECT_FALSE(got.has_value());
  saved(CallOutcome::success());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value.dump(), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace kivotra::bridge
