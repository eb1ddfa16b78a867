// The text client through the real host (command registry, curl transport, log file) against
// the mock LLM server, on the GLib main loop: what the server was sent, what the caller got,
// and what "app.log" holds afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/base/console.h"
#include "core/model/stream_model.h"
#include "host/core_host_port.h"
#include "host/host_context.h"
#include "host/main_dispatch.h"
#include "host/paths.h"
#include "tests/support/main_loop.h"
#include "tests/support/mock_llm_server.h"

namespace kivotra::model {
namespace {

using testsupport::MockLlmServer;
using testsupport::runMainLoopUntil;

// Forwards to the host and counts the commands core sent.
class CountingPort final : public HostPort {
 public:
  // Keeps only a reference, so the wrapped port has to outlive this one; the fixture ensures that
  // by declaring hostPort_ before port_.
  explicit CountingPort(HostPort& inner) : inner_(inner) {}
  void invoke(std::string_view command, const Json& args, HostReply reply) override {
    // Recorded before forwarding, so a command counts even when the host answers it with a
    // failure. The name is copied because a string_view owns nothing and may not outlast the call.
    commands.emplace_back(command);
    inner_.invoke(command, args, std::move(reply));
  }
  HostListenerId listen(std::string event, HostEventHandler handler) override {
    return inner_.listen(std::move(event), std::move(handler));
  }
  void unlisten(HostListenerId id) override { inner_.unlisten(id); }
  // Compares whole names and gives 0 for a command that was never sent, which is how the tests
  // show that cancel_stream stayed unused.
  std::size_t count(std::string_view command) const {
    return std::count(commands.begin(), commands.end(), command);
  }
  std::vector<std::string> commands;

 private:
  HostPort& inner_;
};

// What the caller of one call saw.
struct Outcome {
  std::vector<std::string> chunks;
  // The optionals tell a callback that never ran from one that ran with an empty text.
  std::optional<std::string> done;
  std::optional<std::string> error;
  std::optional<CallEnd> end;
};

// Gives each test its own data folder, host and bridge, so log files and recorded commands never
// mix between tests.
class TextClientThroughHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kivotra-model-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dataDir_ = pattern;
    // The host context is built with the fixture, before the folder exists, so its paths are set
    // here, ahead of the first call that logs.
    host_.paths = host::DataPaths(dataDir_);
    previousConsole_ =
        base::setConsoleSink([this](base::ConsoleLevel level, std::string_view message) {
          // Only errors are kept; messages of other levels are swallowed for the length of the
          // test.
          if (level == base::ConsoleLevel::Error) consoleErrors_.emplace_back(message);
        });
  }

  void TearDown() override {
    // Answers the host posted after the call ended run now, while everything they name lives.
    host::drainMainQueue();
    // A task run by the first pass may post another one; the second pass gives that one its turn.
    host::drainMainQueue();
    // Put back after the draining, so errors from late answers still land in consoleErrors_. The
    // sink captures this fixture and must not stay installed once it is gone.
    base::setConsoleSink(std::move(previousConsole_));
    std::filesystem::remove_all(dataDir_);
  }

  ModelConfig model(const MockLlmServer& server, const std::string& provider) {
    ModelConfig c;
    c.id = "model-1";
    c.name = "Mock";
    c.provider = provider;
    // The Anthropic base URL carries no version part while the other one ends in "/v1"; the tests
    // expect requests at /v1/messages and /v1/chat/completions.
    c.baseUrl = server.url(provider == "anthropic" ? "" : "/v1");
    c.apiKey = "sk-test-1234567890";
    c.model = "mock-large";
    return c;
  }

  // Starts one call; `cancelAfterChunks` cancels it from inside onChunk after that many pieces.
  std::shared_ptr<Outcome> start(const ModelConfig& config, int cancelAfterChunks = -1) {
    // Shared with the callbacks, so the record stays alive for as long as either the test or the
    // running call needs it.
    auto outcome = std::make_shared<Outcome>();
    TextStreamCallbacks callbacks;
    callbacks.onChunk = [this, outcome, cancelAfterChunks](const std::string& piece) {
      outcome->chunks.push_back(piece);
      // The piece is stored first, so the one that triggers the cancellation is still in chunks.
      // The default of -1 equals no size, so such a call is never cancelled here. cancel_ belongs
      // to the fixture, so a later call in the same test would get the signal already cancelled.
      if (int(outcome->chunks.size()) == cancelAfterChunks) cancel_.cancel();
    };
    callbacks.onDone = [outcome](const std::string& text) { outcome->done = text; };
    callbacks.onError = [outcome](const std::string& text) { outcome->error = text; };
    callbacks.onComplete = [outcome](CallEnd end) { outcome->end = end; };
    streamModel(bridge_, config, {ChatMessage::system("Be brief."), ChatMessage::user("Hi")},
                callbacks, cancel_.signal());
    return outcome;
  }

