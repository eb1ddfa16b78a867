// Requests in both formats: URL, headers, and the body compared as text, because member order
// is part of what is sent.
#include <gtest/gtest.h>

#include "core/model/model_request.h"

namespace kivotra::model {
namespace {

// Sets the model settings that appear in the expected texts, so these do not depend on the
// defaults of ModelConfig. A case changes only the provider and the extra body, or adjusts the
// returned copy.
ModelConfig config(std::string provider, std::string extraBody = "") {
  ModelConfig c;
  c.id = "m1";
  c.name = "Model";
  c.provider = std::move(provider);
  c.baseUrl = "https://api.example.test/v1";
  c.apiKey = "sk-secret";
  c.model = "gpt-x";
  c.temperature = 0.7;
  c.maxTokens = 2048;
  c.extraBody = std::move(extraBody);
  return c;
}

// Has a system message, which the OpenAI format leaves in the list as an ordinary turn.
const std::vector<ChatMessage> kChat = {ChatMessage::system("Be brief."), ChatMessage::user("Hi")};

Json weatherTool() {
  return Json::parse(
      R"({"type":"function","function":{"name":"weather","parameters":{"type":"object"}}})");
}

// Holds the full input of buildModelRequest next to the text it must give.
struct BodyCase {
  const char* name;
  ModelConfig config;
  std::vector<ChatMessage> messages;
  RequestOptions options;
  const char* body;  // the exact JSON text
};
// Names the case in test output instead of its bytes.
void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestBody : public ::testing::TestWithParam<BodyCase> {};

// Compares the dumped text and not the JSON value, so a member that moves to another place fails
// the case.
TEST_P(RequestBody, IsWrittenInItsOrder) {
  const BodyCase& c = GetParam();
  EXPECT_EQ(buildModelRequest(c.config, c.messages, c.options).body.dump(), c.body);
}

// With `merge` false the extra body of the config must be left out, while the tools are still
// sent.
RequestOptions withTools(bool merge = true) {
  RequestOptions options;
  options.tools = {weatherTool()};
  options.mergeExtraBody = merge;
  return options;
}

// Used with both formats: the OpenAI body gains stream_options right after stream, the Anthropic
// body stays as it is.
RequestOptions askingUsage() {
  RequestOptions options;
  options.streamUsage = true;
  return options;
}

// Accepts any valid JSON text, not just an object, so that a case can pass "[1]" and show that it
// adds nothing.
RequestOptions withOverrides(const char* overrides, bool merge = true) {
  RequestOptions options;
  options.overrides = Json::parse(overrides);
  options.mergeExtraBody = merge;
  return options;
}

// An assistant turn that only calls a tool has no text. Its content must be written as null rather
// than left out, and the arguments stay a JSON string, "{}", instead of becoming an object.
ChatMessage toolCallTurn() {
  ChatMessage turn{"assistant", std::nullopt,
                   std::vector<ToolCall>{{"call_1", "function", "weather", "{}"}}, std::nullopt};
  return turn;
}

// OpenAI bodies run model, messages, stream, stream_options, temperature, max_tokens, tools,
// tool_choice. Anthropic bodies run model, max_tokens, system, messages, stream, with the first
// system message taken out of the list and later ones dropped. The extra body is merged next and
// the overrides last. A member that exists keeps its place and takes the new value, so max_tokens
// 99 stands where 2048 stood; a new one goes to the end. With default options the extra body is
// merged, and text that is not a JSON object is passed over without an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBody,
    ::testing::Values(
        BodyCase{
            "openai_plain",
            config("openai"),
            kChat,
            {},
            R"({"model":"gpt-x","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}],"stream":true,"temperature":0.7,"max_tokens":2048})"},
        BodyCase{
            "usage_asked_for_right_after_stream",
            config("openai"),
            {ChatMessage::user("Hi")},
            askingUsage(),
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":true,"stream_options":{"include_usage":true},"temperature":0.7,"max_tokens":2048})"},
        BodyCase{
            "anthropic_streams_carry_usage_unasked",
            config("anthropic"),
            {ChatMessage::user("Hi")},
            askingUsage(),
            R"({"model":"gpt-x","max_tokens":2048,"system":"","messages":[{"role":"user","content":"Hi"}],"stream":true})"},
        BodyCase{
            "custom_is_openai",
            config("custom"),
            {ChatMessage::user("Hi")},
            {},
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":true,"temperature":0.7,"max_tokens":2048})"},
        BodyCase{
            "whole_temperature_without_fraction",
            [] {
              // Built in a lambda that is called on the spot, because the shared helper sets 0.7.
              // The whole number must appear as 1, not 1.0.
              auto c = config("openai");
              c.temperature = 1;
              return c;
            }(),
            {ChatMessage::user("Hi")},
            {},
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":true,"temperature":1,"max_tokens":2048})"},
        BodyCase{
            "tools_after_max_tokens",
            config("openai"),
            {ChatMessage::user("Hi")},
            withTools(),
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":true,"temperature":0.7,"max_tokens":2048,"tools":[{"type":"function","function":{"name":"weather","parameters":{"type":"object"}}}],"tool_choice":"auto"})"},
        BodyCase{
            "tool_turns_as_given",
            config("openai"),
            {ChatMessage::user("Hi"), toolCallTurn(),
             ChatMessage{"tool", "sunny", std::nullopt, "call_1"}},
            {},
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"},{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"weather","arguments":"{}"}}]},{"role":"tool","content":"sunny","tool_call_id":"call_1"}],"stream":true,"temperature":0.7,"max_tokens":2048})"},
        BodyCase{
            "extra_body_adds_and_replaces_in_place",
            config("openai",
                   R"({"max_tokens":99,"chat_template_kwargs":{"enable_thinking":false}})"),
            {ChatMessage::user("Hi")},
            {},
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":true,"temperature":0.7,"max_tokens":99,"chat_template_kwargs":{"enable_thinking":false}})"},
        BodyCase{
            "extra_body_stream_false_keeps_its_place",
            config("openai", R"({"stream":false})"),
            {ChatMessage::user("Hi")},
            {},
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":false,"temperature":0.7,"max_tokens":2048})"},
        BodyCase{
            "extra_body_temperature_zero",
            config("openai", "  {\"temperature\": 0}\n"),
            {ChatMessage::user("Hi")},
            {},
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":true,"temperature":0,"max_tokens":2048})"},
        BodyCase{
            "extra_body_not_json_adds_nothing",
            config("openai", "{temperature: 0}"),
            {ChatMessage::user("Hi")},
            {},
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":true,"temperature":0.7,"max_tokens":2048})"},
        BodyCase{
            "extra_body_not_an_object_adds_nothing",
            config("openai", R"(["a","b"])"),
            {ChatMessage::user("Hi")},
            {},
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":true,"temperature":0.7,"max_tokens":2048})"},
        BodyCase{
            "extra_body_not_merged_when_the_use_says_so",
            config("openai", R"({"top_k":5})"),
            {ChatMessage::user("Hi")},
            withTools(false),
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":true,"temperature":0.7,"max_tokens":2048,"tools":[{"type":"function","function":{"name":"weather","parameters":{"type":"object"}}}],"tool_choice":"auto"})"},
        BodyCase{
            "extra_body_overrides_tool_choice_in_place",
            config("openai", R"({"tool_choice":"none"})"),
            {ChatMessage::user("Hi")},
            withTools(),
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":true,"temperature":0.7,"max_tokens":2048,"tools":[{"type":"function","function":{"name":"weather","parameters":{"type":"object"}}}],"tool_choice":"none"})"},
        BodyCase{
            "overrides_last_over_extra_body",
            config("openai", R"({"top_p":0.5,"response_format":{"type":"text"}})"),
            {ChatMessage::user("Hi")},
            withOverrides(R"({"response_format":{"type":"json_object"},"model":"other"})"),
            R"({"model":"other","messages":[{"role":"user","content":"Hi"}],"stream":true,"temperature":0.7,"max_tokens":2048,"top_p":0.5,"response_format":{"type":"json_object"}})"},
        BodyCase{
            "anthropic_system_taken_out",
            config("anthropic"),
            {ChatMessage::system("First."), ChatMessage::user("Hi"), ChatMessage::system("Second."),
             ChatMessage::assistant("Hello")},
            {},
            R"({"model":"gpt-x","max_tokens":2048,"system":"First.","messages":[{"role":"user","content":"Hi"},{"role":"assistant","content":"Hello"}],"stream":true})"},
        BodyCase{
            "anthropic_without_system",
            config("anthropic"),
            {ChatMessage::user("Hi")},
            {},
            R"({"model":"gpt-x","max_tokens":2048,"system":"","messages":[{"role":"user","content":"Hi"}],"stream":true})"},
        BodyCase{
            "anthropic_never_sends_tools_or_temperature",
            config("anthropic"),
            {ChatMessage::user("Hi")},
            withTools(),
            R"({"model":"gpt-x","max_tokens":2048,"system":"","messages":[{"role":"user","content":"Hi"}],"stream":true})"},
        BodyCase{
            "anthropic_extra_then_overrides",
            config("anthropic", R"({"system":"from extra","thinking":{"type":"enabled"}})"),
            {ChatMessage::user("Hi")},
            withOverrides(R"({"max_tokens":10})"),
            R"({"model":"gpt-x","max_tokens":10,"system":"from extra","messages":[{"role":"user","content":"Hi"}],"stream":true,"thinking":{"type":"enabled"}})"},
        BodyCase{
            "overrides_that_are_no_object_add_nothing",
            config("openai"),
            {ChatMessage::user("Hi")},
            withOverrides("[1]"),
            R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}],"stream":true,"temperature":0.7,"max_tokens":2048})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The provider decides both the path added to the base URL and the way the key is sent.
