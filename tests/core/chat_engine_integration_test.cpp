// The chat engine through the real host (command registry, curl transport, log file) against the
// mock LLM server, on the GLib main loop: a round of three models in both formats with one
// failing, a stop in the middle of a round, a retry, and a tool round with the agents' tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app/record_writer.h"
#include "core/base/console.h"
#include "core/base/json_util.h"
#include "core/chat/agent_chat_tools.h"
#include "core/chat/chat_engine.h"
#include "host/core_host_port.h"
#include "host/glib_event_loop.h"
#include "host/host_context.h"
#include "host/main_dispatch.h"
#include "host/paths.h"
#include "tests/support/main_loop.h"
#include "tests/support/mock_llm_server.h"

namespace kivotra::chat {
namespace {

using testsupport::MockLlmServer;
using testsupport::runMainLoopUntil;

// The mock server is a local of each test, so it is gone before TearDown runs; engine, stores and
// host live in the fixture. A test adds its models, calls startEngine, and then runs the GLib loop
// by hand until a condition holds, since the engine hears from the host through that loop.
class ChatThroughHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal: mkdtemp writes the chosen name into it.
    char pattern[] = "/tmp/kivotra-chat-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dataDir_ = pattern;
    host_.paths = host::DataPaths(dataDir_);
    previousConsole_ = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
  }

  // The engine goes first, so that any work its end puts on the main queue still runs while the
  // data directory exists and the console is silent; the directory is removed last.
  void TearDown() override {
    engine.reset();
    host::drainMainQueue();
    host::drainMainQueue();
    base::setConsoleSink(std::move(previousConsole_));
    std::filesystem::remove_all(dataDir_);
  }

  std::string addModel(const MockLlmServer& server, const std::string& provider,
                       const std::string& name) {
    model::ModelConfig c;
    c.name = name;
    c.provider = provider;
    // Requests go to /v1/chat/completions and /v1/messages: the OpenAI base URL brings its own
    // /v1, the Anthropic one leaves it to the client.
    c.baseUrl = server.url(provider == "anthropic" ? "" : "/v1");
    c.apiKey = "sk-test-1234567890";
    c.model = name;
    return config.addConfig(c);
  }

  void startEngine() {
    session = sessions.createSession();
    engine =
        std::make_unique<ChatEngine>(loop, port, config, sessions, agents, agentChatTools(port));
  }

  // Needs startEngine to have run, as the session's summary is dereferenced unchecked. An unknown
  // round or model gives null, which the callers dereference too, so ids must come from send and
  // addModel.
  ResponsePtr response(const std::string& roundId, const std::string& llmId) const {
    for (const RoundPtr& r : sessions.findSummary(session)->rounds)
      if (r->id == roundId)
        for (const ResponsePtr& resp : r->responses)
          if (resp->llmId == llmId) return resp;
    return nullptr;
  }

