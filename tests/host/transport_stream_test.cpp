// `stream_llm` and `cancel_stream` through the command registry against a loopback server.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/transport_harness.h"

namespace kivotra::testsupport {
namespace {

// Runs streaming commands against a scripted loopback server and compares the chunks the harness
// collected, the outcome of the call and the requests the server received. A test registers a
// response for a path, invokes the command, and waits while the main loop runs. Where timing
// matters, the server holds a later piece behind a named gate, which the test opens once the first
// chunk has been seen or a cancel has been answered. Chunks are looked up by round id and model
// id, and those two joined by a hyphen form the key that cancels a stream, so tests running
// several streams give each its own model id.
const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kRound = "round-1";
const std::string kModel = "model-a";

// Members are destroyed in reverse order, so the harness goes away while the server it talks to
// still exists.
struct StreamLlm : ::testing::Test {
  HttpTestServer server;
  TransportHarness host;

  std::vector<Json> chunks() const { return host.chunks.of(kRound, kModel); }
  // Accepts more chunks than asked for, because later ones may already have arrived when the
  // condition is checked. The main loop has to run during the wait, so a plain sleep would not do.
  bool waitForChunks(std::size_t count, const std::string& llmId = kModel) {
    return runMainLoopUntil([&] { return host.chunks.of(kRound, llmId).size() >= count; });
  }
};

TEST_F(StreamLlm, RelaysEveryPieceThenTheEndChunkThenNull) {
  server.respond("/v1/chat/completions", ScriptedResponse::stream()
                                             .piece("data: {\"a\":1}\n\n")
                                             .pieceAfterGate("second", "data: [DONE]\n\n"));
  CommandCall call =
      host.invoke("stream_llm", streamArgs(server.url("/v1/chat/completions?beta=1"),
                                           {{"Authorization", "Bearer sk-test"}}, kRound, kModel,
                                           R"({"model":"m","stream":true})"));
  // Opening the gate only after the first chunk keeps the two pieces apart. Without it curl could
  // hand over both in one read, and the comparison with two separate data chunks would fail.
  ASSERT_TRUE(waitForChunks(1));
  server.openGate("second");
  ASSERT_TRUE(call.wait());

  EXPECT_TRUE(call.outcome().ok);
  EXPECT_EQ(call.outcome().value, nullptr);
  std::vector<Json> expected = {dataChunk(kRound, kModel, "data: {\"a\":1}\n\n"),
                                dataChunk(kRound, kModel, "data: [DONE]\n\n"),
                                endChunk(kRound, kModel)};
  // Comparing the whole list also proves that nothing follows the end chunk and that no piece is
  // relayed twice.
  EXPECT_EQ(chunks(), expected);
  // Listeners see the members in this order.
  EXPECT_EQ(chunks().back().dump(),
            R"({"roundId":"round-1","llmId":"model-a","data":"","done":true,"error":null})");

  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  // The response was registered without the query, yet the recorded target has it, so "?beta=1"
  // must have gone out unchanged.
  EXPECT_EQ(request.target, "/v1/chat/completions?beta=1");
  EXPECT_EQ(request.body, R"({"model":"m","stream":true})");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
}

// One failure text serves for both the outcome of the call and the error chunk, which must agree
// to the byte.
struct StatusCase {
  const char* name;
  ScriptedResponse response;
  std::string failure;
};

// GoogleTest finds this overload through the namespace of the type, and uses it to print the short
// name instead of the response.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

// The fixture is already a test class, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class StreamLlmStatus : public StreamLlm, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StreamLlmStatus, FailsWithOneErrorChunkCarryingTheSameText) {
  server.respond("/v1", GetParam().response);
  CommandCall call = host.invoke("stream_llm", streamArgs(server.url("/v1")));
  ASSERT_TRUE(call.wait());
  ASSERT_FALSE(call.outcome().ok);
  EXPECT_EQ(call.outcome().error, GetParam().failure);
  // The single expected element means the error body is never relayed as data and no end chunk
  // follows the error chunk.
  EXPECT_EQ(chunks(), std::vector<Json>{errorChunk(kRound, kModel, GetParam().failure)});
}

// The string constructor can repeat only a single byte, while the cases below need a character of
// three bytes repeated. A count of zero or less gives an empty string.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

// The limit of 300 bytes applies to the body alone, since the "HTTP 500: " prefix comes on top of
// it. In the character case 298 bytes of 'x' plus one three-byte character make 301, so the whole
// character is left out and 298 bytes remain. In the invalid text, \xFF and the unfinished
// \xE2\x82 give one replacement each. The unreadable body yields nothing at all, not even the
// "half of it" that was scripted before the cut. The names become part of the test names, so they
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamLlmStatus,
    ::testing::Values(
        StatusCase{"NotFound", ScriptedResponse::text(404, "Not Found", "model not found"),
                   "HTTP 404: model not found"},
        StatusCase{"EmptyBody", ScriptedResponse::text(401, "Unauthorized", ""), "HTTP 401: "},
        StatusCase{"KeepsOnly300Bytes",
                   ScriptedResponse::text(500, "Internal Server Error", std::string(1000, 'e')),
                   "HTTP 500: " + std::string(300, 'e')},
        // Byte 300 falls inside the third byte of a CJK character: the text stops before it.
        StatusCase{"CutNeverSplitsACharacter",
                   ScriptedResponse::text(429, "Too Many Requests",
                                          std::string(298, 'x') + repeat("\xE9\x99\x90", 100)),
                   "HTTP 429: " + std::string(298, 'x')},
        StatusCase{"BodyReadAcrossPieces",
                   ScriptedResponse::text(502, "Bad Gateway", "upstream ")
                       .piece("down")
                       .framed(Framing::Chunked),
                   "HTTP 502: upstream down"},
        StatusCase{"InvalidUtf8BecomesReplacement",
                   ScriptedResponse::text(400, "Bad Request", "bad \xFF byte \xE2\x82"),
                   "HTTP 400: bad " + kFFFD + " byte " + kFFFD},
        StatusCase{"RedirectStatusWithoutLocation",
                   ScriptedResponse::text(302, "Found", "nowhere to go"),
                   "HTTP 302: nowhere to go"},
        // A body that cannot be read whole leaves the text empty.
        StatusCase{"UnreadableBody",
                   ScriptedResponse::text(503, "Service Unavailable", "")
                       .piece("half of it")
                       .piece("never sent")
                       .cutAfter(2),
                   "HTTP 503: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamLlm, ATwoByteCharacterSplitAcrossPiecesArrivesWhole) {
  server.respond("/v1", ScriptedResponse::stream().piece("a\xC3").pieceAfterGate("rest", "\xA9!"));
  CommandCall call = host.invoke("stream_llm", streamArgs(server.url("/v1")));
  // The first chunk can only be "a", because \xC3 alone is half a character and is held back.
  // Waiting for it ensures that \xA9 really comes in a later read.
  ASSERT_TRUE(waitForChunks(1));
  server.openGate("rest");
  ASSERT_TRUE(call.wait());
  std::vector<Json> expected = {dataChunk(kRound, kModel, "a"),
                                dataChunk(kRound, kModel, "\xC3\xA9!"), endChunk(kRound, kModel)};
  EXPECT_EQ(chunks(), expected);
}

TEST_F(StreamLlm, DecodesTheBodyAsOneUtf8Text) {
  // However curl happens to group these pieces, the text is the same (the decoder's own tests
  // cover every split); what matters here is that the stream uses it and drops the tail.
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string text;
  };
  // The third case sets the stream apart from the error bodies above: an unfinished character at
  // the end of a stream vanishes without a replacement. In the fourth, \xC3 cannot be continued by
  // 'z', so it becomes one replacement and 'z' is kept.
  const Case cases[] = {
      {"invalid bytes", {"x\xFFy"}, "x" + kFFFD + "y"},
      {"a character over two pieces", {"\xE2", "\x82\xAC"}, "\xE2\x82\xAC"},
      {"bytes held back at the end are dropped", {"ok", "\xE2\x82"}, "ok"},
      {"a beginning spoiled by the next piece", {"\xC3", "z"}, kFFFD + "z"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh id for each case gives it its own path and its own chunk list, since server and
    // harness are shared by the whole loop.
    std::string llmId = "decode-" + std::to_string(n++);
    ScriptedResponse response = ScriptedResponse::stream();
    for (const std::string& piece : c.pieces)
      response.piece(piece);
    server.respond("/" + llmId, response);
    CommandCall call =
        host.invoke("stream_llm", streamArgs(server.url("/" + llmId), {}, kRound, llmId));
    ASSERT_TRUE(call.wait()) << c.what;
    EXPECT_TRUE(call.outcome().ok) << c.what;
    std::vector<Json> got = host.chunks.of(kRound, llmId);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), endChunk(kRound, llmId)) << c.what;
    // Compares the joined text rather than single chunks, as the grouping may vary from run to
    // run.
    EXPECT_EQ(host.chunks.textOf(kRound, llmId), c.text) << c.what;
    // The bound leaves out the last element, the end chunk, whose data is the empty string by
    // design.
    for (std::size_t i = 0; i + 1 < got.size(); ++i)
      EXPECT_NE(got[i]["data"], "") << c.what << ": a data chunk is never empty";
  }
}

