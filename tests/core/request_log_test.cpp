// The request log: key masking, the file entry exactly as written, the console group, and that
// logModelCall hands the entry to `write_log_file` without waiting and reports a failed write
// on the console only.
#include <gtest/gtest.h>

#include <regex>

#include "core/base/console.h"
#include "core/model/request_log.h"
#include "tests/core/fake_host_port.h"

namespace kivotra::model {
namespace {

using testing::FakeHostPort;

struct MaskCase {
  const char* value;
  const char* masked;
};

TEST(MaskSecret, Table) {
  const MaskCase cases[] = {
      {"", ""},
      {"Bearer ", "Bearer ***"},
      {"Bearer abcde", "Bearer ***"},
      {"Bearer 12345678", "Bearer ***"},
      {"Bearer sk-1234567890", "Bearer sk-1...7890"},  // a token of 13 characters
      {"Bearer 123456789", "Bearer 1234...6789"},
      {"12345678", "***"},
      {"123456789", "1234...6789"},
      {"abcde", "***"},
      {"Bearer12345678901", "Bear...8901"},  // no space: not a bearer value
      {"bearer sk-1234567890", "bear...7890"},
      {"BEARER x", "***"},
      {"密钥密钥密钥密钥", "***"},                    // 8 characters, 24 bytes
      {"密钥密钥密钥密钥密", "密钥密钥...钥密钥密"},  // 9 characters
      {"😀😀😀😀😀", "😀😀...😀😀"},                           // 10 UTF-16 units
      {"ab😀cdefg", "ab😀...defg"},
      {"abc😀defgh", "abc\xEF\xBF\xBD...efgh"},  // the cut falls inside the pair
  };
  for (const MaskCase& c : cases)
    EXPECT_EQ(maskSecret(c.value), c.masked) << c.value;
}

TEST(MaskHeaders, OnlyTheTwoKeyHeadersByExactName) {
  HeaderList headers = {
      {"Content-Type", "application/json"},      {"Authorization", "Bearer sk-1234567890"},
      {"authorization", "Bearer sk-1234567890"}, {"x-api-key", "sk-ant-123456789"},
      {"X-Api-Key", "sk-ant-123456789"},         {"anthropic-version", "2023-06-01"}};
  HeaderList expected = {
      {"Content-Type", "application/json"},      {"Authorization", "Bearer sk-1...7890"},
      {"authorization", "Bearer sk-1234567890"}, {"x-api-key", "sk-a...6789"},
      {"X-Api-Key", "sk-ant-123456789"},         {"anthropic-version", "2023-06-01"}};
  EXPECT_EQ(maskHeaders(headers), expected);
  EXPECT_EQ(maskHeaders({{"Authorization", ""}}), (HeaderList{{"Authorization", ""}}));
}

ModelConfig model() {
  ModelConfig c;
  c.name = "Fast One";
  c.model = "gpt-x";
  return c;
}

ModelCallRecord call(std::optional<std::string> error, std::string response = "Hi!\nBye.") {
  ModelCallRecord record;
  record.label = "Coach-Self";
  record.url = "https://api.example.test/v1/chat/completions";
  record.headers = {{"Content-Type", "application/json"},
                    {"Authorization", "Bearer sk-1234567890"}};
  record.body =
      Json::parse(R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":true})");
  record.response = std::move(response);
  record.error = std::move(error);
  record.durationMs = 1234;
  return record;
}

const std::string kSent =
    "URL: https://api.example.test/v1/chat/completions\n"
    "Headers: {\n"
    "  \"Content-Type\": \"application/json\",\n"
    "  \"Authorization\": \"Bearer sk-1...7890\"\n"
    "}\n"
    "Body: {\n"
    "  \"model\": \"gpt-x\",\n"
    "  \"messages\": [\n"
    "    {\n"
    "      \"role\": \"user\",\n"
    "      \"content\": \"Hi\"\n"
    "    }\n"
    "  ],\n"
    "  \"stream\": true\n"
    "}\n";
const std::string kRule = std::string(80, '-') + "\n";

struct EntryCase {
  const char* name;
  ModelCallRecord call;
  std::string entry;
};
// Names the case in test output instead of its bytes.
void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << c.name;
}

class LogEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(LogEntry, IsWrittenExactly) {
  EXPECT_EQ(formatLogEntry(model(), GetParam().call, "2025-03-01T08:15:30.125Z"), GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogEntry,
    ::testing::Values(EntryCase{"success", call(std::nullopt),
                                "[2025-03-01T08:15:30.125Z] [Coach-Self] Model: Fast One (gpt-x) | "
                                "SUCCESS ✅ (1234ms)\n" +
                                    kSent + "Response: Hi!\nBye.\n" + kRule},
                      EntryCase{"empty_error_is_success", call(std::string()),
                                "[2025-03-01T08:15:30.125Z] [Coach-Self] Model: Fast One (gpt-x) | "
                                "SUCCESS ✅ (1234ms)\n" +
                                    kSent + "Response: Hi!\nBye.\n" + kRule},
                      EntryCase{"empty_response", call(std::nullopt, ""),
                                "[2025-03-01T08:15:30.125Z] [Coach-Self] Model: Fast One (gpt-x) | "
                                "SUCCESS ✅ (1234ms)\n" +
                                    kSent + "Response: \n" + kRule},
                      EntryCase{"failure", call("HTTP 401: {\"error\":\"bad key\"}"),
                                "[2025-03-01T08:15:30.125Z] [Coach-Self] Model: Fast One (gpt-x) | "
                                "FAILED ❌ (1234ms)\n" +
                                    kSent + "Error: HTTP 401: {\"error\":\"bad key\"}\n" + kRule},
                      EntryCase{"cancelled", call("User Aborted"),
                                "[2025-03-01T08:15:30.125Z] [Coach-Self] Model: Fast One (gpt-x) | "
                                "FAILED ❌ (1234ms)\n" +
                                    kSent + "Error: User Aborted\n" + kRule}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogTitle, MarkBeforeTheWord) {
  EXPECT_EQ(logTitle(model(), call(std::nullopt)),
            "[LLM Call] [Coach-Self] Model: Fast One (gpt-x) | ✅ SUCCESS (1234ms)");
  EXPECT_EQ(logTitle(model(), call("boom")),
            "[LLM Call] [Coach-Self] Model: Fast One (gpt-x) | ❌ FAILED (1234ms)");
}

TEST(ConsoleGroup, PlainAndColoured) {
  std::string plain = formatConsoleGroup(model(), call("boom"), false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(
      plain.rfind("▶ [LLM Call] [Coach-Self] Model: Fast One (gpt-x) | ❌ FAILED (1234ms)\n", 0),
      0u);
  EXPECT_NE(plain.find("  [发送数据 - 请求地址] https://api.example.test/v1/chat/completions\n"),
            std::string::npos);
  EXPECT_NE(plain.find("  [发送数据 - 请求头部] {\n"), std::string::npos);
  EXPECT_NE(plain.find("\"Bearer sk-1...7890\""), std::string::npos);
  EXPECT_EQ(plain.find("sk-1234567890"), std::string::npos) << "the key never reaches the console";
  EXPECT_NE(plain.find("  [发送数据 - 请求体] {\n"), std::string::npos);
  EXPECT_NE(plain.find("  [接收数据 - 错误信息] boom"), std::string::npos);
  EXPECT_EQ(plain.find("完整响应"), std::string::npos);

  std::string success = formatConsoleGroup(model(), call(std::nullopt), true);
  EXPECT_NE(success.find("\x1b[1;38;2;16;185;129m[LLM Call]"), std::string::npos) << "green title";
  EXPECT_NE(success.find("\x1b[1;38;2;59;130;246m[发送数据 - 请求地址]\x1b[0m"), std::string::npos)
      << "blue label";
  EXPECT_NE(success.find("\x1b[1;38;2;16;185;129m[接收数据 - 完整响应]\x1b[0m Hi!\n    Bye."),
            std::string::npos)
      << "green label, and the response's own lines stay inside the group";
  std::string failure = formatConsoleGroup(model(), call("boom"), true);
  EXPECT_NE(failure.find("\x1b[1;38;2;239;68;68m[LLM Call]"), std::string::npos) << "red title";
}

class ConsoleCapture {
 public:
  ConsoleCapture() {
    previous_ = base::setConsoleSink([this](base::ConsoleLevel level, std::string_view message) {
      lines.emplace_back(level, std::string(message));
    });
  }
  ~ConsoleCapture() { base::setConsoleSink(std::move(previous_)); }
  std::vector<std::pair<base::ConsoleLevel, std::string>> lines;

 private:
  base::ConsoleSink previous_;
};

TEST(LogModelCall, SendsTheEntryWithoutWaitingAndWritesTheGroup) {
  ConsoleCapture console;
  FakeHostPort port;
  HostBridge bridge(port);
  logModelCall(bridge, model(), call(std::nullopt));
  ASSERT_EQ(port.calls.size(), 1u);
  EXPECT_EQ(port.calls[0].command, "write_log_file");
  std::string line = port.calls[0].args.at("logLine").get<std::string>();
  EXPECT_TRUE(std::regex_match(line.substr(0, 27),
                               std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] )")))
      << line;
  EXPECT_EQ(line.substr(26), formatLogEntry(model(), call(std::nullopt), "").substr(2));
  ASSERT_EQ(console.lines.size(), 1u);
  EXPECT_EQ(console.lines[0].first, base::ConsoleLevel::Log);
  EXPECT_EQ(console.lines[0].second, formatConsoleGroup(model(), call(std::nullopt), false));

  port.answer(0, HostOutcome::success());
  EXPECT_EQ(console.lines.size(), 1u) << "a successful write leaves no trace";
}

TEST(LogModelCall, AFailedWriteIsAConsoleErrorOnly) {
  ConsoleCapture console;
  FakeHostPort port;
  HostBridge bridge(port);
  logModelCall(bridge, model(), call(std::nullopt));
  port.answer(0, HostOutcome::failure("No space left on device (os error 28)"));
  ASSERT_EQ(console.lines.size(), 2u);
  EXPECT_EQ(console.lines[1].first, base::ConsoleLevel::Error);
  EXPECT_EQ(console.lines[1].second, "写入日志文件失败: No space left on device (os error 28)");
}

}  // namespace
}  // namespace kivotra::model
