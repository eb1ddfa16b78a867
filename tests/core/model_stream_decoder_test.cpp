// The stream decoder: every fixture body in fixtures/sse/ (NAME.sse, with NAME.json saying what
// it must yield, a stream or a body answered whole) is fed whole, byte by byte, cut in two at every
// position and in uneven pieces; each way must yield the same text pieces, tool calls and error.
// Then the rules that are about how pieces arrive, and the JSON reader's acceptance checked against
// a strict parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/model/provider_event.h"
#include "core/model/stream_decoder.h"
#include "core/model/tool_call_accumulator.h"

namespace kivotra::model {
namespace {

// Built from __FILE__, so the fixtures are looked for beside this source file and not in the
// directory the test is started from. They must still be at that path when the test runs.
const std::filesystem::path kFixtures =
    std::filesystem::path(__FILE__).parent_path() / "fixtures" / "sse";

// Binary mode keeps CR LF pairs and other bytes as they stand, which the line cutting under test
// depends on. A file that can't be opened comes back as an empty string, not as an error.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// What one way of feeding produced. An empty error means that neither the pieces nor the end of
// the body reported one.
struct Decoded {
  std::vector<std::string> texts;
  std::vector<ToolCall> toolCalls;
  std::optional<std::string> error;
};

// The cuts are end offsets in ascending order, none past the end of the stream, and the rest after
// the last cut is fed as a final piece. Ten bytes with cuts {3, 7} are fed as [0,3), [3,7) and
// [7,10); with no cuts the stream goes in whole. An offset below the previous one would make end -
// start wrap around, as both are unsigned.
Decoded decodeInPieces(const std::string& stream, const std::vector<std::size_t>& cuts,
                       RequestFormat format, bool readToolCalls) {
  // Declared before the decoder, which is given a pointer to it, so that it is destroyed after the
  // decoder.
  ToolCallAccumulator accumulator;
  StreamDecoder decoder(format, readToolCalls ? &accumulator : nullptr);
  Decoded out;
  std::size_t start = 0;
  auto feed = [&](std::size_t end) {
    for (std::string& text : decoder.feed(std::string_view(stream).substr(start, end - start)))
      out.texts.push_back(std::move(text));
    start = end;
  };
  for (std::size_t cut : cuts)
    feed(cut);
  feed(stream.size());
  out.error = decoder.error();
  // finish() is asked only while there is no error, because its result is assigned over out.error
  // and would replace the one feed() had found.
  if (!out.error) {
    // The end of the body: one that held no stream is read whole.
    StreamDecoder::BodyEnd tail = decoder.finish();
    for (std::string& text : tail.texts)
      out.texts.push_back(std::move(text));
    out.error = tail.error;
  }
  // Collected after an error too, so an expectation can name both. Without readToolCalls the
  // decoder was given no accumulator, and this one has received nothing.
  out.toolCalls = accumulator.finish();
  return out;
}

// One body with its expectation. The checks read the keys "format" and "texts", which must be
// present, and "readToolCalls", "toolCalls", "error" and "about", which may be left out.
struct Fixture {
  std::string name;
  std::string stream;
  Json expected;
};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> all;
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) {
    // The .json files are skipped here and reached through their .sse partner. A body without a
    // partner gives an empty text to Json::parse, which throws and fails the test.
    if (entry.path().extension() != ".sse") continue;
    std::filesystem::path expectation = entry.path();
    expectation.replace_extension(".json");
    all.push_back(
        {entry.path().stem().string(), readFile(entry.path()), Json::parse(readFile(expectation))});
  }
  // A directory is listed in no particular order. Sorting fixes the order of the fixtures, and
  // with it the uneven cuts, since one random generator is drawn on across all of them.
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return all;
}