TEST_F(StreamLlm, CancelDropsTheNextPieceAndEndsLikeANormalEnd) {
  server.respond(
      "/v1",
      ScriptedResponse::stream().piece("one").pieceAfterGate("after-cancel", "two").piece("three"));
  CommandCall call = host.invoke("stream_llm", streamArgs(server.url("/v1")));
  ASSERT_TRUE(waitForChunks(1));

  // The key is round id, hyphen, model id, here "round-1-model-a".
  CommandCall cancel = host.invoke("cancel_stream", {{"key", kRound + "-" + kModel}});
  ASSERT_TRUE(cancel.wait());
  EXPECT_TRUE(cancel.outcome().ok);
  EXPECT_EQ(cancel.outcome().value, nullptr);
  // Opened only after the cancel has been answered, so the mark is certain to be there when "two"
  // arrives. Opening it earlier would let "two" be relayed before the mark is set.
  server.openGate("after-cancel");

  ASSERT_TRUE(call.wait());
  EXPECT_TRUE(call.outcome().ok);
  EXPECT_EQ(call.outcome().value, nullptr);
  // Neither "two" nor "three" shows up, and the last chunk carries no error, so a listener sees
  // the same ending as for a completed stream.
  std::vector<Json> expected = {dataChunk(kRound, kModel, "one"), endChunk(kRound, kModel)};
  EXPECT_EQ(chunks(), expected);
  // A mark left behind would show that the stream had ended for some other reason than seeing it.
  EXPECT_FALSE(host.appState.isMarked(kRound + "-" + kModel)) << "the stream took its mark";
}

