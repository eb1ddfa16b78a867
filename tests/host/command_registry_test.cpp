/*
 * Checks how a command found by name is run with JSON arguments under a caller's permissions, how
 * arguments are read into typed values or a failure text, and how events reach their listeners.
 * The fixture's commands raise a counter once they run past argument reading, so a test can tell a
 * refusal from a run. Replies land in an optional that stays empty until then, which shows whether
 * an answer came inside invoke or later.
 */
#include "host/commands/command_registry.h"

#include <gtest/gtest.h>

#include <optional>

#include "host/main_dispatch.h"

namespace kivotra::host {
namespace {

struct Call {
  std::optional<CommandOutcome> outcome;
  CommandReply reply() {
    // The returned function holds a pointer to this Call, so the Call must outlive the reply, even
    // one that comes only when the main queue is drained.
    return [this](CommandOutcome o) { outcome = std::move(o); };
  }
};

// A registry with one command of each kind that records what reached its own code.
struct RegistryFixture : ::testing::Test {
  CommandRegistry registry;
  int ran = 0;
  void SetUp() override {
    registry.add("write_log_file", CommandRuns::EventLoop, [this](const Json& args, auto reply) {
      ArgReader reader("write_log_file", args);
      std::string line = reader.text("logLine");
      if (reader.failure()) return reply(CommandOutcome::failure(*reader.failure()));
      ++ran;
      reply(CommandOutcome::success(line));
    });
    registry.add("open_log_dir", CommandRuns::EventLoop, [this](const Json&, auto reply) {
      ++ran;
      reply(CommandOutcome::success());
    });
    registry.add("stream_llm", CommandRuns::Runtime, [this](const Json&, auto reply) {
      ++ran;
      reply(CommandOutcome::success());
    });
  }
};

TEST_F(RegistryFixture, NamesAreExactAndCaseSensitive) {
  // Case folding, trimming or prefix matching in the lookup would let one of these reach the
  // stream_llm command and raise `ran`.
  for (const char* name : {"Stream_llm", "STREAM_LLM", "stream_llm ", "stream", ""}) {
    Call call;
    registry.invoke(name, Json::object(), windowPermissions(), call.reply());
    ASSERT_TRUE(call.outcome) << name;
    EXPECT_FALSE(call.outcome->ok);
    EXPECT_EQ(call.outcome->error, "Command " + std::string(name) + " not found");
  }
  EXPECT_EQ(ran, 0);
}

TEST_F(RegistryFixture, ServeClientsMayNotOpenFoldersOnTheDesktop) {
  Call call;
  registry.invoke("open_log_dir", Json::object(), servePermissions(), call.reply());
  ASSERT_TRUE(call.outcome);
  EXPECT_EQ(call.outcome->error, "Command open_log_dir not allowed by ACL");
  EXPECT_EQ(ran, 0);

  // The same command succeeds under the window's permissions, so the refusal above came from the
  // permission set and not from the command.
  Call allowed;
  registry.invoke("open_log_dir", Json::object(), windowPermissions(), allowed.reply());
  ASSERT_TRUE(allowed.outcome);
  EXPECT_TRUE(allowed.outcome->ok);
}

TEST_F(RegistryFixture, BadArgumentsNeverReachTheCommand) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::string prefix = "invalid args `logLine` for command `write_log_file`: ";
  // Null arguments count as an object without the key, while a key that is present but null is a
  // type error.
  const Case cases[] = {
      {Json::object(), prefix + "command write_log_file missing required key logLine"},
      {nullptr, prefix + "command write_log_file missing required key logLine"},
      {{{"logLine", 5}}, prefix + "invalid type: integer `5`, expected a string"},
      {{{"logLine", nullptr}}, prefix + "invalid type: null, expected a string"},
      {{{"logLine", {1, 2}}}, prefix + "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    Call call;
    registry.invoke("write_log_file", c.args, windowPermissions(), call.reply());
    ASSERT_TRUE(call.outcome) << c.args.dump();
    EXPECT_EQ(call.outcome->error, c.error) << c.args.dump();
  }
  EXPECT_EQ(ran, 0);
}

TEST_F(RegistryFixture, RuntimeCommandsAnswerFromALaterLoopIteration) {
  Call call;
  registry.invoke("stream_llm", Json::object(), windowPermissions(), call.reply());
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(call.outcome) << "the reply must not arrive inside invoke";
  // The command's body already ran inside invoke; only its reply waited for the main queue.
  drainMainQueue();
  ASSERT_TRUE(call.outcome);
  EXPECT_TRUE(call.outcome->ok);
}

TEST(ArgReaderTest, ReadsMapsAndOptionalTexts) {
  Json args = {{"headers", {{"A", "1"}, {"b", "2"}}}, {"body", nullptr}};
  ArgReader reader("workflow_http_request", args);
  auto headers = reader.textMap("headers");
  // A null value and an absent key both read as no text, and neither sets the reader's failure.
  EXPECT_FALSE(reader.textOrNull("body"));
  EXPECT_FALSE(reader.textOrNull("absent"));
  ASSERT_FALSE(reader.failure());
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"A", "1"}));

  const Json badArgs = {{"headers", {{"x", 1}}}};
  ArgReader bad("stream_llm", badArgs);
  // The wrong value sits under `x`, but the failure names the outer key `headers`.
  bad.textMap("headers");
  ASSERT_TRUE(bad.failure());
  EXPECT_EQ(*bad.failure(),
            "invalid args `headers` for command `stream_llm`: invalid type: integer `1`, "
            "expected a string");

  const Json noArgs = Json::object();
  ArgReader first("stream_llm", noArgs);
  // Both keys are missing; the second failed read must not overwrite the first failure.
  first.text("url");
  first.text("llmId");
  EXPECT_EQ(*first.failure(),
            "invalid args `url` for command `stream_llm`: command stream_llm missing required "
            "key url")
      << "the first failing argument is the one named";
}

TEST(HostEventsTest, EveryListenerGetsEveryEventUntilItUnlistens) {
  CommandRegistry registry;
  std::vector<std::string> seen;
  // Declared before listen so the listener can capture it by reference and see the id assigned
  // after registration.
  ListenerId first = 0;
  first = registry.listen("stream-chunk", [&](const Json& p) {
    seen.push_back("a" + p.get<std::string>());
    registry.unlisten(first);  // a session that ends on this chunk
  });
  registry.listen("stream-chunk",
                  [&](const Json& p) { seen.push_back("b" + p.get<std::string>()); });
  registry.listen("other", [&](const Json&) { seen.push_back("other"); });
  // Unlistening during this emit must not skip the next listener: "1" gives a1 and b1, "2" gives
  // only b2.
  registry.emit("stream-chunk", "1");
  registry.emit("stream-chunk", "2");
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "b2"}));
}

}  // namespace
}  // namespace kivotra::host
