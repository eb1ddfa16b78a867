// The parts of a chat request that are pure: each model's own history, the composed system
// prompt, the tool round limit and the tool lines shown in an answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/json_util.h"
#include "core/chat/chat_history.h"
#include "core/chat/chat_tools.h"
#include "core/chat/system_prompt.h"

namespace kivotra::chat {
namespace {

using model::ChatMessage;

// A round "m{n}" answered by each (model, status, text).
struct Answer {
  const char* llmId;
  ResponseStatus status;
};
// Builds one finished round. Each answer's content is its llmId followed by the round number, so
// "A4" in an expectation can only be A's answer in round 4. Responses keep the order of `answers`,
// which a later test relies on when it picks B's answer by index.
RoundPtr round(int n, std::vector<Answer> answers) {
  auto r = std::make_shared<ChatRound>();
  r->id = "r" + std::to_string(n);
  r->userMessage = "m" + std::to_string(n);
  for (const Answer& a : answers) {
    ModelResponse response = freshResponse(a.llmId);
    response.status = a.status;
    response.content = std::string(a.llmId) + std::to_string(n);
    r->responses.push_back(std::make_shared<const ModelResponse>(std::move(response)));
  }
  return r;
}

// Rounds 1..4: A fails round 3; B answers all; C takes part in round 4 only, still streaming.
std::vector<RoundPtr> fourRounds() {
  using S = ResponseStatus;
  return {round(1, {{"A", S::Done}, {"B", S::Done}}), round(2, {{"A", S::Done}, {"B", S::Done}}),
          round(3, {{"A", S::Error}, {"B", S::Done}}),
          round(4, {{"A", S::Done}, {"B", S::Done}, {"C", S::Streaming}})};
}

struct HistoryCase {
  const char* name;
  const char* llmId;
  std::int64_t contextRounds;
  // Oldest first. An empty list means the model gets no history at all, not even user messages.
  std::vector<std::string> expected;  // "role:content"
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HistoryCase. It makes a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const HistoryCase& c, std::ostream* os) {
  *os << c.name;
}

class BuildHistoryCases : public ::testing::TestWithParam<HistoryCase> {};

// The count selects the latest rounds first, and unusable ones are dropped afterwards without
// being replaced. For A with 2, the window is rounds 3 and 4; round 3 failed, so only m4 and A4
// remain and round 2 is not pulled in. A dropped round loses its user message too, which keeps
// questions and answers paired.
TEST_P(BuildHistoryCases, KeepsOnlyThisModelsFinishedExchanges) {
  const HistoryCase& c = GetParam();
  std::vector<RoundPtr> rounds = fourRounds();
  std::vector<std::string> got;
  // A message without content would show up as "<null>" in the comparison, so it can't pass for an
  // empty text.
  for (const ChatMessage& m : buildHistory(rounds, c.llmId, c.contextRounds))
    got.push_back(m.role + ":" + m.content.value_or("<null>"));
  EXPECT_EQ(got, c.expected);
}

// C with 3 covers rounds 2 to 4: it is absent from 2 and 3 and still streaming in 4, so nothing is
// left. A with 10 takes all four rounds and skips only the failed third.
INSTANTIATE_TEST_SUITE_P(
    ChatHistory, BuildHistoryCases,
    ::testing::Values(HistoryCase{"ZeroRoundsGivesNothing", "B", 0, {}},
                      HistoryCase{"FailedRoundStillCounts", "A", 2, {"user:m4", "assistant:A4"}},
                      HistoryCase{"OtherModelSeesBothRounds",
                                  "B",
                                  2,
                                  {"user:m3", "assistant:B3", "user:m4", "assistant:B4"}},
                      HistoryCase{"MoreRoundsThanThereAre",
                                  "A",
                                  10,
                                  {"user:m1", "assistant:A1", "user:m2", "assistant:A2", "user:m4",
                                   "assistant:A4"}},
                      HistoryCase{"UnfinishedAnswerIsLeftOut", "C", 3, {}},
                      HistoryCase{"NegativeCountGivesNothing", "B", -1, {}}));

TEST(ChatHistory, AnEmptyAnswerIsLeftOutWithItsQuestion) {
  // An assistant turn without text is refused by the Anthropic API: every later round would fail.
  std::vector<RoundPtr> rounds = fourRounds();
  for (const char* empty : {"", " \n\t"}) {
    // Copying the round copies its response pointers, so A's answer stays shared and only B's slot
    // is replaced. Responses are held as pointers to const, hence the edited copy of B's answer.
    // The second pass starts from the round changed by the first, which is harmless because it
    // overwrites the same content.
    auto second = std::make_shared<ChatRound>(*rounds[1]);
    ModelResponse answered = *second->responses[1];  // B's done answer of round 2
    answered.content = empty;
    second->responses[1] = std::make_shared<const ModelResponse>(std::move(answered));
    rounds[1] = second;
    std::vector<std::string> got;
    // Three rounds reach back to round 2, whose blank answer takes m2 out with it. Round 1 doesn't
    // fill the gap, so m1 must not appear.
    for (const ChatMessage& m : buildHistory(rounds, "B", 3))
      got.push_back(m.role + ":" + m.content.value_or("<null>"));
    EXPECT_EQ(got, (std::vector<std::string>{"user:m3", "assistant:B3", "user:m4", "assistant:B4"}))
        << "content \"" << empty << "\"";
  }
}

TEST(ChatHistory, MessagesAreSystemThenHistoryThenUser) {
  std::vector<ChatMessage> history{ChatMessage::user("old"), ChatMessage::assistant("answer")};
  EXPECT_EQ(modelMessages("S", history, "new"),
            (std::vector<ChatMessage>{ChatMessage::system("S"), ChatMessage::user("old"),
                                      ChatMessage::assistant("answer"), ChatMessage::user("new")}));
  // An empty system prompt adds no system message, rather than one with empty content.
  EXPECT_EQ(modelMessages("", {}, "only"), std::vector<ChatMessage>{ChatMessage::user("only")});
}

struct PromptCase {
  const char* name;
  const char* global;
  const char* agent;
  const char* model;
  const char* expected;
};
void PrintTo(const PromptCase& c, std::ostream* os) {
  *os << c.name;
}

class ComposeSystemPromptCases : public ::testing::TestWithParam<PromptCase> {};

// Parts are separated by one blank line, and an empty part brings no separator: "G", "" and "M"
// give "G\n\nM", not four newlines in a row.
TEST_P(ComposeSystemPromptCases, JoinsTheNonEmptyPartsInOrder) {
  const PromptCase& c = GetParam();
  EXPECT_EQ(composeSystemPrompt(c.global, c.agent, c.model), c.expected);
}

INSTANTIATE_TEST_SUITE_P(SystemPrompt, ComposeSystemPromptCases,
                         ::testing::Values(PromptCase{"AllThree", "G", "A", "M", "G\n\nA\n\nM"},
                                           PromptCase{"ModelOnly", "", "", "M", "M"},
                                           PromptCase{"GlobalAndModel", "G", "", "M", "G\n\nM"},
                                           PromptCase{"AgentOnly", "", "A", "", "A"},
                                           PromptCase{"None", "", "", "", ""}));

struct LimitCase {
  const char* name;
  const char* spec;
  std::int64_t expected;
};
void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolRoundLimitCases : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ToolRoundLimitCases, ClampsToOneToFifty) {
  EXPECT_EQ(toolRoundLimit(base::parseJson(GetParam().spec).value()), GetParam().expected);
}

// A missing limit, or one given as text such as "7", ends up at the minimum of 1, not at the
// maximum. Fractions are cut before use, so 2.9 allows 2 rounds.
INSTANTIATE_TEST_SUITE_P(
    ChatTools, ToolRoundLimitCases,
    ::testing::Values(LimitCase{"Zero", R"({"constraint":{"max_iteration":0}})", 1},
                      LimitCase{"NinetyNine", R"({"constraint":{"max_iteration":99}})", 50},
                      LimitCase{"Two", R"({"constraint":{"max_iteration":2}})", 2},
                      LimitCase{"FractionRoundsDown", R"({"constraint":{"max_iteration":2.9}})", 2},
                      LimitCase{"Negative", R"({"constraint":{"max_iteration":-3}})", 1},
                      LimitCase{"Text", R"({"constraint":{"max_iteration":"7"}})", 1},
                      LimitCase{"Missing", R"({"constraint":{}})", 1},
                      LimitCase{"NoConstraint", R"({})", 1}));

// The limit counts UTF-16 units, not bytes or characters. A result within it appears unchanged,
// framed by blank lines that set it apart from the answer's text.
TEST(ChatTools, ToolLineShowsTheFirst1200UnitsOfTheResult) {
  EXPECT_EQ(toolResultLine("get", R"({"ok":true})"), "\n\n[tool:get] {\"ok\":true}\n\n");
  // 1199 ASCII units and then a character outside the BMP (two units): the cut splits it.
  std::string result = std::string(1199, 'x') + "\xF0\x9F\x98\x80" + "tail";
  std::string line = toolResultLine("t", result);
  EXPECT_EQ(line.find("tail"), std::string::npos);
  // Unit 1200 is the first half of the surrogate pair. Half a pair has no valid UTF-8 form, so
  // U+FFFD (EF BF BD) stands in its place.
  EXPECT_EQ(line, "\n\n[tool:t] " + std::string(1199, 'x') + "\xEF\xBF\xBD" + "\n\n");
}

}  // namespace
}  // namespace kivotra::chat
