// The text client against a fake host: each case is a script of host events, answers and
// cancellations; the caller's callbacks and the one log entry are checked after it.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/base/console.h"
#include "core/model/api_key_read.h"
#include "core/model/stream_decoder.h"
#include "core/model/stream_model.h"
#include "tests/core/fake_host_port.h"

namespace kivotra::model {
namespace {

using testing::FakeHostPort;

// The common model of these tests. Its key has 13 characters, enough for the mask to show four at
// each end, "sk-1...7890", and still hide some.
ModelConfig openAiModel() {
  ModelConfig c;
  c.id = "m1";
  c.name = "Model One";
  c.provider = "openai";
  c.baseUrl = "http://127.0.0.1:9/v1";
  c.apiKey = "sk-1234567890";
  c.model = "gpt-x";
  // Merged into the request body; the overrides test below replaces this 3 with 1.
  c.extraBody = R"({"top_k":3})";
  return c;
}

// Changes only the provider, which selects how the stream is decoded; id, name and key stay the
// same, so the shared checks on the log entry fit both models.
ModelConfig anthropicModel() {
  ModelConfig c = openAiModel();
  c.provider = "anthropic";
  return c;
}

// Builds one complete event: for "Hel" the data line holds a delta with content "Hel", and the
// blank line closes it. The text is inserted without escaping, so it must not contain quotes or
// backslashes.
std::string openAiLine(const std::string& text) {
  return R"(data: {"choices":[{"delta":{"content":")" + text + "\"}}]}\n\n";
}
// The same for the other wire format, where an event line naming the type precedes the data line.
// Here too the text goes in unescaped.
std::string anthropicLine(const std::string& text) {
  return "event: content_block_delta\n"
         R"(data: {"type":"content_block_delta","delta":{"text":")" +
         text + "\"}}\n\n";
}

struct Step {
  // Data, End and Error are stream-chunk events, the two Answer kinds reply to the stream_llm
  // command itself, and Cancel comes from the caller. Events and answer travel separately, so a
  // script can put them in either order.
  enum Kind { Data, End, Error, AnswerNull, AnswerFailure, Cancel };
  // Not explicit, so that the table can write a step as a braced list such as {Step::End}. The
  // text matters for Data, Error and AnswerFailure; the other kinds ignore it.
  Step(Kind kind, std::string text = {}) : kind(kind), text(std::move(text)) {}
  Kind kind;
  std::string text;
};

// Filled by position in the table below, so a new field or a changed order has to be carried
// through every case.
struct CallCase {
  const char* name;
  ModelConfig model;
  std::vector<Step> steps;
  std::vector<std::string> chunks;
  std::optional<std::string> done;   // onDone's text
  std::optional<std::string> error;  // onError's text
  std::optional<CallEnd> end;        // onComplete's value; none: still running
  std::string logResult;             // the entry's result line; empty: no entry
};
// Names the case in test output instead of its bytes.
void PrintTo(const CallCase& c, std::ostream* os) {
  *os << c.name;
}

// Each CallCase becomes one test of its own, running the single script body below.
class TextClient : public ::testing::TestWithParam<CallCase> {};

