// Stream sessions of HostBridge against a fake host: each case is a script of host events,
// answers and cancellations, and what the caller must have seen at the end.
#include <gtest/gtest.h>

#include "core/model/host_bridge.h"
#include "tests/core/fake_host_port.h"

namespace kivotra::model {
namespace {

using testing::FakeHostPort;

// One step of a script.
struct Step {
  // The kind decides which fields of a step the script runner reads. The others keep placeholder
  // values, so a new kind needs its own case in the switch of the Script test.
  enum Kind { Chunk, Answer, Cancel };
  // The chunk has no default, so the builders for answers and cancellations pass nullptr, which
  // becomes a JSON null and is not read. The defaults of the later parameters let a chunk step
  // stop after its payload.
  Step(Kind kind, Json chunk, bool ok = true, std::string failure = {}, bool sendCancel = false)
      : kind(kind),
        chunk(std::move(chunk)),
        ok(ok),
        failure(std::move(failure)),
        sendCancel(sendCancel) {}
  Kind kind;
  Json chunk;           // Chunk
  bool ok;              // Answer
  std::string failure;  // Answer
  bool sendCancel;      // Cancel
};

// The default ids are those of the session that the Script test opens, so a case spells out ids
// only for a chunk that belongs to another stream.
Step chunk(std::string data, std::string roundId = "r1", std::string llmId = "m1") {
  return {Step::Chunk, FakeHostPort::chunk(roundId, llmId, data)};
}
// An end chunk has empty data and done set, with a null error. It is only half of a normal end:
// the call itself must be answered too.
Step endChunk(std::string roundId = "r1", std::string llmId = "m1") {
  return {Step::Chunk, FakeHostPort::chunk(roundId, llmId, "", true)};
}
// Sends the error with done still false, so a case built on it shows that the error text alone
// ends the session.
Step errorChunk(std::string error, std::string roundId = "r1", std::string llmId = "m1") {
  return {Step::Chunk, FakeHostPort::chunk(roundId, llmId, "", false, error)};
}
// For payloads that the other builders cannot make: members of a wrong type, a payload that is no
// object, or data, done and error set together.
Step rawChunk(Json payload) {
  return {Step::Chunk, std::move(payload)};
}
Step answerNull() {
  return {Step::Answer, nullptr, true};
}
// The text becomes the error of the failed outcome, and a session that ends through this answer
// must report it unchanged.
Step answerFailure(std::string text) {
  return {Step::Answer, nullptr, false, std::move(text)};
}
Step cancel(bool sendCancel) {
  return {Step::Cancel, nullptr, true, {}, sendCancel};
}

// The expected values describe the state after the last step, not after each one. An empty `end`
// therefore means that the session must still be open when the script runs out.
struct SessionCase {
  SessionCase(const char* name, std::vector<Step> steps, std::vector<std::string> data,
              std::optional<StreamEnd::Kind> end, std::string error = {},
              bool cancelStreamSent = false)
      : name(name),
        steps(std::move(steps)),
        data(std::move(data)),
        end(end),
        error(std::move(error)),
        cancelStreamSent(cancelStreamSent) {}
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> data;       // what onData got
  std::optional<StreamEnd::Kind> end;  // how it ended, if it did
  std::string error;                   // the failure text
  bool cancelStreamSent;
};
// Names the case in test output instead of its bytes.
void PrintTo(const SessionCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamSession : public ::testing::TestWithParam<SessionCase> {};

// Opens one session, plays the steps in order on this thread and only then compares. The fake
// delivers chunks and answers directly from emit and answer, so nothing has to be waited for
// between steps.
TEST_P(StreamSession, Script) {
  const SessionCase& c = GetParam();
  FakeHostPort port;
  HostBridge bridge(port);
  std::vector<std::string> data;
  int ends = 0;
  std::optional<StreamEnd> end;
  // The request lists URL, headers, body, round id and model id. The last two are what the chunks
  // are matched against.
  StreamHandle handle = bridge.openStream({"http://x", {}, "{}", "r1", "m1"},
                                          [&](const std::string& piece) { data.push_back(piece); });
  // Registered before the first step and counting its calls, so a script that would end the
  // session twice, such as a failed answer followed by an error chunk, is noticed.
  handle.wait([&](const StreamEnd& e) {
    ++ends;
    end = e;
  });
  for (const Step& step : c.steps) {
    switch (step.kind) {
      case Step::Chunk:
        port.emit("stream-chunk", step.chunk);
        break;
      case Step::Answer:
        // Looks up the call by its command because a cancellation may have added a second call.
        // The dereference relies on openStream having invoked stream_llm before it returned. The
        // fake throws on a second answer, so a script can hold at most one Answer step.
        port.answer(*port.find("stream_llm"),
                    step.ok ? HostOutcome::success() : HostOutcome::failure(step.failure));
        break;
      case Step::Cancel:
        handle.cancel(step.sendCancel);
        break;
    }
  }
  EXPECT_EQ(data, c.data);
  EXPECT_LE(ends, 1) << "a session ends exactly once";
  // An assertion rather than an expectation, because the lines below dereference `c.end` once
  // `end` is set.
  ASSERT_EQ(end.has_value(), c.end.has_value());
  EXPECT_EQ(handle.ended(), c.end.has_value());
  if (end) {
    EXPECT_EQ(end->kind, *c.end);
    EXPECT_EQ(end->error, c.error);
    EXPECT_EQ(port.listenerCount("stream-chunk"), 0u) << "an ended session no longer listens";
  }
  // Checked in the cases without cancel_stream as well, so a plain cancellation, or one that comes
  // after the end, must not send the command.
  EXPECT_EQ(port.count("cancel_stream"), c.cancelStreamSent ? 1u : 0u);
  if (c.cancelStreamSent) {
    // The key joins round id and model id with a hyphen: "r1" and "m1" give "r1-m1".
    EXPECT_EQ(port.calls[*port.find("cancel_stream")].args, Json::parse(R"({"key":"r1-m1"})"));
  }
}

using K = StreamEnd::Kind;

// The cases fix these rules. Completion needs both the end chunk and a successful answer, in
// either order. An error chunk or a failed answer ends the session at once, and the first end
// stands. In one payload a non-empty error outranks done, and done outranks data, so data "d" with
// done true is dropped. Members of a wrong type count as absent: data 5, done "yes" and error 7
// neither deliver nor end anything. The lambda turns the case name into the test name, so names
// keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSession,
    ::testing::Values(
        SessionCase{"data_end_then_answer",
                    {chunk("a"), chunk("b"), endChunk(), answerNull()},
                    {"a", "b"},
                    K::Completed},
        SessionCase{"answer_then_end", {chunk("a"), answerNull(), endChunk()}, {"a"}, K::Completed},
        SessionCase{"end_without_answer_waits", {chunk("a"), endChunk()}, {"a"}, std::nullopt},
        SessionCase{"answer_without_end_waits",
                    {chunk("a"), answerNull(), chunk("b")},
                    {"a", "b"},
                    std::nullopt},
        SessionCase{
            "error_chunk_then_failed_answer",
            {chunk("a"), errorChunk("流传输错误: reset"), answerFailure("流传输错误: reset")},
            {"a"},
            K::Failed,
            "流传输错误: reset"},
        SessionCase{"failed_answer_first_wins",
                    {answerFailure("请求失败: refused"), errorChunk("other text")},
                    {},
                    K::Failed,
                    "请求失败: refused"},
        SessionCase{"failed_answer_after_end_chunk",
                    {endChunk(), answerFailure("late")},
                    {},
                    K::Failed,
                    "late"},
        SessionCase{"other_streams_ignored",
                    {chunk("x", "r2", "m1"), chunk("y", "r1", "m2"), endChunk("r1", "m2"),
                     errorChunk("e", "r2", "m1"), chunk("mine"), endChunk(), answerNull()},
                    {"mine"},
                    K::Completed},
        SessionCase{
            "same_key_text_other_ids_ignored",
            // "r1-m1" is also the key of round "r1-m" and model "1": ids are compared apart.
            {chunk("x", "r1-m", "1"), endChunk("r1-m", "1"), chunk("mine")},
            {"mine"},
            std::nullopt},
        SessionCase{"error_before_done",
                    {rawChunk(Json::parse(
                        R"({"roundId":"r1","llmId":"m1","data":"d","done":true,"error":"bad"})"))},
                    {},
                    K::Failed,
                    "bad"},
        SessionCase{"done_before_data",
                    {rawChunk(Json::parse(
                         R"({"roundId":"r1","llmId":"m1","data":"d","done":true,"error":null})")),
                     answerNull()},
                    {},
                    K::Completed},
        SessionCase{"empty_error_is_no_error",
                    {rawChunk(Json::parse(
                        R"({"roundId":"r1","llmId":"m1","data":"d","done":false,"error":""})"))},
                    {"d"},
                    std::nullopt},
        SessionCase{"empty_data_not_passed", {chunk(""), chunk("a")}, {"a"}, std::nullopt},
        SessionCase{"malformed_payloads_ignored",
                    {rawChunk(Json::parse(R"({"roundId":1,"llmId":"m1","data":"x"})")),
                     rawChunk(Json::parse("[1]")),
                     rawChunk(Json::parse(
                         R"({"roundId":"r1","llmId":"m1","data":5,"done":"yes","error":7})")),
                     chunk("ok")},
                    {"ok"},
                    std::nullopt},
        SessionCase{"cancel_without_cancel_stream",
                    {chunk("a"), cancel(false), chunk("b"), endChunk(), answerNull()},
                    {"a"},
                    K::Cancelled},
        SessionCase{"cancel_with_cancel_stream",
                    {chunk("a"), cancel(true), chunk("b"), answerNull()},
                    {"a"},
                    K::Cancelled,
                    "",
                    true},
        SessionCase{"cancel_after_end_changes_nothing",
                    {endChunk(), answerNull(), cancel(true)},
                    {},
                    K::Completed},
        SessionCase{"error_after_cancel_ignored",
                    {cancel(false), errorChunk("e"), answerFailure("e")},
                    {},
                    K::Cancelled},
        SessionCase{"data_after_end_chunk_ignored", {endChunk(), chunk("late")}, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The order matters because a host may emit chunks as soon as it has the call. The fake notes the
// number of subscriptions inside invoke, which is how the order becomes visible here.
TEST(StreamSessionStart, SubscribesBeforeCallingWithTheRequest) {
  FakeHostPort port;
  HostBridge bridge(port);
  bridge.openStream({"http://x/chat",
                     {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                     R"({"a":1})",
                     "round",
                     "model"},
                    [](const std::string&) {});
  ASSERT_EQ(port.calls.size(), 1u);
  EXPECT_EQ(port.calls[0].command, "stream_llm");
  EXPECT_EQ(port.calls[0].listenersAtCall, 1u) << "subscribed first, so no chunk can be missed";
  // Compared as text, so the order of the members counts too. The body travels as a string with
  // its quotes escaped, not as nested JSON.
  EXPECT_EQ(
      port.calls[0].args.dump(),
      R"({"url":"http://x/chat","headers":{"Authorization":"Bearer k","Content-Type":"application/json"},"body":"{\"a\":1}","roundId":"round","llmId":"model"})");
}

// A signal that is cancelled before the start leaves no trace in the host, yet the caller still
// gets a usable handle that reports the cancellation.
TEST(StreamSessionStart, AlreadyCancelledSignalSendsNothing) {
  FakeHostPort port;
  HostBridge bridge(port);
  CancelSource source;
  source.cancel();
  StreamHandle handle = bridge.openStream(
      {"http://x", {}, "{}", "r1", "m1"}, [](const std::string&) {}, source.signal());
  EXPECT_TRUE(port.calls.empty());
  EXPECT_EQ(port.listenerCount("stream-chunk"), 0u);
  std::optional<StreamEnd> end;
  // The session is already over here, so wait must call back before it returns; a callback kept
  // for a later end would leave `end` empty.
  handle.wait([&](const StreamEnd& e) { end = e; });
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->cancelled());
}

// The inner block destroys the only handle while the stream is open. The callbacks refer to `data`
// and `end`, which is why those live outside the block.
TEST(StreamSessionStart, RunsOnWhenTheCallerDropsItsHandle) {
  FakeHostPort port;
  HostBridge bridge(port);
  std::vector<std::string> data;
  std::optional<StreamEnd> end;
  {
    StreamHandle handle = bridge.openStream(
        {"u", {}, "{}", "r1", "m1"}, [&](const std::string& piece) { data.push_back(piece); });
    handle.wait([&](const StreamEnd& e) { end = e; });
  }
  port.emit("stream-chunk", FakeHostPort::chunk("r1", "m1", "a"));
  port.emit("stream-chunk", FakeHostPort::chunk("r1", "m1", "", true));
  // Index 0 is the stream_llm call, the first one that openStream makes.
  port.answer(0, HostOutcome::success());
  EXPECT_EQ(data, std::vector<std::string>{"a"});
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->completed());
}

TEST(StreamSessionStart, CancelFromInsideTheDataHandler) {
  FakeHostPort port;
  HostBridge bridge(port);
  std::vector<std::string> data;
  // The data handler needs the handle that openStream has yet to return, so it captures an empty
  // optional. It is filled before the first emit, which is when the handler first runs.
  std::optional<StreamHandle> handle;
  handle = bridge.openStream({"u", {}, "{}", "r1", "m1"}, [&](const std::string& piece) {
    data.push_back(piece);
    handle->cancel(true);
  });
  port.emit("stream-chunk", FakeHostPort::chunk("r1", "m1", "a"));
  // The cancellation made while "a" was being delivered must already hold for this chunk, so "b"
  // does not arrive.
  port.emit("stream-chunk", FakeHostPort::chunk("r1", "m1", "b"));
  EXPECT_EQ(data, std::vector<std::string>{"a"});
  EXPECT_TRUE(handle->ended());
  EXPECT_EQ(port.count("cancel_stream"), 1u);
}

TEST(HostBridgeListen, UnlistenRemovesOnlyItsOwnSubscriptionOnce) {
  FakeHostPort port;
  HostBridge bridge(port);
  int first = 0, second = 0;
  Unlisten stopFirst = bridge.listen("stream-chunk", [&](const Json&) { ++first; });
  Unlisten stopSecond = bridge.listen("stream-chunk", [&](const Json&) { ++second; });
  port.emit("stream-chunk", Json::object());
  stopFirst();
  // The repeated call must do nothing. Counted through: the first emit gives 1 and 1, and the
  // second reaches only the other listener, giving 1 and 2.
  stopFirst();
  port.emit("stream-chunk", Json::object());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_TRUE(bridge.isHostPresent());
  stopSecond();
}

}  // namespace
}  // namespace kivotra::model
