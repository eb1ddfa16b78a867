// The chat engine against a fake host on a manual loop: what a send, a retry and a stop start,
// what each model is sent, how answers reach the sessions store (first token at once, text once
// per frame), tool rounds, failures, stops, and the log entry of every ended answer.
#include "core/chat/chat_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/app/record_writer.h"
#include "core/base/console.h"
#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "core/base/text.h"
#include "core/model/api_key_read.h"
#include "tests/core/fake_host_port.h"

namespace kivotra::chat {
namespace {

using model::HostOutcome;
using model::testing::FakeHostPort;

// Builds a whole server-sent event: a data line and the blank line that ends it.
std::string openAiText(const std::string& text) {
  Json event = {{"choices", Json::array({{{"delta", {{"content", text}}}}})}};
  return "data: " + event.dump() + "\n\n";
}
std::string anthropicText(const std::string& text) {
  Json event = {{"type", "content_block_delta"},
                {"delta", {{"type", "text_delta"}, {"text", text}}}};
  return "event: content_block_delta\ndata: " + event.dump() + "\n\n";
}
// The id, name and full arguments come in one delta; "index" says which call of the reply a delta
// belongs to.
std::string openAiToolCall(const std::string& id, const std::string& name,
                           const std::string& arguments) {
  Json call = {{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", arguments}}}};
  Json event = {{"choices", Json::array({{{"delta", {{"tool_calls", Json::array({call})}}}}})}};
  return "data: " + event.dump() + "\n\n";
}

// The tests play the host. The engine's commands land in host.calls; a test finds a request with
// streamsOf, feeds it with data and closes it with end. Effects show as soon as the helper
// returns, except streamed text, which waits for the next frame or the end of the answer; frames
// come when the test advances the loop.
class ChatEngineTest : public ::testing::Test {
 public:
  ChatEngineTest() {
    previousConsole_ = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
    // No test answers a log write, so the fake host is told to do it.
    host.autoAnswer = "write_log_file";
    a = addModel("A", "openai");
    b = addModel("B", "anthropic");
    session = sessions.createSession();
    engine = std::make_unique<ChatEngine>(loop, host, config, sessions, agents, fakeTools());
    engine->setStreamingListener(
        [this](const std::optional<std::string>& id) { streamingChanges.push_back(id); });
  }
  // Destroying the engine settles answers still running and logs them, so it goes before the
  // console sink is restored.
  ~ChatEngineTest() override {
    engine.reset();
    base::setConsoleSink(std::move(previousConsole_));
  }

  std::string addModel(const std::string& name, const std::string& provider) {
    model::ModelConfig c;
    c.name = name;
    c.provider = provider;
    c.baseUrl = "http://127.0.0.1:9";
    c.apiKey = "sk-" + name + "-1234567890";
    c.model = "m-" + name;
    return config.addConfig(c);
  }

  // Tools: every tool answers {"ok":true,"tool":name} at once, except "slow", which answers
  // when the test calls `slowDone`, and "broken", whose host command fails.
  ChatTools fakeTools() {
    ChatTools tools;
    tools.declare = [](const std::vector<tool::AgentTool>& list) {
      std::vector<Json> out;
      for (const tool::AgentTool& t : list)
        if (base::hasNonSpace(t.name()))
          out.push_back({{"type", "function"}, {"function", {{"name", t.name()}}}});
      return out;
    };
    // ToolRun pairs a success flag with a text: on success the text is shown in the answer and
    // sent back to the model, on failure it becomes the answer's error.
    tools.execute = [this](const tool::AgentTool& tool, const std::string& arguments,
                           std::function<void(ToolRun)> done) {
      executed.push_back(tool.name() + " " + arguments);
      // The cast drops the value of the assignment so that the lambda can return it as void; done
      // stays in slowDone until a test calls it.
      if (tool.name() == "slow") return void(slowDone = std::move(done));
      if (tool.name() == "broken") return done({false, "请求失败: refused"});
      done({true, R"({"ok":true,"tool":")" + tool.name() + "\"}"});
    };
    // Used instead of execute when the model names a tool the agent lacks, so such a call does not
    // show up in executed.
    tools.unknownResult = [](const std::string& name) {
      return R"({"ok":false,"error":"Unknown tool: )" + name + "\"}";
    };
    return tools;
  }

  void activateAgent(const char* document) {
    std::string id = agents.importAgent(base::parseJson(document).value());
    agents.setActiveAgent(id);
  }

  // The stream_llm calls for model `llmId`, in order.
  std::vector<std::size_t> streamsOf(const std::string& llmId) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < host.calls.size(); ++i)
      if (host.calls[i].command == "stream_llm" && host.calls[i].args["llmId"] == llmId)
        out.push_back(i);
    return out;
  }
  // The result is an index into host.calls, good until that list is cleared. Without a request for
  // the model, back() on the empty list is undefined.
  std::size_t lastStreamOf(const std::string& llmId) const { return streamsOf(llmId).back(); }
  Json bodyOf(std::size_t call) const {
    return base::parseJson(host.calls[call].args["body"].get<std::string>()).value();
  }
  // Round and model ids come from the recorded call, so the chunk is addressed as the engine
  // asked.
  void data(std::size_t call, const std::string& text) {
    const Json& args = host.calls[call].args;
    host.emit("stream-chunk", FakeHostPort::chunk(args["roundId"], args["llmId"], text));
  }
  // A normal end has two parts, the closing chunk and then the command's success.
  void end(std::size_t call) {
    const Json& args = host.calls[call].args;
    host.emit("stream-chunk", FakeHostPort::chunk(args["roundId"], args["llmId"], "", true));
    host.answer(call, HostOutcome::success());
  }
  // Sends the error chunk and leaves the command unanswered, so the answer has to fail on the
  // chunk alone.
  void failChunk(std::size_t call, const std::string& error) {
    const Json& args = host.calls[call].args;
    host.emit("stream-chunk",
              FakeHostPort::chunk(args["roundId"], args["llmId"], "", false, error));
  }