TEST_P(TextClient, Script) {
  const CallCase& c = GetParam();
  // Keeps console output of the client out of the test output. The sink is global, so the previous
  // one is put back before the checks.
  base::ConsoleSink previous = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
  FakeHostPort port;
  HostBridge bridge(port);
  CancelSource source;
  std::vector<std::string> chunks;
  std::optional<std::string> done, error;
  // A list and not an optional, so that a second completion would show.
  std::vector<CallEnd> ends;
  TextStreamCallbacks callbacks;
  callbacks.onChunk = [&](const std::string& piece) { chunks.push_back(piece); };
  callbacks.onDone = [&](const std::string& text) {
    // Fails when a result is reported twice, and also when both a success and an error are
    // reported for one call.
    EXPECT_FALSE(done || error);
    done = text;
  };
  callbacks.onError = [&](const std::string& text) {
    EXPECT_FALSE(done || error);
    error = text;
  };
  callbacks.onComplete = [&](CallEnd end) { ends.push_back(end); };
  streamModel(bridge, c.model, {ChatMessage::user("Hi")}, callbacks, source.signal());

  // The command must have gone out before streamModel returned, as no loop runs here. The check
  // also guards the dereference on the next line.
  ASSERT_TRUE(port.find("stream_llm"));
  const Json& args = port.calls[*port.find("stream_llm")].args;
  // Copied out, because args refers into port.calls, which grows once the log entry is written.
  std::string roundId = args.at("roundId").get<std::string>();
  // The id is a prefix, a time in milliseconds with 13 digits, and four characters from 0-9 and
  // a-z.
  EXPECT_TRUE(std::regex_match(roundId, std::regex("coach-raw-[0-9]{13}-[0-9a-z]{4}"))) << roundId;
  EXPECT_EQ(args.at("llmId"), "m1");
  // Addresses the event to this call by round id and model id, the pair sent with the command.
  auto chunk = [&](const std::string& data, bool isDone, const Json& err) {
    port.emit("stream-chunk", FakeHostPort::chunk(roundId, "m1", data, isDone, err));
  };
  for (const Step& step : c.steps) {
    switch (step.kind) {
      case Step::Data:
        chunk(step.text, false, nullptr);
        break;
      case Step::End:
        chunk("", true, nullptr);
        break;
      case Step::Error:
        // An error event carries no data and is not marked done; the error field alone has to end
        // the call.
        chunk("", false, step.text);
        break;
      case Step::AnswerNull:
        port.answer(*port.find("stream_llm"), HostOutcome::success());
        break;
      case Step::AnswerFailure:
        port.answer(*port.find("stream_llm"), HostOutcome::failure(step.text));
        break;
      case Step::Cancel:
        source.cancel();
        break;
    }
  }
  // Both counts are taken before the clean-up below, because cancelling a running call writes a
  // log entry and removes its listener, which would spoil the expectations of the still_running
  // case.
  std::size_t logWrites = port.count("write_log_file");
  std::size_t listeners = port.listenerCount("stream-chunk");
  // A call still running is stopped, so that it lets go of what it holds.
  bool wasRunning = ends.empty();
  if (wasRunning) source.cancel();
  base::setConsoleSink(std::move(previous));
  // The completion caused by this clean-up is not part of the script, so it is dropped and the
  // case still compares as having no end.
  if (wasRunning) ends.clear();

  EXPECT_EQ(chunks, c.chunks);
  EXPECT_EQ(done, c.done);
  EXPECT_EQ(error, c.error);
  ASSERT_LE(ends.size(), 1u) << "a call completes once";
  // Turns the list into the form used by the table: empty becomes nullopt, one entry becomes its
  // value.
  EXPECT_EQ(ends.empty() ? std::nullopt : std::optional<CallEnd>(ends[0]), c.end);
  EXPECT_EQ(port.count("cancel_stream"), 0u) << "the text client never stops the host stream";
  EXPECT_EQ(logWrites, c.logResult.empty() ? 0u : 1u);
  if (!c.logResult.empty()) {
    std::string line =
        port.calls[*port.find("write_log_file")].args.at("logLine").get<std::string>();
    EXPECT_NE(line.find("] [Coach-Student] Model: Model One (gpt-x) | "), std::string::npos)
        << line;
    // The line feeds on both sides make this match the whole result line. For an empty answer it
    // still requires a line "Response: " with nothing after it.
    EXPECT_NE(line.find("\n" + c.logResult + "\n"), std::string::npos) << line;
    // The closing quote lets one check serve both header forms, the bearer value and the plain
    // key, since each ends with the masked key.
    EXPECT_NE(line.find("sk-1...7890\""), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-1234567890"), std::string::npos) << "the key is masked";
  }
  // Skipped for a call still running, which rightly keeps its listener.
  if (c.end) {
    EXPECT_EQ(listeners, 0u) << "an ended call no longer listens";
  }
}

// One complete event: two lines, closed by a blank line. Of its fields only the message shows up
// in the expected error text; the inner type does not.
const std::string kAnthropicError =
    "event: error\n"
    R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"
    "\n\n";

// A call succeeds only after both the End event and the answer, in either order:
// line_split_across_chunks answers first, and still_running, without an answer, never ends. Its
// split at 10 leaves `data: {"ch` in the first chunk, so the decoder must keep an unfinished line.
// At the end of the stream a last line without a line feed is read if its JSON is whole, and fails
// the call if it breaks off. The lambda turns names into test names, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextClient,
    ::testing::Values(
        CallCase{"success",
                 openAiModel(),
                 {{Step::Data, openAiLine("Hel")},
                  {Step::Data, openAiLine("lo")},
                  {Step::Data, "data: [DONE]\n\n"},
                  {Step::End},
                  {Step::AnswerNull}},
                 {"Hel", "lo"},
                 "Hello",
                 std::nullopt,
                 CallEnd::Done,
                 "Response: Hello"},
        CallCase{"line_split_across_chunks",
                 openAiModel(),
                 {{Step::Data, openAiLine("ab").substr(0, 10)},
                  {Step::Data, openAiLine("ab").substr(10)},
                  {Step::AnswerNull},
                  {Step::End}},
                 {"ab"},
                 "ab",
                 std::nullopt,
                 CallEnd::Done,
                 "Response: ab"},
        CallCase{"empty_answer_is_success",
                 openAiModel(),
                 {{Step::End}, {Step::AnswerNull}},
                 {},
                 "",
                 std::nullopt,
                 CallEnd::Done,
                 "Response: "},
        CallCase{"http_failure",
                 openAiModel(),
                 {{Step::Error, "HTTP 401: {\"error\":\"invalid key\"}"},
                  {Step::AnswerFailure, "HTTP 401: {\"error\":\"invalid key\"}"}},
                 {},
                 std::nullopt,
                 "HTTP 401: {\"error\":\"invalid key\"}",
                 CallEnd::Failed,
                 "Error: HTTP 401: {\"error\":\"invalid key\"}"},
        CallCase{"failure_mid_stream_keeps_partial_text_in_log",
                 openAiModel(),
                 {{Step::Data, openAiLine("part")},
                  {Step::Error, "流传输错误: connection reset"},
                  {Step::AnswerFailure, "流传输错误: connection reset"}},
                 {"part"},
                 std::nullopt,
                 "流传输错误: connection reset",
                 CallEnd::Failed,
                 "Error: 流传输错误: connection reset"},
        CallCase{"call_failure_without_chunk",
                 openAiModel(),
                 {{Step::AnswerFailure, "Command stream_llm not found"}},
                 {},
                 std::nullopt,
                 "Command stream_llm not found",
                 CallEnd::Failed,
                 "Error: Command stream_llm not found"},
        CallCase{"openai_error_event_fails",
                 openAiModel(),
                 {{Step::Data, openAiLine("Part")},
                  {Step::Data, "data: {\"error\":{\"message\":\"Rate limit reached\"}}\n\n" +
                                   openAiLine("ial")},
                  {Step::Data, openAiLine("more")},
                  {Step::End},
                  {Step::AnswerNull}},
                 {"Part"},
                 std::nullopt,
                 "流传输错误: Rate limit reached",
                 CallEnd::Failed,
                 "Error: 流传输错误: Rate limit reached"},
        CallCase{"anthropic_error_event_fails",
                 anthropicModel(),
                 {{Step::Data, anthropicLine("Half")},
                  {Step::Data, kAnthropicError},
                  {Step::End},
                  {Step::AnswerNull}},
                 {"Half"},
                 std::nullopt,
                 "流传输错误: Overloaded",
                 CallEnd::Failed,
                 "Error: 流传输错误: Overloaded"},
        CallCase{"cancelled_mid_stream",
                 openAiModel(),
                 {{Step::Data, openAiLine("Hel")},
                  {Step::Cancel},
                  {Step::Data, openAiLine("lo")},
                  {Step::End},
                  {Step::AnswerNull}},
                 {"Hel"},
                 std::nullopt,
                 std::nullopt,
                 CallEnd::Cancelled,
                 "Error: User Aborted"},
        CallCase{"cancel_after_the_end_changes_nothing",
                 openAiModel(),
                 {{Step::Data, openAiLine("x")}, {Step::End}, {Step::AnswerNull}, {Step::Cancel}},
                 {"x"},
                 "x",
                 std::nullopt,
                 CallEnd::Done,
                 "Response: x"},
        CallCase{"body_ending_mid_event_fails_keeping_the_text",
                 openAiModel(),
                 {{Step::Data, openAiLine("Hel")},
                  {Step::Data, R"(data: {"choices":[{"delta":{"content":"lo)"},
                  {Step::End},
                  {Step::AnswerNull}},
                 {"Hel"},
                 std::nullopt,
                 "流传输错误: the event stream ended in the middle of an event",
                 CallEnd::Failed,
                 "Error: 流传输错误: the event stream ended in the middle of an event"},
        CallCase{"whole_last_line_without_line_feed_is_read",
                 openAiModel(),
                 {{Step::Data, openAiLine("Hel")},
                  {Step::Data, R"(data: {"choices":[{"delta":{"content":"lo"}}]})"},
                  {Step::End},
                  {Step::AnswerNull}},
                 {"Hel", "lo"},
                 "Hello",
                 std::nullopt,
                 CallEnd::Done,
                 "Response: Hello"},
        CallCase{"still_running",
                 openAiModel(),
                 {{Step::Data, openAiLine("x")}, {Step::End}},
                 {"x"},
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextClientStart, AlreadyCancelledSendsAndLogsNothing) {
  FakeHostPort port;
  HostBridge bridge(port);
  CancelSource source;
  // Cancelled before the call starts, so streamModel must look at the state of the signal and not
  // only wait for a change.
  source.cancel();
  std::vector<CallEnd> ends;
  bool reported = false;
  TextStreamCallbacks callbacks;
  callbacks.onDone = [&](const std::string&) { reported = true; };
  callbacks.onError = [&](const std::string&) { reported = true; };
  callbacks.onComplete = [&](CallEnd end) { ends.push_back(end); };
  streamModel(bridge, openAiModel(), {ChatMessage::user("Hi")}, callbacks, source.signal());
  // Covers every command, so no log entry is written either.
  EXPECT_TRUE(port.calls.empty());
  EXPECT_EQ(port.listenerCount("stream-chunk"), 0u);
  // onComplete still runs, and before streamModel returns, so a caller waiting for the end is not
  // left hanging.
  EXPECT_EQ(ends, std::vector<CallEnd>{CallEnd::Cancelled});
  EXPECT_FALSE(reported);
}

// A key the keyring is reading: the request waits for it, and goes with it; a read that fails
// fails the call with its text and sends nothing (no request with an empty key).
TEST(TextClientStart, WaitsForTheKeyringsKeyAndSendsNothingWithoutIt) {
  for (bool readFails : {false, true}) {
    // Names the pass in the failure messages, since both share the same lines.
    SCOPED_TRACE(readFails ? "the read fails" : "the read succeeds");
    base::ConsoleSink previous = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
    FakeHostPort port;
    HostBridge bridge(port);
    ModelConfig model = openAiModel();
    model.apiKey = "";
    model.apiKeyInKeyring = true;
    // The model copies share this object, so settling it through the test's model reaches the call
    // that is waiting on it.
    model.keyRead = std::make_shared<ApiKeyRead>();
    std::optional<std::string> error;
    std::vector<CallEnd> ends;
    TextStreamCallbacks callbacks;
    callbacks.onError = [&](const std::string& text) { error = text; };
    callbacks.onComplete = [&](CallEnd end) { ends.push_back(end); };
    streamModel(bridge, model, {ChatMessage::user("Hi")}, callbacks);
    EXPECT_TRUE(port.calls.empty());  // waiting for the keyring
    if (readFails) {
      // The first field is the key, the second the error. The error reaches the caller unchanged,
      // without a stream prefix, and the empty list of calls shows that not even a log entry is
      // written.
      model.keyRead->settle({"", std::string(kKeyringReadFailure) + "locked"});
      EXPECT_TRUE(port.calls.empty());
      EXPECT_EQ(error, std::string(kKeyringReadFailure) + "locked");
      EXPECT_EQ(ends, std::vector<CallEnd>{CallEnd::Failed});
    } else {
      // Settling resumes the waiting call at once, so the request is already there on the next
      // line, carrying the key that was read and not the empty one in the model.
      model.keyRead->settle({"sk-from-keyring", std::nullopt});
      ASSERT_EQ(port.count("stream_llm"), 1u);
      EXPECT_EQ(port.calls.at(0).args.at("headers").at("Authorization"), "Bearer sk-from-keyring");
    }
    base::setConsoleSink(std::move(previous));
  }
}

TEST(TextClientStart, RequestWithExtraBodyOverridesAndLabel) {
  base::ConsoleSink previous = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
  FakeHostPort port;
  HostBridge bridge(port);
  StreamModelOptions options;
  options.label = "Coach-Self";
  // Overrides win over the model's extra body, which adds to the standard fields: top_k goes from
  // 3 to 1 and keeps its place, while response_format is new and comes last in the body expected
  // below.
  options.overrides = Json::parse(R"({"response_format":{"type":"json_object"},"top_k":1})");
  // The callbacks are all empty, so the client must cope with a caller that listens to nothing;
  // the log entry is then the only trace of the answer.
  streamModel(bridge, openAiModel(), {ChatMessage::system("Judge."), ChatMessage::user("Hi")}, {},
              CancelSignal(), options);
  const Json& args = port.calls.at(0).args;
  EXPECT_EQ(args.at("url"), "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(args.at("headers").dump(),
            R"({"Content-Type":"application/json","Authorization":"Bearer sk-1234567890"})");
  // Compared as a string, which fixes the key order along with the values.
  EXPECT_EQ(
      args.at("body"),
      R"({"model":"gpt-x","messages":[{"role":"system","content":"Judge."},{"role":"user","content":"Hi"}],"stream":true,"temperature":0.7,"max_tokens":2048,"top_k":1,"response_format":{"type":"json_object"}})");
  std::string roundId = args.at("roundId").get<std::string>();
  // The delta holds a tool call next to its content, and only the content may count as text. The
  // line ends in a single line feed with no blank line after it, and must still be read.
  port.emit(
      "stream-chunk",
      FakeHostPort::chunk(
          roundId, "m1",
          R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"name":"f"}}],"content":"ok"}}]})"
          "\n"));
  port.emit("stream-chunk", FakeHostPort::chunk(roundId, "m1", "", true));
  // Call 0 is the stream_llm request, the first command sent; its answer together with the done
  // event completes the call and leads to the log entry.
  port.answer(0, HostOutcome::success());
  ASSERT_TRUE(port.find("write_log_file"));
  std::string line = port.calls[*port.find("write_log_file")].args.at("logLine").get<std::string>();
  // The label from the options replaces the default "Coach-Student" seen in the scripted cases.
  EXPECT_NE(line.find("] [Coach-Self] Model: Model One (gpt-x) | SUCCESS ✅ ("), std::string::npos)
      << line;
  EXPECT_NE(line.find("\nResponse: ok\n"), std::string::npos) << line;
  base::setConsoleSink(std::move(previous));
}

