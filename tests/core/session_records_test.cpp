// Chat records: the title rule, fresh responses, reading stored records, and the record text
// built from cached pieces.
#include "core/chat/session_records.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "core/base/json_util.h"
#include "core/base/utf16.h"
#include "core/chat/session_text.h"

namespace kivotra::chat {
namespace {

Json parse(const char* text) {
  auto parsed = base::parseJson(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Json());
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

struct TitleCase {
  const char* name;
  std::string message;
  std::string title;
};
void PrintTo(const TitleCase& c, std::ostream* os) {
  *os << c.name;
}

class SessionTitleCases : public ::testing::TestWithParam<TitleCase> {};

TEST_P(SessionTitleCases, TakesTheFirstThirtyUnits) {
  EXPECT_EQ(sessionTitleFromMessage(GetParam().message), GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(
    Chat, SessionTitleCases,
    ::testing::Values(TitleCase{"Short", "你好", "你好"},
                      TitleCase{"ThirtyUnitsAsTheyAre", repeat("a", 30), repeat("a", 30)},
                      TitleCase{"ThirtyOneUnitsCut", repeat("a", 31), repeat("a", 30) + "…"},
                      // Counted in UTF-16 units, not bytes: 30 CJK characters are 90 bytes.
                      TitleCase{"ThirtyCjkCharacters", repeat("字", 30), repeat("字", 30)},
                      TitleCase{"ThirtyOneCjkCharacters", repeat("字", 31), repeat("字", 30) + "…"},
                      // Characters beyond U+FFFF count two units each.
                      TitleCase{"FifteenEmojiAreThirtyUnits", repeat("😀", 15), repeat("😀", 15)},
                      // A cut through a surrogate pair keeps the half that falls inside, as U+FFFD.
                      TitleCase{"CutThroughAPair", repeat("a", 29) + "😀",
                                repeat("a", 29) + "\uFFFD…"},
                      TitleCase{"LineBreaksKept", "a\nb", "a\nb"}));

TEST(ChatRecords, FreshResponse) {
  EXPECT_EQ(base::dumpJson(responseToJson(freshResponse("m1"))),
            R"({"llmId":"m1","content":"","status":"pending","ttft":0,"totalTime":0,)"
            R"("totalTokens":0,"avgTps":0,"currentTps":0,"speedDots":[],"tokenBuffer":0})");
}

// The views' snapshot writes the dots as a palette and index/speed pairs; a response whose dots
// carry members of their own keeps the objects.
TEST(ChatRecords, CompactDotsForTheSnapshot) {
  const char* dots[] = {
      R"([{"color":"#10b981","tps":97},{"color":"#ef4444"},{"color":"#10b981","tps":85}])",
      R"([{"color":"#f87171","tps":0,"glow":1},{"color":"#00d4aa"}])",
      "[]",
  };
  const char* written[] = {
      R"({"palette":["#10b981","#ef4444"],"dots":[0,97,1,null,0,85]})",
      R"([{"color":"#f87171","tps":0,"glow":1},{"color":"#00d4aa"}])",
      R"({"palette":[],"dots":[]})",
  };
  for (std::size_t i = 0; i < std::size(dots); ++i) {
    ModelResponse response = responseFromJson(
        parse((std::string(R"({"llmId":"m","speedDots":)") + dots[i] + "}").c_str()));
    Json compact = responseToJson(response, DotsForm::Compact);
    EXPECT_EQ(base::dumpJson(compact.at("speedDots")), written[i]);
    EXPECT_EQ(base::dumpJson(responseToJson(response).at("speedDots")), dots[i]);
    // Everything else is written as ever.
    compact.erase("speedDots");
    Json objects = responseToJson(response);
    objects.erase("speedDots");
    EXPECT_EQ(compact, objects);
  }
}

struct StoredResponseCase {
  const char* name;
  const char* stored;
  const char* expected;  // responseToJson of what was read
};
void PrintTo(const StoredResponseCase& c, std::ostream* os) {
  *os << c.name;
}

class StoredResponseCases : public ::testing::TestWithParam<StoredResponseCase> {};

TEST_P(StoredResponseCases, ReadsAndWritesBack) {
  EXPECT_EQ(base::dumpJson(responseToJson(responseFromJson(parse(GetParam().stored)))),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Chat, StoredResponseCases,
    ::testing::Values(
        StoredResponseCase{
            "FailedResponseWithUnknownMembersEverywhere",
            R"({"llmId":"m","content":"部分","status":"error","ttft":120,"totalTime":0,)"
            R"("totalTokens":3,"avgTps":0,"currentTps":9,"speedDots":[{"color":"#f87171",)"
            R"("tps":0,"glow":1},{"color":"#00d4aa"}],"tokenBuffer":0,"error":"HTTP 500: x",)"
            R"("note":{"a":[1]}})",
            R"({"llmId":"m","content":"部分","status":"error","ttft":120,"totalTime":0,)"
            R"("totalTokens":3,"avgTps":0,"currentTps":9,"speedDots":[{"color":"#f87171",)"
            R"("tps":0,"glow":1},{"color":"#00d4aa"}],"tokenBuffer":0,"error":"HTTP 500: x",)"
            R"("note":{"a":[1]}})"},
        // A response saved mid-stream is loaded with the status it had.
        StoredResponseCase{
            "StreamingStaysStreaming", R"({"llmId":"m","status":"streaming","content":"ab"})",
            R"({"llmId":"m","content":"ab","status":"streaming","ttft":0,"totalTime":0,)"
            R"("totalTokens":0,"avgTps":0,"currentTps":0,"speedDots":[],"tokenBuffer":0})"},
        StoredResponseCase{
            "MissingAndMistypedTakeFreshValues",
            R"({"llmId":"m","status":"thinking","ttft":"5","speedDots":{"color":"#fff"},)"
            R"("error":null,"tokenBuffer":0.5})",
            R"({"llmId":"m","content":"","status":"pending","ttft":0,"totalTime":0,)"
            R"("totalTokens":0,"avgTps":0,"currentTps":0,"speedDots":[],"tokenBuffer":0.5})"}));

TEST(ChatRecords, StoredSessionWithoutIdsGetsThem) {
  ChatSession session = sessionFromJson(parse(R"({"rounds":[{"userMessage":"hi"}, 3]})"));
  EXPECT_EQ(session.title, kNewSessionTitle);
  EXPECT_FALSE(session.id.empty());
  ASSERT_EQ(session.rounds.size(), 1u);  // the element that is no object is dropped
  EXPECT_FALSE(session.rounds[0]->id.empty());
}

// A session whose rounds hold members of every kind: unicode, escapes and unknown members.
ChatSession sampleSession() {
  return sessionFromJson(parse(
      R"({"id":"s","title":"引号 \" 与 \\ ","createdAt":1,"updatedAt":2,"pinned":true,)"
      R"("rounds":[{"id":"r1","userMessage":"第一\n行","timestamp":2,"responses":[)"
      R"({"llmId":"a","content":"x","status":"done","speedDots":[{"color":"#4ade80","tps":60}]},)"
      R"({"llmId":"b","status":"error","error":"失败","extra":1}],"tag":"t"},)"
      R"({"id":"r2","userMessage":"😀","timestamp":3,"responses":[]}]})"));
}

TEST(ChatRecords, CachedTextIsTheRecordsJsonText) {
  ChatSession session = sampleSession();
  EXPECT_EQ(*sessionText(session), base::dumpJson(sessionToJson(session)));
  EXPECT_EQ(*roundText(*session.rounds[0]), base::dumpJson(roundToJson(*session.rounds[0])));
}

TEST(ChatRecords, ACopyMadeForAChangeDoesNotReuseTheOriginalsText) {
  ChatSession session = sampleSession();
  std::string before = *sessionText(session);
  ChatSession renamed = session;  // rounds stay shared, and so do their texts
  renamed.title = "新标题";
  EXPECT_TRUE(renamed.rounds[0]->text.filled());
  EXPECT_FALSE(renamed.text.filled());
  EXPECT_EQ(*sessionText(renamed), base::dumpJson(sessionToJson(renamed)));
  EXPECT_EQ(*sessionText(session), before);
}

}  // namespace
}  // namespace kivotra::chat

namespace kivotra::chat {
namespace {

// A summary read in one pass over a stored session says what reading it whole would.
TEST(SessionSummaryFromText, AgreesWithTheSessionReadWhole) {
  const char* texts[] = {
      R"({"id":"s","title":"问","createdAt":5,"updatedAt":9,"rounds":[{"id":"r"},{"id":"q"}]})",
      R"({"title":"only created","createdAt":7,"rounds":[]})",
      R"({"rounds":[1,{"id":"r","title":"not mine","createdAt":99},[],{"rounds":[{}]}]})",
      R"({"title":3,"createdAt":"x","rounds":{"id":"r"},"extra":{"title":"deep"}})",
      // A member given twice counts with its last value, whatever the first was.
      R"({"rounds":[{},{}],"rounds":[{}],"title":"a","title":{"x":1},)"
      R"("createdAt":4,"createdAt":[5]})",
      R"({"rounds":[{}],"rounds":7,"updatedAt":1,"updatedAt":{}})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::optional<ChatSession> summary = sessionSummaryFromText("key", text);
    ASSERT_TRUE(summary.has_value());
    ChatSession whole = sessionFromJson(Json::parse(text));
    EXPECT_EQ(summary->id, "key");
    EXPECT_EQ(summary->title, whole.title);
    EXPECT_EQ(summary->createdAt, whole.createdAt);
    EXPECT_EQ(summary->updatedAt, whole.updatedAt);
    EXPECT_EQ(roundCount(*summary), whole.rounds.size());
    EXPECT_TRUE(isSummaryOnly(*summary));
  }
  for (const char* broken : {"[1,2]", "{\"title\":", "", "\"text\""})
    EXPECT_FALSE(sessionSummaryFromText("key", broken).has_value()) << broken;
}

}  // namespace
}  // namespace kivotra::chat