  ResponsePtr response(const std::string& roundId, const std::string& llmId) const {
    for (const RoundPtr& r : sessions.findSummary(session)->rounds)
      if (r->id == roundId)
        for (const ResponsePtr& resp : r->responses)
          if (resp->llmId == llmId) return resp;
    return nullptr;
  }
  // The log lines written so far.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& call : host.calls)
      if (call.command == "write_log_file") out.push_back(call.args["logLine"]);
    return out;
  }
  // A key is the round id and the model id joined by a hyphen.
  std::vector<std::string> cancelledKeys() const {
    std::vector<std::string> out;
    for (const auto& call : host.calls)
      if (call.command == "cancel_stream") out.push_back(call.args["key"]);
    return out;
  }

  // Sends and answers a round completely: each model answers "{id}:{text}".
  std::string answeredRound(const std::string& text) {
    // Both models must be enabled and no round may be streaming, or value() throws or back() has
    // nothing to return. The model id in the text shows later which model's answer went into a
    // history.
    std::string round = engine->send(text).value();
    data(lastStreamOf(a), openAiText(a + ":" + text));
    data(lastStreamOf(b), anthropicText(b + ":" + text));
    end(lastStreamOf(a));
    end(lastStreamOf(b));
    return round;
  }

  base::ConsoleSink previousConsole_;
  // Time moves when a test advances it, in milliseconds, so the durations checked below are exact.
  base::ManualEventLoop loop{1'000'000};
  app::RecordWriter writer{nullptr, loop};
  app::ConfigStore config{writer};
  SessionStore sessions{writer};
  agent::AgentStore agents{writer};
  FakeHostPort host;
  std::vector<std::string> executed;
  std::function<void(ToolRun)> slowDone;
  std::string a, b, session;
  std::unique_ptr<ChatEngine> engine;
  std::vector<std::optional<std::string>> streamingChanges;
};