TEST(TextClientStart, CancellingFromInsideOnChunkStopsAtOnce) {
  base::ConsoleSink previous = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
  FakeHostPort port;
  HostBridge bridge(port);
  CancelSource source;
  std::vector<std::string> chunks;
  std::vector<CallEnd> ends;
  TextStreamCallbacks callbacks;
  callbacks.onChunk = [&](const std::string& piece) {
    chunks.push_back(piece);
    // Cancels while the client is still inside its own event handling, so ending the call must not
    // upset the decoding loop that is calling back.
    source.cancel();
  };
  callbacks.onComplete = [&](CallEnd end) { ends.push_back(end); };
  streamModel(bridge, openAiModel(), {ChatMessage::user("Hi")}, callbacks, source.signal());
  std::string roundId = port.calls.at(0).args.at("roundId").get<std::string>();
  // Both events come in one chunk, so "b" is already in the client's hands when "a" triggers the
  // cancellation. Checking for it only between chunks would let "b" through.
  port.emit("stream-chunk", FakeHostPort::chunk(roundId, "m1", openAiLine("a") + openAiLine("b")));
  EXPECT_EQ(chunks, std::vector<std::string>{"a"});
  EXPECT_EQ(ends, std::vector<CallEnd>{CallEnd::Cancelled});
  // The entry is written although the host has sent neither a done event nor an answer; a
  // cancelled call waits for neither.
  EXPECT_EQ(port.count("write_log_file"), 1u);
  base::setConsoleSink(std::move(previous));
}