TEST_F(StreamLlm, CancelSentRightAfterTheStartIsNeverLost) {
  // The piece waits until the cancel has been answered: on a busy machine it could otherwise be
  // read and relayed before the cancel call even runs, which is a stream cancelled too late, not
  // a lost cancel.
  server.respond("/v1", ScriptedResponse::stream().pieceAfterGate("cancelled", "never shown"));
  CommandCall call = host.invoke("stream_llm", streamArgs(server.url("/v1")));
  // Sent without waiting for anything from the stream, so the cancel may be handled before the
  // transfer has even connected. The stream must still find the mark when its first piece arrives.
  CommandCall cancel = host.invoke("cancel_stream", {{"key", kRound + "-" + kModel}});
  ASSERT_TRUE(cancel.wait());
  server.openGate("cancelled");
  ASSERT_TRUE(call.wait());
  EXPECT_TRUE(call.outcome().ok);
  // Even a stream cancelled before its first piece sends an end chunk, so a listener is not left
  // waiting.
  EXPECT_EQ(chunks(), std::vector<Json>{endChunk(kRound, kModel)});
}

TEST_F(StreamLlm, AMarkLeftForAKeyThatIsNotRunningDoesNotStopALaterStream) {
  CommandCall cancel = host.invoke("cancel_stream", {{"key", "round-9-model-z"}});
  ASSERT_TRUE(cancel.wait());
  EXPECT_TRUE(cancel.outcome().ok);
  // No stream runs under this key, so nothing takes the mark and it stays until a stream with the
  // same key starts.
  EXPECT_TRUE(host.appState.isMarked("round-9-model-z"));

  server.respond("/v1", ScriptedResponse::stream().piece("all ").piece("of it"));
  CommandCall call =
      host.invoke("stream_llm", streamArgs(server.url("/v1"), {}, "round-9", "model-z"));
  // Checked before any waiting, so the old mark has to be gone by the time invoke returns.
  // Clearing it later, while the transfer is already under way, could wipe out a fresh cancel sent
  // right after the start.
  EXPECT_FALSE(host.appState.isMarked("round-9-model-z")) << "cleared when the call starts";
  ASSERT_TRUE(call.wait());
  EXPECT_TRUE(call.outcome().ok);
  EXPECT_EQ(host.chunks.textOf("round-9", "model-z"), "all of it");
  EXPECT_EQ(host.chunks.of("round-9", "model-z").back(), endChunk("round-9", "model-z"));
}