TEST_F(ChatEngineTest, AnAnswerGivenWholeInsteadOfStreamedIsTheAnswer) {
  // Servers that ignore "stream": true (or are told "stream": false) answer with one completion.
  std::string round = engine->send("q").value();
  // One plain JSON body with "message" where a stream has "delta", and no data: prefix.
  data(lastStreamOf(a), R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant",)"
                        R"("content":"whole answer"},"finish_reason":"stop"}]})");
  end(lastStreamOf(a));
  ResponsePtr whole = response(round, a);
  EXPECT_EQ(whole->status, ResponseStatus::Done);
  EXPECT_EQ(whole->content, "whole answer");
  EXPECT_GT(whole->totalTokens, 0) << "measured like streamed text";

  // A 200 body that is neither fails the answer with the start of the body.
  data(lastStreamOf(b), R"({"queued":true})");
  end(lastStreamOf(b));
  ResponsePtr neither = response(round, b);
  EXPECT_EQ(neither->status, ResponseStatus::Error);
  EXPECT_EQ(neither->error, R"(HTTP 200: {"queued":true})");
}

TEST_F(ChatEngineTest, AToolCallNobodyOfferedIsIgnored) {
  // No active agent: no tools were offered, so a tool call is no reason for another round.
  std::string round = engine->send("q").value();
  data(lastStreamOf(a), openAiText("plain text"));
  data(lastStreamOf(a), openAiToolCall("call_1", "search", "{}"));
  end(lastStreamOf(a));
  // Still one request: answering the call would have started a second.
  EXPECT_EQ(streamsOf(a).size(), 1u);
  ResponsePtr answered = response(round, a);
  EXPECT_EQ(answered->status, ResponseStatus::Done);
  EXPECT_EQ(answered->content, "plain text");
  EXPECT_TRUE(executed.empty());
}

TEST_F(ChatEngineTest, ExtraParametersKeepTheirNumbersAsABrowserWritesThem) {
  config.updateConfig(a, model::ModelConfigPatch{.extraBody = R"({"max_tokens": 1024.0})"});
  engine->send("q");
  // The raw text is searched because parsing it would make 1024 and 1024.0 compare equal.
  std::string body = host.calls[lastStreamOf(a)].args["body"];
  EXPECT_NE(body.find(R"("max_tokens":1024)"), std::string::npos) << body;
  EXPECT_EQ(body.find("1024.0"), std::string::npos) << body;
}

TEST_F(ChatEngineTest, SendStartsEveryEnabledModelAtOnceWithItsOwnMessages) {
  std::string c = addModel("C", "openai");
  config.toggleEnabled(c);  // disabled: not part of the round
  app::AppSettingsPatch settings;
  settings.globalSystemPrompt = "G";
  // One earlier round goes along as history, which is why "one" has to be answered first.
  settings.contextRounds = 1;
  config.updateSettings(settings);
  model::ModelConfigPatch prompt;
  prompt.systemPrompt = "MA";
  config.updateConfig(a, prompt);
  // The second tool has a blank name; it is not declared, so one tool is offered below.
  activateAgent(R"({"configs":{"system_prompt":"AG"},"constraint":{"max_iteration":3},
                    "tools":[{"name":"lookup"},{"name":"  "}]})");

  std::string first = answeredRound("one");
  std::optional<std::string> round = engine->send("two");
  ASSERT_TRUE(round);
  EXPECT_EQ(engine->streamingRoundId(), round);
  // Both requests are out before any answer came.
  ASSERT_EQ(streamsOf(a).size(), 2u);
  ASSERT_EQ(streamsOf(b).size(), 2u);
  EXPECT_EQ(host.calls[lastStreamOf(a)].args["roundId"], *round);
  const RoundPtr& added = sessions.findSession(session)->rounds.back();
  ASSERT_EQ(added->responses.size(), 2u) << "the disabled model takes no part";
  EXPECT_EQ(added->responses[0]->llmId, a);
  EXPECT_EQ(added->responses[1]->llmId, b);

  Json bodyA = bodyOf(lastStreamOf(a));
  // Prompts are joined with blank lines from general to specific: global, agent, model. The
  // history holds A's own answer and nothing of B's.
  EXPECT_EQ(bodyA["messages"], Json::parse(R"([{"role":"system","content":"G\n\nAG\n\nMA"},
      {"role":"user","content":"one"},{"role":"assistant","content":")" +
                                           a + R"(:one"},
      {"role":"user","content":"two"}])"));
  EXPECT_EQ(bodyA["tools"], Json::parse(R"([{"type":"function","function":{"name":"lookup"}}])"));
  EXPECT_EQ(bodyA["tool_choice"], "auto");
  // B has no prompt of its own, so two parts remain, and the Anthropic format takes them in a
  // separate "system" field.
  Json bodyB = bodyOf(lastStreamOf(b));
  EXPECT_EQ(bodyB["system"], "G\n\nAG");
  EXPECT_EQ(bodyB["messages"], Json::parse(R"([{"role":"user","content":"one"},
      {"role":"assistant","content":")" + b +
                                           R"(:one"},{"role":"user","content":"two"}])"));
  EXPECT_FALSE(bodyB.contains("tools")) << "Anthropic-format models are never offered tools";
  EXPECT_NE(first, *round);
}

