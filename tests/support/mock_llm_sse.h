#pragma once
// The bytes model providers stream, for the mock LLM server, tests and benchmarks: server-sent
// events of the OpenAI-compatible chat-completions stream and of the Anthropic Messages stream,
// shaped like recorded ones. Free-threaded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace kivotra::testsupport::sse {

// "data: {json}\n\n" (compact JSON, member order kept).
std::string data(const Json& payload);
// "event: {name}\ndata: {json}\n\n".
std::string event(std::string_view name, const Json& payload);
// ": {text}\n\n", a comment line (keep-alives look like this).
std::string comment(std::string_view text);
// "data: [DONE]\n\n".
std::string done();
// `bytes` with every "\n" written as "\r\n".
std::string withCrlf(std::string_view bytes);

// --- OpenAI-compatible chat completions ---
// One "chat.completion.chunk" payload whose first choice has `delta`, and `finishReason`
// (null when empty).
Json openAiChunk(const Json& delta, std::string_view model, std::string_view finishReason = {});
// The data line of a chunk whose delta carries `text` as content.
std::string openAiText(std::string_view text, std::string_view model = "mock-model");
// The data line of a chunk whose delta carries `text` as reasoning, under `field`
// ("reasoning_content", or "reasoning" as some servers name it).
std::string openAiReasoning(std::string_view text, std::string_view model = "mock-model",
                            std::string_view field = "reasoning_content");
// One tool-call fragment (members present only when given).
std::string openAiToolCall(int index, std::optional<std::string> id,
                           std::optional<std::string> name, std::optional<std::string> arguments,
                           std::string_view model = "mock-model");
// The usage chunk some providers send last: empty `choices`, a `usage` object (with
// `completion_tokens_details.reasoning_tokens` when `reasoningTokens` is given).
std::string openAiUsage(int promptTokens, int completionTokens,
                        std::string_view model = "mock-model",
                        std::optional<int> reasoningTokens = std::nullopt);
// An error payload: {"error": {"message", "type", "code"}}.
std::string openAiError(std::string_view message, std::string_view type = "server_error");

// --- Anthropic Messages ---
// The "content_block_delta" event with a text delta.
std::string anthropicText(std::string_view text, int index = 0);
// The "content_block_delta" event with a thinking delta.
std::string anthropicThinking(std::string_view text, int index = 0);
// The "message_delta" event that ends a message, with its output count.
std::string anthropicUsage(int outputTokens);
// The "error" event: {"type": "error", "error": {"type", "message"}}.
std::string anthropicError(std::string_view message, std::string_view type = "overloaded_error");

// A tool call a whole reply makes: its argument text arrives in `argumentPieces`.
struct ToolCallScript {
  std::string id;
  std::string name;
  std::vector<std::string> argumentPieces;
};

// What a whole recorded-style reply contains.
struct ReplyScript {
  std::string model = "mock-model";
  std::vector<std::string> reasoning;     // reasoning deltas, before the text
  std::vector<std::string> texts;         // the text deltas, in order
  std::vector<ToolCallScript> toolCalls;  // OpenAI-compatible only
  bool usage = true;                      // usage figures (a usage chunk / message_delta usage)
};

// The events of a whole reply, one string per event, as a provider sends them: for OpenAI the
// role chunk, the text chunks, the tool-call fragments, the finish chunk, the usage chunk and
// "[DONE]"; for Anthropic message_start, content_block_start, a ping, the deltas,
// content_block_stop, message_delta and message_stop.
std::vector<std::string> openAiReply(const ReplyScript& reply);
std::vector<std::string> anthropicReply(const ReplyScript& reply);

}  // namespace kivotra::testsupport::sse