  // A file that does not exist yet reads as an empty string, so tests can poll before the first
  // entry is written.
  std::string logFile() const {
    std::ifstream file(dataDir_ / "logs" / "app.log", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Counts entries by the line of 80 dashes and the blank line after it. The line breaks are part
  // of the pattern, so going on from at + 1 cannot count the same line twice.
  std::size_t logEntries() const {
    const std::string rule = std::string(80, '-') + "\n\n";
    std::string text = logFile();
    std::size_t n = 0;
    for (std::size_t at = text.find(rule); at != std::string::npos; at = text.find(rule, at + 1))
      ++n;
    return n;
  }

  std::filesystem::path dataDir_;
  base::ConsoleSink previousConsole_;
  // Declaration order matters: the port takes the registry of host_, the stores take the writer,
  // and the writer takes the loop, so each must be built after what it uses. The engine comes last
  // and is destroyed first.
  host::HostContext host_;
  host::CoreHostPort port{host_.registry};
  host::GlibEventLoop loop;
  app::RecordWriter writer{nullptr, loop};
  app::ConfigStore config{writer};
  SessionStore sessions{writer};
  agent::AgentStore agents{writer};
  std::string session;
  std::unique_ptr<ChatEngine> engine;
};

TEST_F(ChatThroughHost, ThreeModelsAnswerSideBySideAndARetryRecovers) {
  // Rules are tried in order, and "times" limits how often one applies: gpt-bad gets the 401 once
  // and falls through to "fixed" on the retry.
  MockLlmServer server(Json::parse(R"([
      {"match": {"path": "/v1/chat/completions", "model": "gpt-ok"},
       "reply": {"texts": ["Hel", "lo"], "usage": true}},
      {"match": {"path": "/v1/messages"}, "reply": {"texts": ["你好", "!"]}},
      {"match": {"model": "gpt-bad"}, "times": 1, "status": 401,
       "body": {"error": {"message": "Incorrect API key provided"}}},
      {"match": {"model": "gpt-bad"}, "reply": {"texts": ["fixed"]}}])"));
  std::string ok = addModel(server, "openai", "gpt-ok");
  std::string claude = addModel(server, "anthropic", "claude");
  std::string bad = addModel(server, "openai", "gpt-bad");
  startEngine();

  bool done = false;
  // value() throws if send refuses. The callback fires when the whole round has ended, failed
  // answers included.
  std::string round = engine->send("Hi", [&] { done = true; }).value();
  ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
  EXPECT_EQ(engine->streamingRoundId(), std::nullopt);
  ResponsePtr a = response(round, ok), b = response(round, claude), c = response(round, bad);
  EXPECT_EQ(a->status, ResponseStatus::Done);
  EXPECT_EQ(a->content, "Hello");
  EXPECT_EQ(a->totalTokens, 2);  // the provider's count (the estimate: 5 characters / 4 = 1)
  EXPECT_EQ(a->usageSource, "provider");
  EXPECT_EQ(b->status, ResponseStatus::Done);
  EXPECT_EQ(b->content, "你好!");
  EXPECT_EQ(c->status, ResponseStatus::Error);
  EXPECT_EQ(c->error, R"(HTTP 401: {"error":{"message":"Incorrect API key provided"}})");
  // One request per model: a 401 is not asked again by itself, while a 400 is, as later tests
  // show.
  ASSERT_EQ(server.requests().size(), 3u);
  // Log entries may reach the file after the answer has ended, so the count is waited for instead
  // of checked at once.
  ASSERT_TRUE(runMainLoopUntil([&] { return logEntries() == 3; })) << logFile();
  EXPECT_NE(logFile().find("[Chat] Model: gpt-bad (gpt-bad) | FAILED ❌"), std::string::npos);

  bool retried = false;
  ASSERT_TRUE(engine->retry(round, bad, [&] { retried = true; }));
  ASSERT_TRUE(runMainLoopUntil([&] { return retried; }));
  EXPECT_EQ(response(round, bad)->status, ResponseStatus::Done);
  EXPECT_EQ(response(round, bad)->content, "fixed");
  EXPECT_EQ(response(round, bad)->error, std::nullopt);
  EXPECT_EQ(response(round, ok)->content, "Hello") << "the other answers stay";
  ASSERT_TRUE(runMainLoopUntil([&] { return logEntries() == 4; })) << logFile();
}

TEST_F(ChatThroughHost, ReasoningIsKeptApartAndCountsComeFromTheProvider) {
  // The pauses put measurable time between pieces, which ttft and the gap percentiles below need.
  MockLlmServer server(Json::parse(R"([
      {"match": {"path": "/v1/chat/completions"},
       "reply": {"reasoning": ["Let me ", "think"], "texts": ["Hel", "lo"], "pauseMs": 5}},
      {"match": {"path": "/v1/messages"},
       "reply": {"reasoning": ["Hmm"], "texts": ["你好"], "pauseMs": 5}}])"));
  std::string gpt = addModel(server, "openai", "gpt");
  std::string claude = addModel(server, "anthropic", "claude");
  startEngine();

  bool done = false;
  std::string round = engine->send("Hi", [&] { done = true; }).value();
  ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
  ResponsePtr a = response(round, gpt), b = response(round, claude);
  ASSERT_EQ(a->status, ResponseStatus::Done);
  EXPECT_EQ(a->content, "Hello");
  EXPECT_EQ(a->reasoning, "Let me think");
  EXPECT_EQ(a->usageSource, "provider");
  EXPECT_EQ(a->promptTokens, 12);
  // "Let me " and "think" count 7 / 4 + 1 = 2 and 5 / 4 + 1 = 2, "Hel" and "lo" 1 each: 4 for
  // reasoning, 6 together.
  EXPECT_EQ(a->completionTokens, 6);  // the mock counts bytes / 4 + 1 per piece
  EXPECT_EQ(a->reasoningTokens, 4);
  EXPECT_EQ(a->totalTokens, 6);
  ASSERT_TRUE(a->anyTtft.has_value());
  EXPECT_LE(*a->anyTtft, a->ttft) << "reasoning came before the answer";
  EXPECT_GT(a->ttft, 0);
  EXPECT_TRUE(a->itlP50.has_value() && a->itlP99.has_value());
  EXPECT_GE(a->itlP99, a->itlP50);
  EXPECT_EQ(b->content, "你好");
  EXPECT_EQ(b->reasoning, "Hmm");
  EXPECT_EQ(b->usageSource, "provider");
  EXPECT_EQ(b->promptTokens, 12);
  // "Hmm" counts 1 and the six bytes of "你好" count 6 / 4 + 1 = 2.
  EXPECT_EQ(b->completionTokens, 3);
  EXPECT_EQ(b->reasoningTokens, 1) << "Anthropic gives no reasoning count: the estimate";
  // OpenAI-compatible requests ask for the counts; Anthropic streams carry them unasked.
  for (const auto& request : server.requests()) {
    bool anthropic = request.path() == "/v1/messages";
    EXPECT_EQ(request.body.find(R"("stream_options":{"include_usage":true})") != std::string::npos,
              !anthropic)
        << request.body;
  }

  // The next round's history has the answers, never the reasoning.
  config.updateSettings(app::AppSettingsPatch{.contextRounds = 2});
  // Without the reset the wait below would end at once on the first round's true.
  done = false;
  engine->send("Again", [&] { done = true; });
  ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
  ASSERT_EQ(server.requests().size(), 4u);
  // Requests 0 and 1 belong to the first round. The two models may arrive in either order, so the
  // path tells which answer to look for.
  for (std::size_t i = 2; i < 4; ++i) {
    const std::string& body = server.requests()[i].body;
    bool anthropic = server.requests()[i].path() == "/v1/messages";
    EXPECT_NE(body.find(anthropic ? "你好" : "Hello"), std::string::npos) << body;
    EXPECT_EQ(body.find("think"), std::string::npos) << body;
    EXPECT_EQ(body.find("Hmm"), std::string::npos) << body;
  }
}

TEST_F(ChatThroughHost, AnEndpointRefusingStreamOptionsIsAskedOnceMoreAndRemembered) {
  // The first rule has no "times", so it refuses every request that carries the option; the second
  // reports no usage, which leaves the engine its own estimate.
  MockLlmServer server(Json::parse(R"([
      {"match": {"bodyContains": "stream_options"}, "status": 400,
       "body": {"error": {"message": "Unrecognized request argument supplied: stream_options"}}},
      {"match": {"path": "/v1/chat/completions"}, "reply": {"texts": ["fine"], "usage": false}}])"));
  std::string old = addModel(server, "openai", "old-server");
  ASSERT_TRUE(config.findConfig(old)->streamUsage) << "on for a new model";
  startEngine();

  bool done = false;
  std::string round = engine->send("Hi", [&] { done = true; }).value();
  ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
  ResponsePtr answer = response(round, old);
  EXPECT_EQ(answer->status, ResponseStatus::Done) << answer->error.value_or("");
  EXPECT_EQ(answer->content, "fine");
  EXPECT_EQ(answer->usageSource, "estimate");
  ASSERT_EQ(server.requests().size(), 2u) << "asked once more, without the option";
  EXPECT_NE(server.requests()[0].body.find("stream_options"), std::string::npos);
  EXPECT_EQ(server.requests()[1].body.find("stream_options"), std::string::npos);
  EXPECT_FALSE(config.findConfig(old)->streamUsage) << "remembered in the configuration";

  done = false;
  round = engine->send("Again", [&] { done = true; }).value();
  ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
  EXPECT_EQ(response(round, old)->status, ResponseStatus::Done);
  ASSERT_EQ(server.requests().size(), 3u) << "the refusal is not met again";
  EXPECT_EQ(server.requests()[2].body.find("stream_options"), std::string::npos);
}

TEST_F(ChatThroughHost, A400ThatIsNotAboutStreamOptionsIsShownAndNothingIsRemembered) {
  // This rule has no "match" and refuses everything. The engine tries once more even though this
  // 400 does not mention the option, and after the second refusal it shows the error and leaves
  // streamUsage on.
  MockLlmServer server(Json::parse(R"([
      {"status": 400, "body": {"error": {"message": "model not found"}}}])"));
  std::string wrong = addModel(server, "openai", "wrong");
  startEngine();
  bool done = false;
  std::string round = engine->send("Hi", [&] { done = true; }).value();
  ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
  EXPECT_EQ(response(round, wrong)->status, ResponseStatus::Error);
  EXPECT_EQ(response(round, wrong)->error, R"(HTTP 400: {"error":{"message":"model not found"}})");
  EXPECT_EQ(server.requests().size(), 2u) << "retried once only";
  EXPECT_TRUE(config.findConfig(wrong)->streamUsage);
}

TEST_F(ChatThroughHost, StopInTheMiddleOfARound) {
  // A piece with a "gate" is held back until the test opens it, so both answers stand still after
  // their first piece and the stop meets them half way.
  MockLlmServer server(Json::parse(R"([
      {"match": {"model": "gpt-ok"}, "pieces": [{"text": "Hel"}, {"text": "lo", "gate": "rest"},
       {"done": true}]},
      {"match": {"path": "/v1/messages"},
       "pieces": [{"text": "Wait"}, {"text": "ing", "gate": "rest"}]}])"));
  std::string ok = addModel(server, "openai", "gpt-ok");
  std::string claude = addModel(server, "anthropic", "claude");
  startEngine();

  bool done = false;
  std::string round = engine->send("Hi", [&] { done = true; }).value();
  ASSERT_TRUE(runMainLoopUntil([&] {
    return response(round, ok)->content == "Hel" && response(round, claude)->content == "Wait";
  }));
  EXPECT_EQ(response(round, ok)->status, ResponseStatus::Streaming);
  engine->stop();
  // The loop has not run since stop(), so the round is settled inside the call, not by a later
  // event.
  EXPECT_TRUE(done);
  EXPECT_EQ(engine->streamingRoundId(), std::nullopt);
  EXPECT_EQ(engine->runningCount(), 0u);
  for (const std::string& id : {ok, claude}) {
    EXPECT_EQ(response(round, id)->status, ResponseStatus::Error);
    EXPECT_EQ(response(round, id)->error, kStoppedText);
  }
  // The rest of the answers, if the host still relays any, reach nobody.
  server.openGate("rest");
  // Running the loop here also gives late pieces the chance to arrive, which gives the content
  // checks below their meaning.
  ASSERT_TRUE(runMainLoopUntil([&] { return logEntries() == 2; })) << logFile();
  EXPECT_EQ(response(round, ok)->content, "Hel");
  EXPECT_EQ(response(round, claude)->content, "Wait");
  std::string log = logFile();
  std::size_t first = log.find("\nError: User Aborted\n");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("\nError: User Aborted\n", first + 1), std::string::npos) << log;
}

TEST_F(ChatThroughHost, ToolRoundWithTheActiveAgentsTools) {
  // The arguments arrive in two pieces, {"q": and 1}, and must be joined before the tool runs. The
  // first rule serves one request, so the follow-up request gets the text.
  MockLlmServer server(Json::parse(R"([
      {"times": 1, "reply": {"toolCalls": [{"id": "call_1", "name": "lookup",
                                            "arguments": ["{\"q\":", "1}"]}]}},
      {"reply": {"texts": ["found"]}}])"));
  std::string ok = addModel(server, "openai", "gpt-ok");
  // The schema is a string holding JSON; the request carries it as a real object under
  // "parameters".
  agents.setActiveAgent(agents.importAgent(base::parseJson(R"({"configs":{"system_prompt":""},
      "tools":[{"name":"lookup","description":"Looks up","schema":"{\"type\":\"object\"}"}]})")
                                               .value()));
  startEngine();