// The clock runs from the send: first text at 120 ms, one frame later the commit, last text and
// end at exactly 1000 ms. The estimate is 4 characters per token, so 40, 42 and 44 characters make
// 10, 10.5 and 11 tokens.
TEST_F(ChatEngineTest, AnswerIsMeasuredCommittedPerFrameAndLogged) {
  std::string round = engine->send("hi").value();
  EXPECT_EQ(response(round, a)->status, ResponseStatus::Pending);
  std::size_t sa = lastStreamOf(a);
  loop.advance(120);
  data(sa, openAiText(std::string(40, 'x')));
  // The first-token time is written at once, the text only at the next frame.
  EXPECT_EQ(response(round, a)->ttft, 120);
  EXPECT_EQ(response(round, a)->content, "");
  EXPECT_EQ(response(round, a)->status, ResponseStatus::Pending);
  // Same instant as the piece before, which gives the gap of 0 ms used below.
  data(sa, openAiText("yy"));
  loop.advance(base::kFrameIntervalMs);
  ResponsePtr streaming = response(round, a);
  EXPECT_EQ(streaming->status, ResponseStatus::Streaming);
  EXPECT_EQ(streaming->content, std::string(40, 'x') + "yy");
  // 10.5 tokens at 3 per dot make 3 dots, which wait for the first measured speed.
  EXPECT_TRUE(streaming->speedDots.empty());
  EXPECT_EQ(streaming->totalTokens, 11);
  EXPECT_EQ(streaming->currentTps, 0) << "the first window is still open";

  // Brings the time since the send to 1000 ms whatever the frame interval is.
  loop.advance(1000 - 120 - base::kFrameIntervalMs);
  data(sa, openAiText("zz"));  // text and the end in the same frame: committed before "done"
  end(sa);
  ResponsePtr done = response(round, a);
  EXPECT_EQ(done->status, ResponseStatus::Done);
  EXPECT_EQ(done->content, std::string(40, 'x') + "yyzz");
  EXPECT_EQ(done->totalTime, 1000);
  // 11 tokens over the full 1000 ms; leaving out the 120 ms before the first token would give
  // 12.5.
  EXPECT_EQ(done->avgTps, 11);
  EXPECT_EQ(done->currentTps, 11);
  // 11 tokens fill three dots of 3, and the 2 left over are not enough for a fourth.
  ASSERT_EQ(done->speedDots.size(), 3u);
  EXPECT_EQ(done->speedDots[0].tps, 11) << "the first dots take the first measured speed";
  EXPECT_EQ(done->anyTtft, 120);
  EXPECT_EQ(done->usageSource, "estimate");
  // Percentiles are interpolated: halfway between 0 and 880 is 440, and 0.99 * 880 = 871.2 is
  // rounded to 871.
  EXPECT_EQ(done->itlP50, 440) << "gaps of 0 and 880 ms";
  EXPECT_EQ(done->itlP99, 871);
  EXPECT_EQ(engine->streamingRoundId(), round) << "B still streams";
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_NE(logs()[0].find("[Chat] Model: A (m-A) | SUCCESS ✅ (1000ms)"), std::string::npos)
      << logs()[0];
  EXPECT_NE(logs()[0].find("\nResponse: " + std::string(40, 'x') + "yyzz\n"), std::string::npos);

  // An answer that ends without text is done, not failed, and its speed is 0.
  end(lastStreamOf(b));
  EXPECT_EQ(response(round, b)->status, ResponseStatus::Done);
  EXPECT_EQ(response(round, b)->avgTps, 0);
  EXPECT_EQ(engine->streamingRoundId(), std::nullopt);
  // Two reports for the whole round: A's end alone changes nothing for the listener.
  EXPECT_EQ(streamingChanges, (std::vector<std::optional<std::string>>{round, std::nullopt}));
  EXPECT_EQ(loop.pendingCount(), 0u) << "no frame left behind";
}