// Leaving out "toolCalls" or "error" in an expectation is a claim too: the decoding must then have
// yielded none. The trace puts the fixture's name, the way of feeding and its "about" text on each
// failure.
void expectYields(const Fixture& fixture, const Decoded& got, const std::string& how) {
  SCOPED_TRACE(fixture.name + " fed " + how + " (" + fixture.expected.value("about", "") + ")");
  const Json& want = fixture.expected;
  // The pieces are compared one by one and not joined, so {"ab"} does not equal {"a", "b"}.
  // Cutting the input elsewhere must not change how the text is divided.
  EXPECT_EQ(got.texts, want["texts"].get<std::vector<std::string>>());
  if (want.contains("toolCalls")) {
    Json calls = Json::array();
    for (const ToolCall& call : got.toolCalls)
      calls.push_back(toJson(call));
    EXPECT_EQ(calls, want["toolCalls"]);
  } else {
    EXPECT_TRUE(got.toolCalls.empty());
  }
  if (want.contains("error")) {
    EXPECT_EQ(got.error, std::optional<std::string>(want["error"].get<std::string>()));
  } else {
    EXPECT_EQ(got.error, std::nullopt);
  }
}

TEST(StreamDecoderFixtures, EveryWayOfCuttingYieldsTheSame) {
  std::vector<Fixture> all = fixtures();
  // Without this a directory with few or no fixtures would let the loop below pass without
  // checking much.
  ASSERT_GE(all.size(), 10u) << "fixtures missing in " << kFixtures;
  // A fixed seed, so a failure with uneven pieces comes back on the next run.
  std::mt19937 random(7);
  for (const Fixture& fixture : all) {
    // A format other than "anthropic" is taken as OpenAI-compatible, so a misspelt one shows up as
    // wrong texts and not as a bad fixture.
    RequestFormat format = fixture.expected["format"] == "anthropic"
                               ? RequestFormat::Anthropic
                               : RequestFormat::OpenAiCompatible;
    bool tools = fixture.expected.value("readToolCalls", false);
    const std::string& stream = fixture.stream;
    expectYields(fixture, decodeInPieces(stream, {}, format, tools), "whole");

    // The cuts run from 1 to size - 1. Offset 0 would add an empty first piece, and the end is
    // added by decodeInPieces itself.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i)
      everyByte.push_back(i);
    expectYields(fixture, decodeInPieces(stream, everyByte, format, tools), "byte by byte");

    // Compared with the whole feeding, which has just been held against the expectation. ASSERT
    // ends the test at the first bad cut, where EXPECT could report one failure per byte. A body
    // of n bytes is decoded 2(n - 1) times here, so the time grows with the square of its length.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
      Decoded got = decodeInPieces(stream, {cut}, format, tools);
      Decoded whole = decodeInPieces(stream, {}, format, tools);
      ASSERT_EQ(got.texts, whole.texts) << fixture.name << " cut at byte " << cut;
      ASSERT_EQ(got.toolCalls, whole.toolCalls) << fixture.name << " cut at byte " << cut;
      ASSERT_EQ(got.error, whole.error) << fixture.name << " cut at byte " << cut;
    }

    std::vector<std::size_t> uneven;
    for (std::size_t at = 0;;) {
      // Steps of 1 to 97 bytes. The added 1 guarantees progress, without which a remainder of 0
      // would repeat the same offset.
      at += 1 + random() % 97;
      if (at >= stream.size()) break;
      uneven.push_back(at);
    }
    expectYields(fixture, decodeInPieces(stream, uneven, format, tools), "in uneven pieces");
  }
}