  void waitForEnd(const std::shared_ptr<Outcome>& outcome) {
    // Callbacks arrive on the main loop, so it has to turn while waiting. Tests read done and
    // error straight after this, relying on them being reported by the time end is seen.
    ASSERT_TRUE(runMainLoopUntil([&] { return outcome->end.has_value(); }))
        << "the call never ended";
  }

  std::string logFile() const {
    // A file that does not exist yet reads as an empty string, so this can be polled before the
    // first write. Binary mode keeps the bytes as they were written.
    std::ifstream file(dataDir_ / "logs" / "app.log", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Waits until the log file holds `entries` entries (each ends with the hyphen row and the
  // host's line feed).
  void waitForLogEntries(std::size_t entries) {
    const std::string rule = std::string(80, '-') + "\n\n";
    auto count = [&] {
      std::string text = logFile();
      std::size_t n = 0;
      // Stepping on by one character cannot count a row twice, because a match must end in the two
      // line feeds that follow the row.
      for (std::size_t at = text.find(rule); at != std::string::npos; at = text.find(rule, at + 1))
        ++n;
      return n;
    };
    // The wait accepts more entries than asked for, and the check after it then fails on a surplus
    // one instead of running into the time limit.
    ASSERT_TRUE(runMainLoopUntil([&] { return count() >= entries; })) << logFile();
    EXPECT_EQ(count(), entries);
  }

  std::filesystem::path dataDir_;
  base::ConsoleSink previousConsole_;
  std::vector<std::string> consoleErrors_;
  // From here each member is built on the one above it: registry, host port, counting port,
  // bridge. Destruction runs in reverse, so no member outlives what it refers to; keep this order.
  host::HostContext host_;
  host::CoreHostPort hostPort_{host_.registry};
  CountingPort port_{hostPort_};
  HostBridge bridge_{port_};
  CancelSource cancel_;
};

Json scenario(const char* text) {
  return Json::parse(text);
}

TEST_F(TextClientThroughHost, OpenAiSuccessSendsTheRequestAndLogsIt) {
  // CR LF line ends, keep-alive comments, a usage chunk, and the bytes cut every 7 bytes so that
  // lines and characters break anywhere on the way.
  MockLlmServer server(
      scenario(R"([{"match": {"path": "/v1/chat/completions"}, "lineEnding": "crlf",
      "splitEvery": 7, "reply": {"texts": ["你好", ", ", "world"]},
      "pieces": [{"comment": "keep-alive"}]}])"));
  auto outcome = start(model(server, "openai"));
  waitForEnd(outcome);
  // "你好" takes 6 bytes in UTF-8, so a cut every 7 bytes can fall inside a character or a line, yet
  // the pieces must come out as the server's texts, whole and unmerged.
  EXPECT_EQ(outcome->chunks, (std::vector<std::string>{"你好", ", ", "world"}));
  EXPECT_EQ(outcome->done, "你好, world");
  EXPECT_EQ(outcome->error, std::nullopt);
  EXPECT_EQ(outcome->end, CallEnd::Done);

  ASSERT_EQ(server.requests().size(), 1u);
  const testsupport::RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path(), "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test-1234567890");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // Compared as text, not as parsed JSON, so the order of the keys is fixed as well.
  EXPECT_EQ(
      request.body,
      R"({"model":"mock-large","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}],"stream":true,"temperature":0.7,"max_tokens":2048})");

  waitForLogEntries(1);
  std::string log = logFile();
  // regex_match has to cover the whole file, so this also rules out anything before or after the
  // entry. Only the time, the port and the duration may vary; the key shows its first and last
  // four characters.
  std::regex entry(
      R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] \[Coach-Student\] Model: Mock \(mock-large\) \| SUCCESS ✅ \(\d+ms\)