// The stream is finished before the cancel is sent, so nobody is left to take the mark. That is
// harmless because the next start with the same key clears it, as the test above shows.
TEST_F(StreamLlm, AStreamThatEndsBeforeSeeingItsMarkLeavesIt) {
  server.respond("/v1", ScriptedResponse::stream().piece("whole"));
  CommandCall call = host.invoke("stream_llm", streamArgs(server.url("/v1")));
  ASSERT_TRUE(call.wait());
  CommandCall cancel = host.invoke("cancel_stream", {{"key", kRound + "-" + kModel}});
  ASSERT_TRUE(cancel.wait());
  EXPECT_TRUE(host.appState.isMarked(kRound + "-" + kModel));
}

TEST_F(StreamLlm, StreamsOfOneRoundAreCancelledIndependently) {
  // Both responses wait on the same gate name, so a single openGate releases the second piece of
  // each.
  for (const char* path : {"/a", "/b"}) {
    server.respond(path, ScriptedResponse::stream()
                             .piece(std::string(path) + "1 ")
                             .pieceAfterGate("go", std::string(path) + "2"));
  }
  CommandCall a = host.invoke("stream_llm", streamArgs(server.url("/a"), {}, kRound, "model-a"));
  CommandCall b = host.invoke("stream_llm", streamArgs(server.url("/b"), {}, kRound, "model-b"));
  // Both streams must have relayed their first piece before the cancel. Otherwise the mark could
  // also swallow "/a1 ", which the expected list contains.
  ASSERT_TRUE(waitForChunks(1, "model-a"));
  ASSERT_TRUE(waitForChunks(1, "model-b"));
  // Only the key for model-a is marked; the shared round id must not be enough to stop model-b.
  CommandCall cancel = host.invoke("cancel_stream", {{"key", kRound + "-model-a"}});
  ASSERT_TRUE(cancel.wait());
  server.openGate("go");
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(b.wait());

  std::vector<Json> expectedA = {dataChunk(kRound, "model-a", "/a1 "), endChunk(kRound, "model-a")};
  EXPECT_EQ(host.chunks.of(kRound, "model-a"), expectedA);
  EXPECT_EQ(host.chunks.textOf(kRound, "model-b"), "/b1 /b2");
  EXPECT_EQ(host.chunks.of(kRound, "model-b").back(), endChunk(kRound, "model-b"));
}

// The final count of 8 connections also shows that no stream is squeezed onto the connection of
// another.
TEST_F(StreamLlm, ManyStreamsRunAtOnceAndNoneWaitsForAnother) {
  // Every stream holds its second piece until all first pieces have been relayed: a transport
  // that served streams one after another would never get there.
  constexpr int kStreams = 8;
  std::vector<CommandCall> calls;
  for (int i = 0; i < kStreams; ++i) {
    std::string path = "/s" + std::to_string(i);
    server.respond(path, ScriptedResponse::stream()
                             .piece("first-" + std::to_string(i) + " ")
                             .pieceAfterGate("all-started", "second-" + std::to_string(i)));
    calls.push_back(host.invoke("stream_llm",
                                streamArgs(server.url(path), {}, kRound, "m" + std::to_string(i))));
  }
  // The condition is false as long as one stream has no chunk, so the gate stays closed until all
  // of them are running side by side.
  ASSERT_TRUE(runMainLoopUntil([&] {
    for (int i = 0; i < kStreams; ++i)
      if (host.chunks.of(kRound, "m" + std::to_string(i)).empty()) return false;
    return true;
  }));
  server.openGate("all-started");
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(calls[i].wait());
    EXPECT_TRUE(calls[i].outcome().ok);
    std::string id = std::to_string(i);
    EXPECT_EQ(host.chunks.textOf(kRound, "m" + id), "first-" + id + " second-" + id);
  }
  EXPECT_EQ(server.connectionCount(), std::size_t(kStreams)) << "one connection per call";
}

TEST_F(StreamLlm, EmptyHeadersSendOnlyCurlsOwnHeaderLines) {
  server.respond("/v1", ScriptedResponse::stream().piece("x"));
  CommandCall call = host.invoke("stream_llm", streamArgs(server.url("/v1"), Json::object()));
  ASSERT_TRUE(call.wait());
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest request = server.requests()[0];
  // No content type, no "Expect", no user agent: only what HTTP/1.1 needs and curl's Accept.
  EXPECT_EQ(request.headerLines,
            (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server.port()),
                                      "Accept: */*", "Content-Length: 15"}));
}