TEST_F(ChatEngineTest, SettingsAndModelChangedDuringAStreamDoNotReachIt) {
  std::string round = engine->send("hi").value();
  app::AppSettingsPatch settings;
  // At one token per dot the 40 characters below, 10 tokens, would make 10 dots instead of 3.
  settings.tokensPerDot = 1;
  config.updateSettings(settings);
  // The log entry still names the model after this, so the answer works from what it took at the
  // start, not from the store.
  config.deleteConfig(a);
  data(lastStreamOf(a), openAiText(std::string(40, 'x')));
  end(lastStreamOf(a));
  EXPECT_EQ(response(round, a)->speedDots.size(), 3u) << "3 tokens per dot, as at the start";
  EXPECT_EQ(response(round, a)->status, ResponseStatus::Done);
  EXPECT_NE(logs().back().find("Model: A (m-A)"), std::string::npos);
}

// A key the keyring is still reading holds that model's request back (the others go at once);
// a read that fails settles the card with the reason and sends nothing without the key.
TEST_F(ChatEngineTest, AnAnswerWaitsForTheKeyringsKeyAndFailsOnItsCardWithoutIt) {
  config.keyKeptInKeyring(a, "sk-A-1234567890");
  for (bool readFails : {true, false}) {
    SCOPED_TRACE(readFails ? "the read fails" : "the read succeeds");
    auto read = std::make_shared<model::ApiKeyRead>();
    config.attachKeyReads({{a, read}});
    std::string round = engine->send("q").value();
    // Nothing has settled the read yet, so A has no request while B's is already out.
    EXPECT_TRUE(streamsOf(a).empty());
    ASSERT_EQ(streamsOf(b).size(), 1u);
    std::size_t streamsOfA = 0;
    if (readFails) {
      std::string text = std::string(model::kKeyringReadFailure) + "the keyring is locked";
      // Settling runs the waiting answer at once, so the checks below need no step of the loop.
      read->settle({"", text});
      EXPECT_EQ(response(round, a)->status, ResponseStatus::Error);
      EXPECT_EQ(response(round, a)->error, text);
    } else {
      read->settle({"sk-from-keyring", std::nullopt});
      streamsOfA = 1;
      // The key is the one the read gave, not the one addModel stored.
      EXPECT_EQ(host.calls[lastStreamOf(a)].args["headers"]["Authorization"],
                "Bearer sk-from-keyring");
      end(lastStreamOf(a));
    }
    EXPECT_EQ(streamsOf(a).size(), streamsOfA);
    end(lastStreamOf(b));
    EXPECT_EQ(engine->streamingRoundId(), std::nullopt);
    // Both passes count requests from zero, so the list is cleared; indexes taken before this no
    // longer hold.
    host.calls.clear();
  }
}