URL: http://127\.0\.0\.1:\d+/v1/chat/completions
Headers: \{
  "Content-Type": "application/json",
  "Authorization": "Bearer sk-t\.\.\.7890"
\}
Body: \{
  "model": "mock-large",
  "messages": \[
    \{
      "role": "system",
      "content": "Be brief\."
    \},
    \{
      "role": "user",
      "content": "Hi"
    \}
  \],
  "stream": true,
  "temperature": 0\.7,
  "max_tokens": 2048
\}
Response: 你好, world
-{80}

$)");
  EXPECT_TRUE(std::regex_match(log, entry)) << log;
  EXPECT_EQ(log.find("sk-test-1234567890"), std::string::npos) << "the key never reaches the file";
  EXPECT_EQ(port_.count("cancel_stream"), 0u);
}

TEST_F(TextClientThroughHost, AnthropicSuccess) {
  MockLlmServer server(
      scenario(R"([{"match": {"path": "/v1/messages"}, "reply": {"texts": ["Hi", " there"]}}])"));
  auto outcome = start(model(server, "anthropic"));
  waitForEnd(outcome);
  EXPECT_EQ(outcome->done, "Hi there");
  ASSERT_EQ(server.requests().size(), 1u);
  const testsupport::RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.header("x-api-key"), "sk-test-1234567890");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("anthropic-dangerous-direct-browser-access"), "true");
  // nullopt means the header is absent: this provider gets the key in x-api-key alone.
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  // The system message moves out of the messages list into a field of its own, and no temperature
  // is sent.
  EXPECT_EQ(
      request.body,
      R"({"model":"mock-large","max_tokens":2048,"system":"Be brief.","messages":[{"role":"user","content":"Hi"}],"stream":true})");
  waitForLogEntries(1);
  EXPECT_NE(logFile().find("\"x-api-key\": \"sk-t...7890\""), std::string::npos) << logFile();
}

TEST_F(TextClientThroughHost, Http401WithErrorBody) {
  MockLlmServer server(scenario(R"([{"status": 401,
      "body": {"error": {"message": "Incorrect API key provided", "type": "invalid_request_error"}}}])"));
  auto outcome = start(model(server, "openai"));
  waitForEnd(outcome);
  // The status and the response body make up the error text; the body arrives as compact JSON,
  // without the spaces of the scenario above.
  const std::string text =
      R"(HTTP 401: {"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})";
  EXPECT_EQ(outcome->error, text);
  EXPECT_EQ(outcome->done, std::nullopt);
  EXPECT_EQ(outcome->end, CallEnd::Failed);
  waitForLogEntries(1);
  EXPECT_NE(logFile().find("| FAILED ❌ ("), std::string::npos);
  EXPECT_NE(logFile().find("\nError: " + text + "\n"), std::string::npos) << logFile();
}

TEST_F(TextClientThroughHost, CutConnectionFailsAndLogsThePartialText) {
  MockLlmServer server(
      scenario(R"([{"pieces": [{"text": "Hel"}, {"text": "lo"}, {"text": " never"}],
      "cutAfter": 2}])"));
  auto outcome = start(model(server, "openai"));
  waitForEnd(outcome);
  EXPECT_EQ(outcome->chunks, (std::vector<std::string>{"Hel", "lo"}));
  ASSERT_TRUE(outcome->error);
  // rfind with position 0 tests for a prefix. What follows it comes from the transport and is left
  // open.
  EXPECT_EQ(outcome->error->rfind("流传输错误: ", 0), 0u) << *outcome->error;
  EXPECT_EQ(outcome->end, CallEnd::Failed);
  waitForLogEntries(1);
  EXPECT_NE(logFile().find("\nError: " + *outcome->error + "\n"), std::string::npos) << logFile();
}

TEST_F(TextClientThroughHost, ErrorEventFailsTheCall) {
  MockLlmServer server(scenario(R"([{"match": {"path": "/v1/messages"},
      "pieces": [{"text": "Half"}, {"error": "Overloaded"}, {"text": " more"}]}])"));
  auto outcome = start(model(server, "anthropic"));
  waitForEnd(outcome);
  EXPECT_EQ(outcome->chunks, std::vector<std::string>{"Half"});
  // The error arrives inside a stream that began normally, so the text gets the stream prefix and
  // no HTTP status. " more", sent after it, must not reach the caller.
  EXPECT_EQ(outcome->error, "流传输错误: Overloaded");
  EXPECT_EQ(outcome->done, std::nullopt);
  waitForLogEntries(1);
  EXPECT_NE(logFile().find("\nError: 流传输错误: Overloaded\n"), std::string::npos) << logFile();
}