TEST_F(StreamLlm, SendsTheCallersHeaderLinesAsGiven) {
  server.respond("/v1", ScriptedResponse::stream().piece("x"));
  // The empty and the blank value are there because curl takes "Name:" with nothing after it as an
  // order to drop that header, so such values need special handling to reach the wire. Both arrive
  // as a bare "X-Empty:" and "X-Blank:".
  Json headers = {{"Authorization", "Bearer sk-1"},
                  {"anthropic-version", "2023-06-01"},
                  {"Content-Type", "application/json"},
                  {"X-Empty", ""},
                  {"X-Blank", "   "},
                  {"X-Utf8", "caf\xC3\xA9"},
                  {"accept", "text/event-stream"}};
  CommandCall call = host.invoke("stream_llm", streamArgs(server.url("/v1"), headers));
  ASSERT_TRUE(call.wait());
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest request = server.requests()[0];
  // A set is used because the order in which the lines are sent does not matter here.
  std::set<std::string> lines(request.headerLines.begin(), request.headerLines.end());
  for (const char* line : {"Authorization: Bearer sk-1", "anthropic-version: 2023-06-01",
                           "Content-Type: application/json", "X-Empty:", "X-Blank:",
                           "X-Utf8: caf\xC3\xA9", "accept: text/event-stream"})
    EXPECT_EQ(lines.count(line), 1u) << line;
  // The caller wrote "accept" in lower case, so the replacement must ignore case.
  EXPECT_EQ(lines.count("Accept: */*"), 0u) << "the caller's Accept replaces curl's";
}

TEST_F(StreamLlm, ALargeBodyIsSentWithoutWaitingForContinue) {
  server.respond("/v1", ScriptedResponse::stream().piece("x"));
  // This makes 1,126,400 bytes. For a body of this size curl would ask the server for permission
  // first and hold the body back while waiting for the reply.
  std::string body(1100 * 1024, 'b');  // above curl's threshold for "Expect: 100-continue"
  CommandCall call =
      host.invoke("stream_llm", streamArgs(server.url("/v1"), {}, kRound, kModel, body));
  ASSERT_TRUE(call.wait());
  ASSERT_EQ(server.requests().size(), 1u);
  // nullopt means the header was not sent at all, which differs from a header with an empty value.
  EXPECT_EQ(server.requests()[0].header("Expect"), std::nullopt);
  EXPECT_EQ(server.requests()[0].body.size(), body.size());
}

TEST_F(StreamLlm, FollowsRedirectsAndRelaysOnlyTheFinalBody) {
  server.respond(
      "/old",
      ScriptedResponse::text(307, "Temporary Redirect", "moved body").header("Location", "/new"));
  server.respond("/new", ScriptedResponse::stream().piece("final"));
  CommandCall call = host.invoke("stream_llm", streamArgs(server.url("/old")));
  ASSERT_TRUE(call.wait());
  EXPECT_TRUE(call.outcome().ok);
  // The text "moved body" of the redirect answer is missing from the result, so only the response
  // at the end of the chain is relayed.
  EXPECT_EQ(host.chunks.textOf(kRound, kModel), "final");
  ASSERT_EQ(server.requests().size(), 2u);
  // The status matters: after a 301 or 302 curl turns a POST into a GET by default, and the prompt
  // in the body would be lost.
  EXPECT_EQ(server.requests()[1].method, "POST") << "307 keeps the method and the body";
  EXPECT_EQ(server.requests()[1].body, R"({"stream":true})");
}