TEST_F(ChatEngineTest, FailuresKeepTheTextAndStoreTheHostsText) {
  struct Case {
    const char* name;
    std::function<void(ChatEngineTest&, std::size_t)> fail;
    const char* error;
    // Whether the engine has to tell the host to stop. An error inside the stream is found by the
    // engine while the host's command is still open, so cancel_stream goes out; in the other two
    // cases the host has reported the failure itself.
    bool cancelSent;
  };
  std::vector<Case> cases{
      {"ErrorChunk", [](ChatEngineTest& t, std::size_t s) { t.failChunk(s, "HTTP 401: bad key"); },
       "HTTP 401: bad key", false},
      {"CommandFailure",
       [](ChatEngineTest& t, std::size_t s) {
         t.host.answer(s, HostOutcome::failure("请求失败: connection refused"));
       },
       "请求失败: connection refused", false},
      {"ErrorEvent",
       [](ChatEngineTest& t, std::size_t s) {
         t.data(s, R"(data: {"error":{"message":"Overloaded"}})"
                   "\n\n");
       },
       "流传输错误: Overloaded", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string round = engine->send("q").value();
    std::size_t sa = lastStreamOf(a);
    // No frame runs before the failure, so the text is still uncommitted and the failure has to
    // store it.
    data(sa, openAiText("partial"));
    // Counted as a difference because the keys of earlier cases stay in the list.
    std::size_t cancelsBefore = cancelledKeys().size();
    c.fail(*this, sa);
    ResponsePtr failed = response(round, a);
    EXPECT_EQ(failed->status, ResponseStatus::Error);
    EXPECT_EQ(failed->error, c.error);
    EXPECT_EQ(failed->content, "partial");
    EXPECT_EQ(cancelledKeys().size() - cancelsBefore, c.cancelSent ? 1u : 0u);
    // Checked before B ends, as B's entry would then be the last one.
    EXPECT_NE(logs().back().find(std::string("\nError: ") + c.error + "\n"), std::string::npos);
    EXPECT_NE(logs().back().find("FAILED ❌"), std::string::npos);
    // B has to end too, or the next case's send would be refused.
    end(lastStreamOf(b));
    EXPECT_EQ(engine->streamingRoundId(), std::nullopt);
  }
}

// Each of the three replies brings a tool call. After the first two the results go back in a new
// request; the third call is still run, but the limit of 2 then ends the answer with an error.
TEST_F(ChatEngineTest, ToolRoundsStopAtTheLimit) {
  activateAgent(R"({"configs":{"system_prompt":""},"constraint":{"max_iteration":2},
                    "tools":[{"name":"lookup"}]})");
  std::string round = engine->send("find it").value();
  // The model keeps calling tools: the first call names a tool the agent lacks.
  for (int i = 0; i < 3; ++i) {
    // Grows by one per pass: the tool runs and the next request goes out inside end().
    ASSERT_EQ(streamsOf(a).size(), std::size_t(i + 1));
    std::size_t s = lastStreamOf(a);
    if (i == 1) data(s, openAiText("thinking"));
    data(s, openAiToolCall("call_" + std::to_string(i), i == 0 ? "missing" : "lookup",
                           R"({"q":)" + std::to_string(i) + "}"));
    end(s);
  }
  EXPECT_EQ(streamsOf(a).size(), 3u) << "limit 2: three requests";
  ResponsePtr failed = response(round, a);
  EXPECT_EQ(failed->status, ResponseStatus::Error);
  EXPECT_EQ(failed->error, "Tool iteration limit reached");
  // Each tool note has a blank line before and after it, so two notes in a row are four line
  // breaks apart.
  EXPECT_EQ(failed->content,
            "\n\n[tool:missing] {\"ok\":false,\"error\":\"Unknown tool: missing\"}\n\n"
            "thinking\n\n[tool:lookup] {\"ok\":true,\"tool\":\"lookup\"}\n\n"
            "\n\n[tool:lookup] {\"ok\":true,\"tool\":\"lookup\"}\n\n");
  EXPECT_EQ(executed, (std::vector<std::string>{R"(lookup {"q":1})", R"(lookup {"q":2})"}));

  // The third request carries both earlier tool rounds.
  Json messages = bodyOf(lastStreamOf(a))["messages"];
  // The question, then an assistant and a tool message for each of the two rounds: 1 + 2 * 2 = 5.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1], Json::parse(R"({"role":"assistant","content":null,"tool_calls":[
      {"id":"call_0","type":"function","function":{"name":"missing","arguments":"{\"q\":0}"}}]})"));
  EXPECT_EQ(messages[2], Json::parse(R"({"role":"tool",
      "content":"{\"ok\":false,\"error\":\"Unknown tool: missing\"}","tool_call_id":"call_0"})"));
  EXPECT_EQ(messages[3]["content"], "thinking");
  EXPECT_EQ(messages[4]["tool_call_id"], "call_1");
  // The log shows the last request and the whole text.
  EXPECT_NE(logs().back().find("\nError: Tool iteration limit reached\n"), std::string::npos);
  EXPECT_NE(logs().back().find("\"tool_call_id\": \"call_1\""), std::string::npos);
}