// How text comes out as pieces arrive: a step is one piece and what feeding it must return.
struct FeedCase {
  const char* name;
  RequestFormat format;
  std::vector<std::pair<std::string, std::vector<std::string>>> steps;
};
// Names the case in test output instead of its bytes.
void PrintTo(const FeedCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamDecoderFeeding : public ::testing::TestWithParam<FeedCase> {};

// One decoder serves all steps of a case, so what a step leaves unfinished must be carried into
// the next. The expected list is what that one call returns, not the total so far.
TEST_P(StreamDecoderFeeding, YieldsEachLineOnceWhenItCompletes) {
  const FeedCase& c = GetParam();
  StreamDecoder decoder(c.format);
  for (std::size_t i = 0; i < c.steps.size(); ++i)
    EXPECT_EQ(decoder.feed(c.steps[i].first), c.steps[i].second) << "step " << i;
}

// Both lines come without a line end, so that a case decides where the CR or LF arrives.
const std::string kA = R"(data: {"choices":[{"delta":{"content":"A"}}]})";
const std::string kB = R"(data: {"choices":[{"delta":{"content":"B"}}]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamDecoderFeeding,
    ::testing::Values(
        FeedCase{"line split in two",
                 RequestFormat::OpenAiCompatible,
                 {{kA.substr(0, 20), {}}, {kA.substr(20) + "\n", {"A"}}}},
        FeedCase{"line feed arrives alone",
                 RequestFormat::OpenAiCompatible,
                 {{kA, {}}, {"\n", {"A"}}, {"\n", {}}}},
        FeedCase{"two lines in one piece",
                 RequestFormat::OpenAiCompatible,
                 {{kA + "\n\n" + kB + "\n\n", {"A", "B"}}}},
        FeedCase{"end of one line and a whole next line",
                 RequestFormat::OpenAiCompatible,
                 {{kA.substr(0, 5), {}}, {kA.substr(5) + "\n" + kB + "\n", {"A", "B"}}}},
        FeedCase{"CR of CR LF in the next piece",
                 RequestFormat::OpenAiCompatible,
                 {{kA + "\r", {}}, {"\n", {"A"}}}},
        FeedCase{"a line spread over many pieces",
                 RequestFormat::OpenAiCompatible,
                 {{"da", {}},
                  {"ta:", {}},
                  {R"( {"choices":[{"del)", {}},
                  {R"(ta":{"content":"x"}}]})", {}},
                  {"\n", {"x"}}}},
        FeedCase{"empty pieces",
                 RequestFormat::OpenAiCompatible,
                 {{"", {}}, {kA + "\n", {"A"}}, {"", {}}}},
        FeedCase{"anthropic event name and data in separate pieces",
                 RequestFormat::Anthropic,
                 {{"event: content_block_delta\n", {}},
                  {R"(data: {"type":"content_block_delta","delta":{"text":"T"}})", {}},
                  {"\n\n", {"T"}}}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "empty pieces" becomes
      // "empty_pieces". Two names that differ only in punctuation would collide. The cast is
      // needed because isalnum is undefined for negative char values.
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(StreamDecoderError, PiecesAfterTheErrorInTheSamePieceAreNotYielded) {
  StreamDecoder decoder(RequestFormat::OpenAiCompatible);
  // Three lines in one piece: a text, an error, a text. The text before the error is still
  // returned, the one after it is dropped, and so is whatever later calls bring.
  auto texts = decoder.feed(kA + "\n" + R"(data: {"error":{"message":"boom"}})" + "\n" + kB + "\n");
  EXPECT_EQ(texts, std::vector<std::string>{"A"});
  EXPECT_EQ(decoder.error(), "流传输错误: boom");
  EXPECT_TRUE(decoder.feed(kB + "\n").empty());
  EXPECT_EQ(decoder.error(), "流传输错误: boom") << "the first error stays";
}

TEST(StreamDecoderError, ToolFragmentsAreNotReadWithoutAnAccumulator) {
  // The text client ignores tool calls: a malformed fragment list must not cost it the text.
  StreamDecoder decoder(RequestFormat::OpenAiCompatible);
  auto texts =
      decoder.feed(R"(data: {"choices":[{"delta":{"content":"t","tool_calls":[{"index":"x"}]}}]})"
                   "\n");
  EXPECT_EQ(texts, std::vector<std::string>{"t"});
}

// --- limits: what a broken or hostile server cannot make the decoder hold ---

TEST(StreamDecoderLimits, ALinePastTheLimitFailsAtOnceHoweverItArrives) {
  // The JSON string opened here is not closed and no line end follows, so the decoder has to hold
  // the line as it grows.
  const std::string start = R"(data: {"choices":[{"delta":{"content":")";
  // The message spells out 16 MiB, so it has to change together with kStreamLineLimit.
  const std::string expected = "流传输错误: a line of the event stream is longer than 16 MiB";
  std::string filler(1u << 20, 'x');
  struct Way {
    const char* name;
    std::size_t pieceBytes;
  };
  // Mebibyte pieces grow the held line; one piece longer than the limit holds a whole line.
  for (Way way : {Way{"in pieces", filler.size()}, Way{"in one piece", kStreamLineLimit + 1}}) {
    SCOPED_TRACE(way.name);
    StreamDecoder decoder(RequestFormat::OpenAiCompatible);
    // A line completed before the long one still gives its text, so the failure costs only what
    // comes after.
    EXPECT_EQ(decoder.feed(kA + "\n"), std::vector<std::string>{"A"});
    std::string line = start;
    // Stops at the first size past the limit. With 16 MiB and the 39 bytes of start, sixteen
    // fillers give 16 MiB + 39 bytes. In mebibyte pieces the first sixteen bring exactly the
    // limit, and the seventeenth, the last 39 bytes, goes past it.
    while (line.size() <= kStreamLineLimit)
      line += filler;
    std::size_t fed = 0;
    for (; fed < line.size() && !decoder.error(); fed += way.pieceBytes)
      EXPECT_TRUE(decoder.feed(std::string_view(line).substr(fed, way.pieceBytes)).empty());
    EXPECT_EQ(decoder.error(), expected);
    EXPECT_TRUE(decoder.lineTooLong());
    // fed is advanced after the failing piece as well, hence the allowance of one piece. In the
    // example above it ends at 17 MiB, which is just the limit plus one piece.
    EXPECT_LE(fed, kStreamLineLimit + way.pieceBytes) << "failed as soon as the line was too long";
    EXPECT_TRUE(decoder.feed("\n" + kB + "\n").empty()) << "nothing after the failure";
  }
}