TEST_F(StreamLlm, AFailedReadAfterTheHeadIsAStreamError) {
  struct Case {
    const char* what;
    ScriptedResponse response;
    std::string failure;
  };
  // In both cases the server closes after sending "first". The second response announces 9 bytes
  // for "first" and "lost" together, so after 5 of them curl reports 4 remaining. The chunked one
  // has no total length, and there the missing final chunk reveals the cut.
  const Case cases[] = {
      {"chunked body cut", ScriptedResponse::stream().piece("first").piece("lost").cutAfter(1),
       "流传输错误: transfer closed with outstanding read data remaining"},
      {"content length not reached",
       ScriptedResponse::text(200, "OK", "first").piece("lost").cutAfter(1),
       "流传输错误: transfer closed with 4 bytes remaining to read"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string llmId = "cut-" + std::to_string(n++);
    server.respond("/" + llmId, c.response);
    CommandCall call =
        host.invoke("stream_llm", streamArgs(server.url("/" + llmId), {}, kRound, llmId));
    ASSERT_TRUE(call.wait()) << c.what;
    ASSERT_FALSE(call.outcome().ok) << c.what;
    EXPECT_EQ(call.outcome().error, c.failure) << c.what;
    // What was relayed before the failure stays valid, and the error chunk takes the place of the
    // end chunk instead of preceding it.
    std::vector<Json> expected = {dataChunk(kRound, llmId, "first"),
                                  errorChunk(kRound, llmId, c.failure)};
    EXPECT_EQ(host.chunks.of(kRound, llmId), expected) << c.what;
  }
}

// The server cuts the body as in the test above, but here the stream is already marked when that
// happens. The mark wins over the read error, so the user who cancelled sees no failure.
TEST_F(StreamLlm, AFailedReadOfACancelledStreamIsAnOrdinaryEnd) {
  server.respond(
      "/v1", ScriptedResponse::stream().piece("first").pieceAfterGate("cut", "lost").cutAfter(1));
  CommandCall call = host.invoke("stream_llm", streamArgs(server.url("/v1")));
  ASSERT_TRUE(waitForChunks(1));
  CommandCall cancel = host.invoke("cancel_stream", {{"key", kRound + "-" + kModel}});
  ASSERT_TRUE(cancel.wait());
  // The connection breaks only behind this gate, so the cancel is certain to come first.
  server.openGate("cut");
  ASSERT_TRUE(call.wait());
  EXPECT_TRUE(call.outcome().ok);
  std::vector<Json> expected = {dataChunk(kRound, kModel, "first"), endChunk(kRound, kModel)};
  EXPECT_EQ(chunks(), expected);
}

TEST_F(StreamLlm, SendingFailuresCarryCurlsDescription) {
  // A server is started just to obtain a free port and is destroyed at the end of the block, so
  // nothing listens there when the first case connects.
  std::uint16_t closedPort = 0;
  {
    HttpTestServer gone;
    closedPort = gone.port();
  }
  server.respond("/hang-up", ScriptedResponse::hangUp());
  server.respond("/loop", ScriptedResponse::text(302, "Found", "").header("Location", "/loop"));
  struct Case {
    std::string url;
    std::string failure;
  };
  // curl itself knows the file scheme, so that case pins down that the transport does not allow
  // it. The "/loop" response redirects to itself, so the transfer can end only through the limit
  // of 10 redirects.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/v1",
       "请求失败: Failed to connect to 127.0.0.1 port " + std::to_string(closedPort) +
           " after N ms: Couldn't connect to server"},
      {"htp://127.0.0.1/v1", "请求失败: Protocol \"htp\" not supported or disabled in libcurl"},
      {"file:///etc/hostname", "请求失败: Protocol \"file\" not supported or disabled in libcurl"},
      {"http://", "请求失败: URL using bad/illegal format or missing URL"},
      {"", "请求失败: URL using bad/illegal format or missing URL"},
      {server.url("/hang-up"), "请求失败: Empty reply from server"},
      {server.url("/loop"), "请求失败: Maximum (10) redirects followed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string llmId = "send-" + std::to_string(n++);
    CommandCall call = host.invoke("stream_llm", streamArgs(c.url, {}, kRound, llmId));
    ASSERT_TRUE(call.wait()) << c.url;
    ASSERT_FALSE(call.outcome().ok) << c.url;
    // Only the copy compared with the table has its timing replaced by "N ms". The chunk below is
    // checked against the untouched error, since both must carry the same number.
    EXPECT_EQ(withoutTimings(call.outcome().error), c.failure) << c.url;
    EXPECT_EQ(host.chunks.of(kRound, llmId),
              std::vector<Json>{errorChunk(kRound, llmId, call.outcome().error)});
  }
}