TEST_F(ChatEngineTest, ToolAnswerThenFinalTextFinishesTheAnswer) {
  // A limit of 1 allows one round of tools and the request that follows it, so the text of the
  // second reply finishes the answer.
  activateAgent(
      R"({"constraint":{"max_iteration":1},"tools":[{"name":"lookup"},{"name":"broken"}]})");
  std::string round = engine->send("q").value();
  data(lastStreamOf(a), openAiToolCall("c1", "lookup", "{}"));
  end(lastStreamOf(a));
  data(lastStreamOf(a), openAiText("answer"));
  end(lastStreamOf(a));
  EXPECT_EQ(response(round, a)->status, ResponseStatus::Done);
  EXPECT_EQ(response(round, a)->content,
            "\n\n[tool:lookup] {\"ok\":true,\"tool\":\"lookup\"}\n\nanswer");

  // A tool whose host command fails fails the answer with the host's text.
  end(lastStreamOf(b));
  // Accepted because B has ended; a round still streaming would block it.
  std::string second = engine->send("again").value();
  data(lastStreamOf(a), openAiToolCall("c2", "broken", "{}"));
  end(lastStreamOf(a));
  EXPECT_EQ(response(second, a)->status, ResponseStatus::Error);
  EXPECT_EQ(response(second, a)->error, "请求失败: refused");
}

TEST_F(ChatEngineTest, StopSettlesTheRoundAndFreesTheInput) {
  std::string round = engine->send("long").value();
  // No frame runs between this text and the stop, so stop() itself has to commit it.
  data(lastStreamOf(a), openAiText("so far"));
  engine->stop();
  EXPECT_EQ(engine->streamingRoundId(), std::nullopt);
  EXPECT_EQ(streamingChanges, (std::vector<std::optional<std::string>>{round, std::nullopt}));
  // One cancel per request, in the order of the round's answers.
  EXPECT_EQ(cancelledKeys(), (std::vector<std::string>{round + "-" + a, round + "-" + b}));
  for (const std::string& id : {a, b}) {
    ResponsePtr stopped = response(round, id);
    EXPECT_EQ(stopped->status, ResponseStatus::Error);
    EXPECT_EQ(stopped->error, kStoppedText);
  }
  EXPECT_EQ(response(round, a)->content, "so far");
  ASSERT_EQ(logs().size(), 2u);
  for (const std::string& log : logs())
    EXPECT_NE(log.find("\nError: User Aborted\n"), std::string::npos) << log;

  // Whatever the host still sends is not heard.
  data(streamsOf(a).back(), openAiText(" more"));
  // Gives a frame left behind by the stop the chance to run and write the late text.
  loop.advance(100);
  EXPECT_EQ(response(round, a)->content, "so far");
  EXPECT_EQ(engine->runningCount(), 0u);
  EXPECT_TRUE(engine->send("next")) << "the input can send again";
}

TEST_F(ChatEngineTest, StopDoesNotReachARetry) {
  std::string round = engine->send("q").value();
  // A is finished while B keeps the round streaming, so A can be retried beside it.
  end(lastStreamOf(a));
  ASSERT_TRUE(engine->retry(round, a));
  EXPECT_EQ(engine->streamingRoundId(), round) << "a retry does not touch the streaming round";
  engine->stop();
  // The retry of A belongs to the same round, yet stop() ends what the send started and nothing
  // more.
  EXPECT_EQ(cancelledKeys(), std::vector<std::string>{round + "-" + b});
  EXPECT_EQ(response(round, a)->status, ResponseStatus::Pending);
  data(lastStreamOf(a), openAiText("again"));
  end(lastStreamOf(a));
  EXPECT_EQ(response(round, a)->status, ResponseStatus::Done);
  EXPECT_EQ(response(round, a)->content, "again");
}

TEST_F(ChatEngineTest, StopWhileAToolRunsEndsAtOnce) {
  activateAgent(R"({"tools":[{"name":"slow"}]})");
  std::string round = engine->send("q").value();
  data(lastStreamOf(a), openAiToolCall("c1", "slow", "{}"));
  end(lastStreamOf(a));
  ASSERT_TRUE(slowDone);
  engine->stop();
  EXPECT_EQ(response(round, a)->error, kStoppedText);
  EXPECT_EQ(engine->runningCount(), 0u);
  // The callback outlives the stopped answer and must find nothing to continue.
  slowDone({true, "late"});
  EXPECT_EQ(streamsOf(a).size(), 1u) << "no request after the stop";
  EXPECT_EQ(response(round, a)->content, "");
}