TEST(StreamDecoderLimits, ALineJustWithinTheLimitIsRead) {
  const std::string start = R"(data: {"choices":[{"delta":{"content":")";
  const std::string end = R"("}}]})";
  // Sized so that start, text and end together are exactly kStreamLineLimit bytes. The limit is
  // therefore inclusive, and the line feed sent afterwards does not count towards it.
  std::string text(kStreamLineLimit - start.size() - end.size(), 'y');
  StreamDecoder decoder(RequestFormat::OpenAiCompatible);
  std::string line = start + text + end;
  ASSERT_EQ(line.size(), kStreamLineLimit);
  for (std::size_t at = 0; at < line.size(); at += 1u << 20)
    EXPECT_TRUE(decoder.feed(std::string_view(line).substr(at, 1u << 20)).empty());
  EXPECT_EQ(decoder.feed("\n"), std::vector<std::string>{text});
  EXPECT_FALSE(decoder.error());
}

TEST(StreamDecoderLimits, DeepNestingInAWholeBodyIsNoCompletion) {
  // The body answered whole goes through the full JSON parser, which must not recurse either.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  StreamDecoder decoder(RequestFormat::OpenAiCompatible);
  EXPECT_TRUE(decoder.feed(deep).empty());
  StreamDecoder::BodyEnd end = decoder.finish();
  EXPECT_TRUE(end.texts.empty());
  // The error quotes the start of the body, cut to 300 of its 200000 brackets, so a huge reply
  // does not become a huge message.
  EXPECT_EQ(end.error, "HTTP 200: " + std::string(300, '['));
}

// --- the JSON reader under the decoder ---

struct JsonCase {
  const char* text;
  bool valid;
};