TEST_F(StreamLlm, HeadersThatCannotBeSentFailBeforeAnythingReachesTheWire) {
  struct Case {
    Json headers;
    std::string failure;
  };
  // A line break inside a value would start a header line of its own, here "Injected: 1", so it is
  // refused and not stripped. The value with a NUL byte is built with an explicit length of 3, as
  // the string would otherwise end after "a".
  const Case cases[] = {
      {{{"Bad Name", "v"}}, "请求失败: invalid HTTP header name \"Bad Name\""},
      {{{"", "v"}}, "请求失败: invalid HTTP header name \"\""},
      {{{"Na:me", "v"}}, "请求失败: invalid HTTP header name \"Na:me\""},
      {{{"X-Key", "a\r\nInjected: 1"}},
       "请求失败: invalid HTTP header value for \"X-Key\": control characters are not allowed"},
      {{{"X-Key", "a\nb"}},
       "请求失败: invalid HTTP header value for \"X-Key\": control characters are not allowed"},
      {{{"X-Key", std::string("a\0b", 3)}},
       "请求失败: invalid HTTP header value for \"X-Key\": control characters are not allowed"},
  };
  // A working response is prepared so that a request which slips through succeeds and trips the
  // check for failure.
  server.respond("/v1", ScriptedResponse::stream().piece("x"));
  int n = 0;
  for (const Case& c : cases) {
    std::string llmId = "header-" + std::to_string(n++);
    CommandCall call =
        host.invoke("stream_llm", streamArgs(server.url("/v1"), c.headers, kRound, llmId));
    ASSERT_TRUE(call.wait());
    ASSERT_FALSE(call.outcome().ok);
    EXPECT_EQ(call.outcome().error, c.failure);
    EXPECT_EQ(host.chunks.of(kRound, llmId),
              std::vector<Json>{errorChunk(kRound, llmId, c.failure)});
  }
  // Checked once after the loop, so it covers every case: the headers are judged before a
  // connection is opened.
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(StreamLlm, MalformedArgumentsFailWithTheGenericTextAndStartNothing) {
  Json valid = streamArgs(server.url("/v1"));
  struct Case {
    const char* member;
    // A JSON null is a value of its own and is reported as a wrong type, while a missing member is
    // reported as a missing key.
    std::optional<Json> value;  // nullopt: the member is missing
    std::string failure;
  };
  const Case cases[] = {
      {"llmId", std::nullopt,
       "invalid args `llmId` for command `stream_llm`: command stream_llm missing required key "
       "llmId"},
      {"roundId", Json(7),
       "invalid args `roundId` for command `stream_llm`: invalid type: integer `7`, expected a "
       "string"},
      {"headers", Json::array(),
       "invalid args `headers` for command `stream_llm`: invalid type: sequence, expected a map"},
      {"headers", Json{{"X-Num", 1}},
       "invalid args `headers` for command `stream_llm`: invalid type: integer `1`, expected a "
       "string"},
      {"body", Json(nullptr),
       "invalid args `body` for command `stream_llm`: invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so exactly one member is wrong and an earlier change
    // cannot hide the error under test.
    Json args = valid;
    if (c.value)
      args[c.member] = *c.value;
    else
      args.erase(c.member);
    CommandCall call = host.invoke("stream_llm", args);
    ASSERT_TRUE(call.wait());
    ASSERT_FALSE(call.outcome().ok);
    EXPECT_EQ(call.outcome().error, c.failure);
  }
  // A bad roundId or llmId leaves no key to address a chunk to, so the caller learns of these
  // failures from the outcome alone.
  EXPECT_TRUE(host.chunks.all().empty()) << "argument failures emit no chunk";
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(StreamLlm, CancelStreamNeedsOnlyAKey) {
  CommandCall missing = host.invoke("cancel_stream", Json::object());
  ASSERT_TRUE(missing.wait());
  EXPECT_EQ(missing.outcome().error,
            "invalid args `key` for command `cancel_stream`: command cancel_stream missing "
            "required key key");
  // The key "k" lacks the usual round and model form and belongs to no stream, yet it is accepted
  // as it stands.
  CommandCall twice = host.invoke("cancel_stream", {{"key", "k"}});
  CommandCall again = host.invoke("cancel_stream", {{"key", "k"}});
  ASSERT_TRUE(again.wait());
  EXPECT_TRUE(twice.outcome().ok);
  EXPECT_TRUE(again.outcome().ok);
  // takeMark reports whether the key was marked and removes the mark in the same step, which is
  // why the second call finds nothing.
  EXPECT_TRUE(host.appState.takeMark("k"));
  EXPECT_FALSE(host.appState.takeMark("k")) << "marking twice leaves one mark";
}

}  // namespace
}  // namespace kivotra::testsupport