TEST_F(ChatEngineTest, RetryUsesTheRoundsBeforeAndTheCurrentSettings) {
  app::AppSettingsPatch settings;
  // Room for five rounds, though the request below has just round one: a retry sees what came
  // before its round, neither the later round nor the old answer.
  settings.contextRounds = 5;
  config.updateSettings(settings);
  std::string r1 = answeredRound("one");
  std::string r2 = answeredRound("two");
  answeredRound("three");
  config.toggleEnabled(a);  // disabled since: a retry still runs it
  model::ModelConfigPatch prompt;
  prompt.systemPrompt = "now";
  config.updateConfig(a, prompt);

  ASSERT_TRUE(engine->retry(r2, a));
  EXPECT_EQ(response(r2, a)->status, ResponseStatus::Pending);
  EXPECT_EQ(response(r2, a)->content, "") << "reset";
  EXPECT_EQ(response(r2, b)->content, b + ":two") << "the other answer is untouched";
  EXPECT_EQ(bodyOf(lastStreamOf(a))["messages"], Json::parse(R"([{"role":"system","content":"now"},
      {"role":"user","content":"one"},{"role":"assistant","content":")" +
                                                             a + R"(:one"},
      {"role":"user","content":"two"}])"));
  EXPECT_EQ(engine->streamingRoundId(), std::nullopt);
  EXPECT_FALSE(engine->retry(r2, a)) << "still running";
  bool completed = false;
  data(lastStreamOf(a), openAiText("redo"));
  end(lastStreamOf(a));
  EXPECT_EQ(response(r2, a)->content, "redo");

  // The callback of a retry reports the end of that single answer.
  EXPECT_TRUE(engine->retry(r1, b, [&] { completed = true; }));
  end(lastStreamOf(b));
  EXPECT_TRUE(completed);
  EXPECT_EQ(response(r1, b)->status, ResponseStatus::Done);
}

TEST_F(ChatEngineTest, WhatDoesNothing) {
  std::string round = answeredRound("one");
  EXPECT_FALSE(engine->retry("no-round", a));
  EXPECT_FALSE(engine->retry(round, "no-model"));
  std::string c = addModel("C", "openai");
  EXPECT_FALSE(engine->retry(round, c)) << "the round has no answer of that model";
  config.deleteConfig(a);
  EXPECT_FALSE(engine->retry(round, a)) << "deleted configuration";

  // Creating a session makes it current, so the round above is out of reach of retry.
  std::string other = sessions.createSession();
  EXPECT_FALSE(engine->retry(round, b)) << "the round is not in the current session";
  std::size_t streams = host.count("stream_llm");
  ASSERT_TRUE(engine->send("in other"));  // models B and C
  EXPECT_FALSE(engine->send("while streaming"));
  engine->stop();
  // With an unknown current session there is nowhere to put a round, so send refuses.
  sessions.setCurrentSession("gone");
  EXPECT_FALSE(engine->send("no session"));
  sessions.setCurrentSession(other);
  config.toggleEnabled(b);
  config.toggleEnabled(c);
  EXPECT_FALSE(engine->send("no model enabled"));
  // The two requests are those of "in other" to B and C.
  EXPECT_EQ(host.count("stream_llm"), streams + 2);
  // Refused sends leave no empty round behind.
  EXPECT_EQ(sessions.findSession(other)->rounds.size(), 1u);
}

TEST_F(ChatEngineTest, DestroyingTheEngineSettlesRunningAnswers) {
  std::string round = engine->send("q").value();
  // The destructor settles and logs both answers, so host and sessions must outlive the engine;
  // the fixture declares them before it.
  engine.reset();
  EXPECT_EQ(response(round, a)->error, kStoppedText);
  EXPECT_EQ(response(round, b)->error, kStoppedText);
  EXPECT_EQ(logs().size(), 2u);
}

}  // namespace
}  // namespace kivotra::chat