// The return value tells whether the text is JSON, not whether it holds anything of use: {}, []
// and a bare string all count as read. Both formats, with and without tool calls, must give the
// same verdict.
TEST(ProviderEventReader, AcceptsExactlyValidJson) {
  const JsonCase cases[] = {
      {R"({})", true},
      {R"([])", true},
      {R"( {"a" : [1, -0, 0.5, 1e5, 1E+5, 2.5e-3, true, false, null, "s", {}, []]} )", true},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":-})", false},
      {R"({"a":1e})", false},
      {R"({"a":+1})", false},
      {R"({"a":tru})", false},
      {R"({"a":nul})", false},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {R"([,1])", false},
      {R"({"a" 1})", false},
      {R"({"a":1 "b":2})", false},
      {R"({a:1})", false},
      {R"({'a':1})", false},
      {R"({"a":"\q"})", false},
      {R"({"a":"\u00G0"})", false},
      {"{\"a\":\"tab\there\"}", false},
      {R"({"a":"x")", false},
      {R"({"a":[})", false},
      {R"({"a":1}})", false},
      {R"({"a":1}{"b":2})", false},
      {R"()", false},
      {R"(   )", false},
      {R"(NaN)", false},
      {R"("\ud800")", true},  // a lone surrogate is read as U+FFFD, not refused
  };
  // One event is reused for all calls, and only the return value is looked at.
  ProviderEvent event;
  for (const JsonCase& c : cases) {
    EXPECT_EQ(readProviderEvent(c.text, RequestFormat::OpenAiCompatible, true, event), c.valid)
        << c.text;
    EXPECT_EQ(readProviderEvent(c.text, RequestFormat::Anthropic, false, event), c.valid) << c.text;
  }
}

TEST(ProviderEventReader, DeepNestingIsSkippedWithoutRecursion) {
  // The nesting sits under a key the reader has no use for, and the content comes after it.
  // Finding "deep" therefore proves that the reader got across all 200000 levels and went on at
  // the right place.
  std::string deep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') +
                     R"(,"choices":[{"delta":{"content":"deep"}}]})";
  ProviderEvent event;
  ASSERT_TRUE(readProviderEvent(deep, RequestFormat::OpenAiCompatible, false, event));
  EXPECT_EQ(event.text, "deep");
}

TEST(ProviderEventReader, AgreesWithAStrictParserOnMutatedPayloads) {
  // Small random edits of real payloads: wherever the strict parser says "not JSON" the line
  // must be skipped, and wherever it parses the line must be read.
  const std::string seeds[] = {
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"Hi \"there\"","tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":"{\"a\":[1,2.5e3,-0.1]}"}}]},"finish_reason":null}],"usage":null})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\nb"}})",
      R"({"error":{"message":"m","code":[true,false,null,{}]}})",
  };
  // Made of JSON's punctuation, digits and the letters of true, false and null, so that an edit
  // tends to touch the syntax and can also turn one valid text into another.
  const std::string alphabet = "{}[]:,\"\\ 0123456789.eE+-tfnrulsa";
  std::mt19937 random(12345);
  ProviderEvent event;
  int agreedInvalid = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = seeds[random() % 3];
    int edits = 1 + random() % 3;
    for (int e = 0; e < edits; ++e) {
      // The position may be one past the last character. An insertion there appends, while the
      // other two edits check for it and leave the text alone.
      std::size_t at = random() % (text.size() + 1);
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = alphabet[random() % alphabet.size()];
      }
    }
    bool strict = Json::accept(text);
    bool ours = readProviderEvent(text, RequestFormat::OpenAiCompatible, true, event);
    ASSERT_EQ(ours, strict) << text;
    // Counts the rejected texts. Agreement would mean little if nearly all of the 30000 texts were
    // still valid, so the end of the test asks for more than 1000 broken ones.
    agreedInvalid += strict ? 0 : 1;
  }
  EXPECT_GT(agreedInvalid, 1000) << "the mutations should break most payloads";
}

}  // namespace
}  // namespace kivotra::model

