// The chat calls as the views make them, through the application core over a fake host: their
// arguments and answers, the streaming-round event, and a stop that the core's end settles.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/console.h"
#include "core/base/manual_event_loop.h"
#include "tests/bridge/core_with_views.h"
#include "tests/core/fake_host_port.h"

namespace kivotra::bridge {
namespace {

using testsupport::CoreWithViews;

using model::testing::FakeHostPort;

// Returns the whole outcome, failed or not, so that tests can check error texts. The call has to
// answer before call() returns, as the callback fills a local variable.
CallOutcome run(CoreWithViews& core, const std::string& name, const Json& args = Json::object()) {
  std::optional<CallOutcome> outcome;
  core.calls().call(name, args, [&](CallOutcome answer) { outcome = std::move(answer); });
  EXPECT_TRUE(outcome.has_value()) << name << " did not answer at once";
  return outcome.value_or(CallOutcome::failure("no answer"));
}

class ChatCalls : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so core can take calls. The value of
  // config.addConfig is kept as the model id that chat.retry needs, and the new session is the one
  // whose rounds the test inspects.
  ChatCalls() {
    host.autoAnswer = "write_log_file";
    model = run(core, "config.addConfig",
                {{"config", {{"name", "A"}, {"baseUrl", "http://127.0.0.1:9"}, {"model", "m"}}}})
                .value;
    run(core, "sessions.createSession");
  }

  // The order matters: the sink is replaced first, and loop and host come before core, which holds
  // on to them and is therefore destroyed ahead of them.
  base::ConsoleSink previous_ = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
  base::ManualEventLoop loop;
  FakeHostPort host;
  CoreWithViews core{std::nullopt, loop, &host};
  Json model;

 public:
  ~ChatCalls() override { base::setConsoleSink(previous_); }
};

TEST_F(ChatCalls, SendStopAndState) {
  EXPECT_EQ(run(core, "chat.state").value, Json::parse(R"({"streamingRoundId":null})"));
  CallOutcome sent = run(core, "chat.send", {{"text", "  hello \n"}});
  // Fatal, because everything after it uses the answer as the round's id.
  ASSERT_TRUE(sent.ok) << sent.error;
  ASSERT_TRUE(sent.value.is_string());
  Json round = sent.value;
  ASSERT_EQ(host.count("stream_llm"), 1u);
  // The request body is itself a JSON text inside the call's arguments, hence the second parse.
  Json body = Json::parse(host.calls[*host.find("stream_llm")].args["body"].get<std::string>());
  EXPECT_EQ(body["messages"].back()["content"], "hello") << "the message is sent trimmed";
  EXPECT_EQ(run(core, "chat.state").value["streamingRoundId"], round);
  // A refusal is a successful call whose value is null in place of a round id, not a failure.
  EXPECT_EQ(run(core, "chat.send", {{"text", "again"}}).value, nullptr)
      << "refused while a round streams";

  EXPECT_EQ(run(core, "chat.stop").value, nullptr);
  // Each answer went out after the events its call caused.
  auto event = [&](Json roundId) {
    // "run" names the round in both events; only streamingRoundId changes, from the round's id at
    // the start to null at the stop.
    return Json{{"type", "engine"},
                {"engine", "chat"},
                {"run", round},
                {"data", {{"streamingRoundId", roundId}}}};
  };
  // The test never runs the loop itself, so finding both events here shows that they did not wait
  // for it.
  EXPECT_EQ(core.deliveredOfType("engine"), (std::vector<Json>{event(round), event(nullptr)}));
  EXPECT_EQ(host.count("cancel_stream"), 1u);
  const auto& rounds = core.sessions().state()->sessions.front()->rounds;
  // The test delivered no reply before the stop, and the response left without one ends as Error,
  // which the retry below then takes up.
  EXPECT_EQ(rounds.back()->responses[0]->status, chat::ResponseStatus::Error);

  EXPECT_EQ(run(core, "chat.retry", {{"roundId", round}, {"llmId", model}}).value, true);
  // One request from the first send and one from the retry; the refused send added none.
  EXPECT_EQ(host.count("stream_llm"), 2u);
  // An unknown round is answered with false and not with an error.
  EXPECT_EQ(run(core, "chat.retry", {{"roundId", "nope"}, {"llmId", model}}).value, false);
  EXPECT_EQ(run(core, "chat.send", {{"text", " \t"}}).value, nullptr) << "blank: nothing sent";
  // Still the two events of the first send and its stop.
  EXPECT_EQ(core.deliveredOfType("engine").size(), 2u) << "a retry does not stream a round";
}

TEST_F(ChatCalls, ArgumentFailures) {
  struct Case {
    const char* call;
    Json args;
    const char* error;
  };
  // A missing text and a text of the wrong type give the same message. Each retry case leaves out
  // one argument, so the message shows which one was found missing.
  for (const Case& c :
       {Case{"chat.send", Json::object(), "chat.send: argument \"text\" must be a text"},
        Case{"chat.send", {{"text", 3}}, "chat.send: argument \"text\" must be a text"},
        Case{"chat.retry", {{"roundId", "r"}}, "chat.retry: argument \"llmId\" must be a text"},
        Case{"chat.retry", {{"llmId", "m"}}, "chat.retry: argument \"roundId\" must be a text"}}) {
    CallOutcome outcome = run(core, c.call, c.args);
    EXPECT_FALSE(outcome.ok) << c.call;
    EXPECT_EQ(outcome.error, c.error);
  }
  // The arguments are checked before any request is made to the host.
  EXPECT_EQ(host.count("stream_llm"), 0u);
}

// With no host the core has no chat object, and the chat calls are not registered at all, so has()
// tells a caller beforehand.
TEST(ChatCallsWithoutHost, AreNotOffered) {
  base::ConsoleSink previous = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
  base::ManualEventLoop loop;
  CoreWithViews core(std::nullopt, loop);
  EXPECT_EQ(core.chat(), nullptr);
  EXPECT_FALSE(core.calls().has("chat.send"));
  // Restored by hand, as there is no fixture here; the checks above are non-fatal, so a failed one
  // still reaches this line.
  base::setConsoleSink(previous);
}

}  // namespace
}  // namespace kivotra::bridge
