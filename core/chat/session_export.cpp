/*
 * Turns one chat session into a file's name, text and media type, either as readable Markdown or
 * as indented JSON. JSON hands the session to sessionToJson; Markdown walks the rounds in order,
 * ranks each round's responses together and appends heading, message and answers to one growing
 * string. Stored text passes through helpers that keep it from breaking the document's structure:
 * names and titles are put on one line, longer texts get a final line break and a closed code
 * fence. Nothing is kept between calls.
 */
#include "core/chat/session_export.h"

#include <ctime>

#include "core/base/text.h"
#include "core/chat/response_rank.h"

namespace kivotra::chat {
namespace {

constexpr const char* kFallbackName = "chat";

// "2026-12-18 10:30", local time; "—" for a time the calendar cannot hold.
std::string localMinute(std::int64_t epochMs) {
  std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
  std::tm parts{};
  // A round stored without a timestamp reads as 0, so it shows the dash and not a date in 1970.
  if (epochMs <= 0 || !localtime_r(&seconds, &parts)) return "—";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
  return text;
}

// A name goes into a heading line: its line breaks would end the heading early.
std::string oneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

// Text that ends with a line break, so that what follows starts a block of its own (an answer
// cut in the middle of a code fence still leaves the fence open: a fence is closed for it).
void appendBlock(std::string& out, std::string_view text) {
  out.append(text);
  if (!text.empty() && text.back() != '\n') out += '\n';
  std::size_t fences = 0;
  // Only a run of backticks at the start of a line counts, and a longer run counts once. A text
  // that opens a code block and stops inside it has the odd count 1, so a closing fence is added
  // and the next heading is not swallowed as code.
  for (std::size_t at = 0; (at = text.find("```", at)) != std::string_view::npos; at += 3)
    if (at == 0 || text[at - 1] == '\n') ++fences;
  if (fences % 2 == 1) out += "```\n";
}

std::string measurementLine(const ModelResponse& response, int rank) {
  std::string line = "首token " + formatDuration(response.ttft);
  line += " · " + std::to_string(response.totalTokens) + " tokens";
  if (response.avgTps > 0) line += " · 均速 " + std::to_string(response.avgTps) + " t/s";
  line += " · 耗时 " + formatDuration(response.totalTime);
  if (response.status == ResponseStatus::Done) line += " · " + rankLabel(rank);
  return line;
}

void appendAnswer(std::string& out, const ModelResponse& response, int rank,
                  const ModelNameOf& modelName) {
  // Calling an empty std::function throws, so without a name lookup the id serves as the heading.
  std::string name = modelName ? modelName(response.llmId) : std::string();
  out += "### " + oneLine(name.empty() ? response.llmId : name) + "\n\n";
  // Text is written whatever the status, so a failed or stopped answer keeps what had arrived.
  if (!response.content.empty()) {
    appendBlock(out, response.content);
    out += '\n';
  }
  switch (response.status) {
    case ResponseStatus::Pending:
    case ResponseStatus::Streaming:
      out += "> 未完成\n\n";
      return;
    case ResponseStatus::Error:
      if (isStopped(response))
        out += "> 已停止 · " + measurementLine(response, rank) + "\n\n";
      else
        out += "> 错误：" + oneLine(response.error.value_or("")) + "\n\n";
      return;
    case ResponseStatus::Done:
      out += "> " + measurementLine(response, rank) + "\n\n";
      return;
  }
}

std::string sessionMarkdown(const ChatSession& session, const ModelNameOf& modelName) {
  std::string out = "# " + oneLine(session.title) + "\n\n";
  std::size_t number = 0;
  for (const RoundPtr& round : session.rounds) {
    out += "## 第 " + std::to_string(++number) + " 轮 · " + localMinute(round->timestamp) +
           "\n\n**用户**\n\n";
    appendBlock(out, round->userMessage);
    out += '\n';
    // Ranks compare the answers of one round with each other; ranks[i] belongs to responses[i].
    std::vector<int> ranks = rankResponses(round->responses);
    for (std::size_t i = 0; i < round->responses.size(); ++i)
      appendAnswer(out, *round->responses[i], ranks[i], modelName);
  }
  return out;
}

}  // namespace

std::optional<ExportFormat> exportFormatFromText(std::string_view text) {
  if (text == "md") return ExportFormat::Markdown;
  if (text == "json") return ExportFormat::Json;
  return std::nullopt;
}

ExportedSession exportSession(const ChatSession& session, ExportFormat format,
                              const ModelNameOf& modelName) {
  std::string base = base::safeFileName(session.title, kFallbackName);
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw and end the export.
  if (format == ExportFormat::Json)
    return {base + ".json",
            sessionToJson(session).dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
            "application/json"};
  return {base + ".md", sessionMarkdown(session, modelName), "text/markdown"};
}

std::string formatDuration(std::int64_t ms) {
  if (ms <= 0) return "—";
  if (ms < 1000) return std::to_string(ms) + "ms";
  // 3350 gives 3400 / 100 = 34 tenths, "3.4s"; 1000 gives 10 tenths, "1.0s".
  std::int64_t tenths = (ms + 50) / 100;  // halves round up, as the page's toFixed does
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s";
}

std::string rankLabel(int rank) {
  switch (rank) {
    case 1:
      return "🥇 #1";
    case 2:
      return "🥈 #2";
    case 3:
      return "🥉 #3";
    default:
      return "#" + std::to_string(rank);
  }
}

}  // namespace kivotra::chat
