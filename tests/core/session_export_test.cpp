// A chat as Markdown to read and as JSON to keep.
#include "core/chat/session_export.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "core/base/json_util.h"

namespace kivotra::chat {
namespace {

ResponsePtr answer(std::string llmId, ResponseStatus status, std::string content,
                   std::optional<std::string> error = std::nullopt) {
  auto r = std::make_shared<ModelResponse>(freshResponse(std::move(llmId)));
  r->status = status;
  r->content = std::move(content);
  r->error = std::move(error);
  if (status != ResponseStatus::Pending) {
    r->ttft = 850;
    r->totalTime = 3400;
    r->totalTokens = 120;
    r->avgTps = status == ResponseStatus::Done ? 45 : 0;
  }
  return r;
}

// A chat with a fast and a slow answer, a failed one, a stopped one cut inside a code fence and
// one that never finished; one model is no longer in the panel.
ChatSession sampleChat() {
  ChatSession session;
  session.id = "s1";
  session.title = "../TCP 慢启动\n";
  auto first = std::make_shared<ChatRound>();
  first->id = "r1";
  first->userMessage = "Explain TCP slow start";
  first->timestamp = 1'797'500'000'000;  // 2026-12-17 09:33:20 UTC
  first->responses = {answer("slow", ResponseStatus::Done, "Slow answer."),
                      answer("fast", ResponseStatus::Done, "Fast answer."),
                      answer("broken", ResponseStatus::Error, "", "HTTP 500: boom")};
  std::const_pointer_cast<ModelResponse>(first->responses[1])->avgTps = 90;
  auto second = std::make_shared<ChatRound>();
  second->id = "r2";
  second->userMessage = "And code?";
  second->timestamp = first->timestamp + 60'000;
  second->responses = {answer("fast", ResponseStatus::Error, "```python\nprint(1", kStoppedText),
                       answer("gone", ResponseStatus::Pending, "")};
  session.rounds = {first, second};
  return session;
}

std::string nameOf(std::string_view id) {
  if (id == "fast") return "Fast Model";
  if (id == "slow") return "Slow\nModel";
  if (id == "broken") return "Broken";
  return {};
}

class SessionExport : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(SessionExport, MarkdownHasEveryRoundAndEachAnswerWithItsMeasurements) {
  ExportedSession file = exportSession(sampleChat(), ExportFormat::Markdown, nameOf);
  EXPECT_EQ(file.mediaType, "text/markdown");
  EXPECT_EQ(file.fileName, "_._TCP 慢启动_.md");
  const std::string expected =
      "# ../TCP 慢启动 \n\n"
      "## 第 1 轮 · 2026-12-17 09:33\n\n"
      "**用户**\n\nExplain TCP slow start\n\n"
      "### Slow Model\n\nSlow answer.\n\n"
      "> 首token 850ms · 120 tokens · 均速 45 t/s · 耗时 3.4s · 🥈 #2\n\n"
      "### Fast Model\n\nFast answer.\n\n"
      "> 首token 850ms · 120 tokens · 均速 90 t/s · 耗时 3.4s · 🥇 #1\n\n"
      "### Broken\n\n> 错误：HTTP 500: boom\n\n"
      "## 第 2 轮 · 2026-12-17 09:34\n\n"
      "**用户**\n\nAnd code?\n\n"
      "### Fast Model\n\n```python\nprint(1\n```\n\n"
      "> 已停止 · 首token 850ms · 120 tokens · 耗时 3.4s\n\n"
      "### gone\n\n> 未完成\n\n";
  EXPECT_EQ(file.text, expected);
}

TEST_F(SessionExport, JsonIsTheStoredSessionAndReadsBackEqual) {
  ChatSession session = sampleChat();
  ExportedSession file = exportSession(session, ExportFormat::Json, nameOf);
  EXPECT_EQ(file.mediaType, "application/json");
  EXPECT_EQ(file.fileName, "_._TCP 慢启动_.json");
  auto parsed = base::parseJson(file.text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, sessionToJson(session));
  EXPECT_EQ(sessionToJson(sessionFromJson(*parsed)), sessionToJson(session));
}

TEST_F(SessionExport, AnUntitledChatAndTheFormatNames) {
  ChatSession session;
  session.title = "";
  EXPECT_EQ(exportSession(session, ExportFormat::Markdown, {}).fileName, "chat.md");
  EXPECT_EQ(exportFormatFromText("md"), ExportFormat::Markdown);
  EXPECT_EQ(exportFormatFromText("json"), ExportFormat::Json);
  EXPECT_EQ(exportFormatFromText("markdown"), std::nullopt);
  EXPECT_EQ(formatDuration(0), "—");
  EXPECT_EQ(formatDuration(999), "999ms");
  EXPECT_EQ(formatDuration(1250), "1.3s");
  EXPECT_EQ(rankLabel(4), "#4");
}

}  // namespace
}  // namespace kivotra::chat