TEST(TextClientLimits, ALinePastTheLimitFailsAndStopsTheHostStream) {
  // Unlike an error event, a line past the limit is still arriving, perhaps without end: the
  // host is asked to stop sending it.
  base::ConsoleSink previous = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
  FakeHostPort port;
  HostBridge bridge(port);
  std::optional<std::string> error;
  std::vector<CallEnd> ends;
  TextStreamCallbacks callbacks;
  callbacks.onError = [&](const std::string& text) { error = text; };
  callbacks.onComplete = [&](CallEnd end) { ends.push_back(end); };
  streamModel(bridge, openAiModel(), {ChatMessage::user("Hi")}, callbacks);
  std::string roundId = port.calls.at(0).args.at("roundId").get<std::string>();
  // 1 MiB without a line feed, so each chunk only makes the same line longer.
  std::string filler(1u << 20, 'x');
  port.emit("stream-chunk", FakeHostPort::chunk(roundId, "m1", "data: "));
  // Ends as soon as the call does. With a limit of 16 MiB at most 17 fillers go out, and the
  // "data: " sent before them means 16 are enough to pass it. The bound keeps the test finite
  // should the limit never take effect.
  for (std::size_t sent = 0; sent <= kStreamLineLimit && ends.empty(); sent += filler.size())
    port.emit("stream-chunk", FakeHostPort::chunk(roundId, "m1", filler));
  EXPECT_EQ(error, "流传输错误: a line of the event stream is longer than 16 MiB");
  EXPECT_EQ(ends, std::vector<CallEnd>{CallEnd::Failed});
  // Asserted, not merely expected, because the next line dereferences the result of find.
  ASSERT_EQ(port.count("cancel_stream"), 1u);
  // The host knows the stream by round id and model id joined with a hyphen, so a wrong key would
  // leave it running.
  EXPECT_EQ(port.calls[*port.find("cancel_stream")].args.at("key"), roundId + "-m1");
  base::setConsoleSink(std::move(previous));
}

TEST(TextClientRoundId, Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // The time is passed in and stays fixed, so the ids can differ only in their last four
    // characters.
    std::string id = textClientRoundId(1767225600123);
    EXPECT_TRUE(std::regex_match(id, std::regex("coach-raw-1767225600123-[0-9a-z]{4}"))) << id;
    seen.insert(id);
  }
  // Four characters out of 36 give 1,679,616 endings, so repeats among 50 are rare but possible;
  // the threshold leaves room for them, while a constant ending would give a set of size 1.
  EXPECT_GT(seen.size(), 40u) << "ids of the same millisecond differ";
}

}  // namespace
}  // namespace kivotra::model