namespace kivotra::model {
namespace {

// Reasoning pieces and token counts, as both formats send them.
struct UsageCase {
  const char* name;
  RequestFormat format;
  std::string stream;
  std::vector<std::string> texts;
  std::vector<std::string> reasoning;
  // nullopt means that the stream held no usage object; an empty TokenUsage means that there was
  // one but none of its counts could be used.
  std::optional<TokenUsage> usage;
};

TEST(StreamDecoderUsage, ReasoningApartAndTheCountsOfTheStream) {
  const RequestFormat openAi = RequestFormat::OpenAiCompatible;
  const RequestFormat anthropic = RequestFormat::Anthropic;
  // In the Anthropic case the 20 input tokens and the 5 read from cache add up to 25, and the 42
  // output tokens of message_delta replace the 1 of message_start. Its signature_delta appears
  // neither as text nor as reasoning. In the last case -1 and the string "3" are passed over
  // without an error.
  const UsageCase cases[] = {
      {"OpenAI: reasoning_content, then content, then the usage chunk with empty choices",
       openAi,
       "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"reasoning_content\":\"Hm\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\", yes\",\"content\":null}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}],\"usage\":null}\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":34,"
       "\"total_tokens\":46,\"completion_tokens_details\":{\"reasoning_tokens\":5}}}\n\n"
       "data: [DONE]\n\n",
       {"Hi"},
       {"Hm", ", yes"},
       TokenUsage{12, 34, 5}},
      {"OpenAI: a server that names it reasoning",
       openAi,
       "data: {\"choices\":[{\"delta\":{\"reasoning\":\"think\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n",
       {"ok"},
       {"think"},
       std::nullopt},
      {"Anthropic: a thinking block, a text block, message_start and message_delta counts",
       anthropic,
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\","
       "\"content\":[],\"usage\":{\"input_tokens\":20,\"cache_read_input_tokens\":5,"
       "\"output_tokens\":1}}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"Let me\"}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"signature_delta\",\"signature\":\"abc\"}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
       "\"delta\":{\"type\":\"text_delta\",\"text\":\"Yes\"}}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
       "\"end_turn\"},\"usage\":{\"output_tokens\":42}}\n\n",
       {"Yes"},
       {"Let me"},
       TokenUsage{25, 42, std::nullopt}},
      {"a usage that is no object, and counts that are no whole numbers, say nothing",
       openAi,
       "data: {\"choices\":[],\"usage\":\"lots\"}\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":\"3\"}}\n\n",
       {},
       {},
       TokenUsage{}},
  };
  for (const UsageCase& c : cases) {
    // Whole, and byte by byte: the same.
    for (std::size_t step : {c.stream.size(), std::size_t(1)}) {
      StreamDecoder decoder(c.format);
      // Must come before the first piece, as reasoning that arrives without this call is not kept.
      decoder.collectReasoning();
      std::vector<std::string> texts, reasoning;
      for (std::size_t at = 0; at < c.stream.size(); at += step) {
        for (std::string& text : decoder.feed(std::string_view(c.stream).substr(at, step)))
          texts.push_back(std::move(text));
        // Taken after each piece. A call must hand over only what came since the last one, or the
        // byte-by-byte pass would list the same piece again and again.
        for (std::string& piece : decoder.takeReasoning())
          reasoning.push_back(std::move(piece));
      }
      EXPECT_EQ(texts, c.texts) << c.name;
      EXPECT_EQ(reasoning, c.reasoning) << c.name;
      EXPECT_EQ(decoder.usage(), c.usage) << c.name;
      EXPECT_EQ(decoder.error(), std::nullopt) << c.name;
    }
  }
}

// No collectReasoning() here: the reasoning must appear neither in the returned texts nor in
// takeReasoning().
TEST(StreamDecoderUsage, ReasoningIsNotCollectedUnlessAskedAndNeverBecomesText) {
  StreamDecoder decoder(RequestFormat::OpenAiCompatible);
  EXPECT_TRUE(
      decoder.feed("data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"x\"}}]}\n").empty());
  EXPECT_TRUE(decoder.takeReasoning().empty());
}

}  // namespace
}  // namespace kivotra::model