struct EndpointCase {
  const char* name;
  const char* provider;
  const char* baseUrl;
  const char* url;
  HeaderList headers;
};
// Names the case in test output instead of its bytes.
void PrintTo(const EndpointCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestEndpoint : public ::testing::TestWithParam<EndpointCase> {};

// The base URL of the shared config is replaced by that of the case, while the key stays
// "sk-secret". The headers are compared as a whole, so an additional one fails the case too.
TEST_P(RequestEndpoint, UrlAndHeaders) {
  const EndpointCase& c = GetParam();
  ModelConfig model = config(c.provider);
  model.baseUrl = c.baseUrl;
  ModelRequest request = buildModelRequest(model, {ChatMessage::user("Hi")});
  EXPECT_EQ(request.url, c.url);
  EXPECT_EQ(request.headers, c.headers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestEndpoint,
    ::testing::Values(
        EndpointCase{"openai",
                     "openai",
                     "https://api.example.test/v1",
                     "https://api.example.test/v1/chat/completions",
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-secret"}}},
        EndpointCase{"custom",
                     "custom",
                     "http://127.0.0.1:8080/v1",
                     "http://127.0.0.1:8080/v1/chat/completions",
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-secret"}}},
        EndpointCase{"unknown_provider_is_openai",
                     "Anthropic",
                     "https://x",
                     "https://x/chat/completions",
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-secret"}}},
        EndpointCase{"trailing_slash_kept",
                     "openai",
                     "https://x/v1/",
                     "https://x/v1//chat/completions",
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-secret"}}},
        EndpointCase{"anthropic",
                     "anthropic",
                     "https://api.anthropic.test",
                     "https://api.anthropic.test/v1/messages",
                     {{"Content-Type", "application/json"},
                      {"x-api-key", "sk-secret"},
                      {"anthropic-version", "2023-06-01"},
                      {"anthropic-dangerous-direct-browser-access", "true"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The numbers follow the rules by which JavaScript turns a number into text: no fraction on whole
// values, no sign on negative zero, and an exponent only for very large or very small values.
TEST(ExtraBody, NumbersGoOutAsABrowserWritesThem) {
  // Strict servers refuse 1024.0 where they expect an integer.
  ModelConfig config;
  config.provider = "openai";
  config.model = "m";
  config.temperature = 0.5;
  // The values sit around the limits of that notation: 0.000001 is still written out in full while
  // 1e-7 keeps its exponent, and 1e21 gains a plus sign. The nested list shows that the rule
  // reaches below the top level.
  config.extraBody = R"({"max_tokens": 1024.0, "top_p": 0.000001, "seed": -0.0, "n": 1e21,
                        "nested": {"x": [2.50, 1e-7]}})";
  RequestOptions options;
  options.mergeExtraBody = true;
  // Goes through requestBodyText instead of dumping the body, since the number format is the
  // subject here. The empty message list does not matter to it.
  std::string text = requestBodyText(buildModelRequest(config, {}, options).body);
  // Looks for fragments, as member order is covered by the body cases. The last one, temperature,
  // comes from the config, so numbers from outside the extra body are checked as well.
  for (const char* expected :
       {R"("max_tokens":1024)", R"("top_p":0.000001)", R"("seed":0)", R"("n":1e+21)",
        R"("nested":{"x":[2.5,1e-7]})", R"("temperature":0.5)"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
}

// Blank text, bare scalars and a trailing comma all give no value, so a caller cannot tell an
// empty extra body from a broken one by the result.
TEST(ExtraBody, ParsesOnlyObjects) {
  EXPECT_EQ(parseExtraBody(""), std::nullopt);
  EXPECT_EQ(parseExtraBody(" \n\t "), std::nullopt);
  EXPECT_EQ(parseExtraBody("5"), std::nullopt);
  EXPECT_EQ(parseExtraBody("\"text\""), std::nullopt);
  EXPECT_EQ(parseExtraBody("{\"a\":1,}"), std::nullopt);
  // U+00A0 is not white space in JSON, so the parser alone would refuse this text; it has to be
  // trimmed from both ends first.
  EXPECT_EQ(parseExtraBody("\u00a0{\"a\":1}\u00a0")->dump(), R"({"a":1})");
  // The repeated "a" ends up as 3 but stays in front of "b", the same replacement in place that
  // merging into the body uses.
  EXPECT_EQ(parseExtraBody(R"({"a":1,"b":2,"a":3})")->dump(), R"({"a":3,"b":2})")
      << "a repeated member keeps its first place and its last value";
}

}  // namespace
}  // namespace kivotra::model