TEST_F(TextClientThroughHost, CancellationLeavesTheHostStreamRunning) {
  MockLlmServer server(scenario(
      R"([{"pieces": [{"text": "Hel"}, {"text": "lo", "gate": "rest"}, {"done": true}]}])"));
  // Watches the host's own chunks, to see the stream run on after the call was cancelled.
  bool hostStreamEnded = false;
  std::string hostData;
  // The handler refers to locals of this test, so it is removed again before they go out of scope.
  host::ListenerId watcher = host_.registry.listen("stream-chunk", [&](const Json& chunk) {
    hostData += chunk.value("data", "");
    if (chunk.value("done", false)) hostStreamEnded = true;
  });
  auto outcome = start(model(server, "openai"), 1);
  waitForEnd(outcome);
  EXPECT_EQ(outcome->end, CallEnd::Cancelled);
  EXPECT_EQ(outcome->chunks, std::vector<std::string>{"Hel"});
  EXPECT_EQ(outcome->done, std::nullopt);
  EXPECT_EQ(outcome->error, std::nullopt);
  // Cancelling only detaches the caller; the host is not told to stop.
  EXPECT_EQ(port_.count("cancel_stream"), 0u);

  // "lo" is held back until now, so it certainly arrives after the cancellation.
  server.openGate("rest");
  ASSERT_TRUE(runMainLoopUntil([&] { return hostStreamEnded; }));
  // hostData holds raw event lines, not extracted text, so the word is searched with its JSON
  // quotes.
  EXPECT_NE(hostData.find("\"lo\""), std::string::npos) << "the host relayed the rest, unheard";
  EXPECT_EQ(outcome->chunks, std::vector<std::string>{"Hel"});
  host_.registry.unlisten(watcher);

  waitForLogEntries(1);
  // The log counts a cancelled call as failed, although onError was not called.
  EXPECT_NE(logFile().find("| FAILED ❌ ("), std::string::npos);
  EXPECT_NE(logFile().find("\nError: User Aborted\n"), std::string::npos) << logFile();
}

TEST_F(TextClientThroughHost, EntriesFollowEachOtherSeparatedByABlankLine) {
  MockLlmServer server(scenario(R"([{"times": 1, "reply": {"texts": ["one"]}},
      {"times": 1, "status": 500, "body": "upstream down"}, {"reply": {"texts": ["three"]}}])"));
  // The empty string stands for the call that gets the 500, where there is no answer to compare.
  for (const char* expected : {"one", "", "three"}) {
    auto outcome = start(model(server, "openai"));
    waitForEnd(outcome);
    if (*expected) {
      EXPECT_EQ(outcome->done, expected);
    }
  }
  waitForLogEntries(3);
  std::string log = logFile();
  std::size_t first = log.find("\nResponse: one\n");
  std::size_t second = log.find("\nError: HTTP 500: upstream down\n");
  std::size_t third = log.find("\nResponse: three\n");
  EXPECT_TRUE(first < second && second < third) << log;
  // The left search finds the last hyphen of a row, the right one its first; in a row of 80 they
  // are 79 apart. With neither found, the right side wraps round to 78 and the check still fails.
  EXPECT_EQ(log.find("-\n\n["), log.find(std::string(80, '-') + "\n\n[") + 79)
      << "hyphen row, blank line, next entry";
  EXPECT_TRUE(consoleErrors_.empty());
}

TEST_F(TextClientThroughHost, FailedLogWriteIsAConsoleErrorOnly) {
  // A file where the log folder should be makes every write fail.
  std::ofstream(dataDir_ / "logs") << "not a folder";
  MockLlmServer server(scenario(R"([{"reply": {"texts": ["ok"]}}])"));
  auto outcome = start(model(server, "openai"));
  waitForEnd(outcome);
  EXPECT_EQ(outcome->done, "ok");
  // The write is attempted after the answer has been delivered, so its failure needs a wait of its
  // own.
  ASSERT_TRUE(runMainLoopUntil([&] { return !consoleErrors_.empty(); }));
  EXPECT_EQ(consoleErrors_[0].rfind("写入日志文件失败: ", 0), 0u) << consoleErrors_[0];
}

}  // namespace
}  // namespace kivotra::model
