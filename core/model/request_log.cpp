/*
 * Renders one finished model call twice from the same record: as a console group written at once,
 * and as a plain entry handed to the host's `write_log_file` command. Both renderings pass the
 * headers through maskHeaders, which changes a copy, so the record keeps the values as sent. The
 * formatting functions depend only on their arguments; logModelCall supplies the clock, the
 * terminal check and the output.
 */
#include "core/model/request_log.h"

#include <unistd.h>

#include "core/base/console.h"
#include "core/base/iso_time.h"
#include "core/base/json_util.h"
#include "core/base/utf16.h"

namespace kivotra::model {

namespace {

// With 8 units or fewer, the first four and last four would meet or overlap and show the whole
// token, so a fixed "***" stands in. A 12-unit "abcdefghijkl" becomes "abcd...ijkl".
std::string maskToken(std::string_view token) {
  std::size_t length = base::utf16Length(token);
  if (length <= 8) return "***";
  return base::utf16Slice(token, 0, 4) + "..." + base::utf16Slice(token, length - 4, length);
}

Json headersObject(const HeaderList& headers) {
  return headersJson(headers);
}

// Colours of the console group: success, failure, and what was sent.
constexpr const char* kGreen = "\x1b[1;38;2;16;185;129m";  // #10b981
constexpr const char* kRed = "\x1b[1;38;2;239;68;68m";     // #ef4444
constexpr const char* kBlue = "\x1b[1;38;2;59;130;246m";   // #3b82f6
constexpr const char* kReset = "\x1b[0m";

// `text` with every line after the first indented, so a value stays inside its group.
std::string indented(std::string_view text, std::string_view indent) {
  // The indent follows each line feed, including one at the very end, so "a\nb" with four spaces
  // becomes "a\n    b".
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
  return out;
}

}  // namespace

std::string maskSecret(std::string_view value) {
  if (value.empty()) return {};
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix is matched with its case and its space, and is left out of the token's length:
  // "Bearer abcdefghijkl" gives "Bearer abcd...ijkl".
  if (value.substr(0, kBearer.size()) == kBearer)
    return std::string(kBearer) + maskToken(value.substr(kBearer.size()));
  return maskToken(value);
}

HeaderList maskHeaders(const HeaderList& headers) {
  HeaderList masked = headers;
  for (auto& [name, value] : masked)
    if ((name == "Authorization" || name == "x-api-key") && !value.empty())
      value = maskSecret(value);
  return masked;
}

std::string logTitle(const ModelConfig& model, const ModelCallRecord& call) {
  return "[LLM Call] [" + call.label + "] Model: " + model.name + " (" + model.model + ") | " +
         (call.failed() ? "❌ FAILED" : "✅ SUCCESS") + " (" + std::to_string(call.durationMs) +
         "ms)";
}

std::string formatLogEntry(const ModelConfig& model, const ModelCallRecord& call,
                           std::string_view timestamp) {
  std::string entry;
  entry += "[" + std::string(timestamp) + "] [" + call.label + "] Model: " + model.name + " (" +
           model.model + ") | " + (call.failed() ? "FAILED ❌" : "SUCCESS ✅") + " (" +
           std::to_string(call.durationMs) + "ms)\n";
  entry += "URL: " + call.url + "\n";
  entry += "Headers: " + base::dumpJsonPretty(headersObject(maskHeaders(call.headers)), 2) + "\n";
  entry += "Body: " + base::dumpJsonPretty(call.body, 2) + "\n";
  // Reading `*call.error` is sound only after failed() has shown it present. An error that is
  // present but empty counts as success and logs the response.
  entry += call.failed() ? "Error: " + *call.error + "\n" : "Response: " + call.response + "\n";
  entry += std::string(80, '-') + "\n";
  return entry;
}

std::string formatConsoleGroup(const ModelConfig& model, const ModelCallRecord& call, bool colour) {
  const char* outcome = call.failed() ? kRed : kGreen;
  auto painted = [&](const char* paint, const std::string& text) {
    return colour ? paint + text + kReset : text;
  };
  constexpr std::string_view kIndent = "    ";
  std::string group = "▶ " + painted(outcome, logTitle(model, call)) + "\n";
  auto item = [&](const char* paint, const std::string& label, std::string_view value) {
    group += "  " + painted(paint, label) + " " + indented(value, kIndent) + "\n";
  };
  item(kBlue, "[发送数据 - 请求地址]", call.url);
  item(kBlue, "[发送数据 - 请求头部]",
       base::dumpJsonPretty(headersObject(maskHeaders(call.headers)), 2));
  item(kBlue, "[发送数据 - 请求体]", base::dumpJsonPretty(call.body, 2));
  if (call.failed())
    item(kRed, "[接收数据 - 错误信息]", *call.error);
  else
    item(kGreen, "[接收数据 - 完整响应]", call.response);
  // The title and each item end with a line feed, so the character removed here is always one.
  group.pop_back();  // the console ends the message's line itself
  return group;
}

void logModelCall(HostBridge& host, const ModelConfig& model, const ModelCallRecord& call) {
  base::consoleLog(formatConsoleGroup(model, call, ::isatty(STDERR_FILENO) == 1));
  Json args = Json::object();
  args["logLine"] = formatLogEntry(model, call, base::nowIsoTime());
  // The callback captures nothing, so the answer may come after `model` and `call` are gone.
  host.invoke("write_log_file", args, [](HostOutcome outcome) {
    if (!outcome.ok) base::consoleError("写入日志文件失败: " + outcome.error);
  });
}

}  // namespace kivotra::model