  bool done = false;
  std::string round = engine->send("Find", [&] { done = true; }).value();
  ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
  const std::string result = R"({"ok":true,"tool":"lookup","arguments":{"q":1}})";
  EXPECT_EQ(response(round, ok)->status, ResponseStatus::Done);
  // The tool note is set off by blank lines and becomes part of the answer's text.
  EXPECT_EQ(response(round, ok)->content, "\n\n[tool:lookup] " + result + "\n\nfound");
  ASSERT_EQ(server.requests().size(), 2u);
  Json first = base::parseJson(server.requests()[0].body).value();
  EXPECT_EQ(first["tools"], Json::parse(R"([{"type":"function","function":{"name":"lookup",
      "description":"Looks up","parameters":{"type":"object"}}}])"));
  Json second = base::parseJson(server.requests()[1].body).value();
  // The user's message, the assistant's call and the tool's result; the call has null content
  // because no text came with it.
  ASSERT_EQ(second["messages"].size(), 3u);
  EXPECT_EQ(second["messages"][1], Json::parse(R"({"role":"assistant","content":null,
      "tool_calls":[{"id":"call_1","type":"function",
                     "function":{"name":"lookup","arguments":"{\"q\":1}"}}]})"));
  Json toolMessage = {{"role", "tool"}, {"content", result}, {"tool_call_id", "call_1"}};
  EXPECT_EQ(second["messages"][2], toolMessage);
  // Two requests but one entry, as an entry is written per answer.
  ASSERT_TRUE(runMainLoopUntil([&] { return logEntries() == 1; })) << logFile();
}

}  // namespace
}  // namespace kivotra::chat
