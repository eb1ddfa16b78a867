#pragma once
// The JSON payload of one `data:` line, read straight into what the client uses of it. The
// shapes are fixed by the two providers, so the payload is read once, validated as JSON, and
// only the members below are decoded: a line that is not valid JSON yields no event at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/request_format.h"
#include "core/model/tool_call_accumulator.h"

namespace kivotra::model {

// Token counts a provider reports for one request; a count it did not give is absent.
struct TokenUsage {
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> completionTokens;  // reasoning tokens included, as providers count
  std::optional<std::int64_t> reasoningTokens;

  // Lays the counts `later` gives over these (a stream may report in several events: Anthropic's
  // message_start says 1 output token, its message_delta the final count).
  void update(const TokenUsage& later);
  bool operator==(const TokenUsage&) const = default;
};

// What one payload says.
struct ProviderEvent {
  // The text piece: `choices[0].delta.content` (OpenAI-compatible) or, for an event of type
  // "content_block_delta", `delta.text` (Anthropic). Empty when there is none.
  std::string text;
  // A reasoning piece: `choices[0].delta.reasoning_content` or `.reasoning` (OpenAI-compatible
  // servers name it either way) or, for a "content_block_delta" event, `delta.thinking`
  // (Anthropic). Empty when there is none.
  std::string reasoning;
  // Usage counts: the top-level `usage` object (OpenAI-compatible, in the last chunk when the
  // request asked for it; Anthropic's message_delta) or `message.usage` (Anthropic's
  // message_start).
  std::optional<TokenUsage> usage;
  // `choices[0].delta.tool_calls` (OpenAI-compatible, when asked for): its object elements.
  std::vector<ToolCallFragment> toolCalls;
  // The message of an error event: an Anthropic event of type "error", or an OpenAI-format
  // payload with a top-level `error` object (or non-empty error text). When the error carries no
  // message text, the error's own JSON text.
  std::optional<std::string> error;
};

// Reads `json` (one JSON text, trimmed) as a payload of `format` into `event`, reusing its
// storage. False, with `event` unspecified, when `json` is not exactly one valid JSON value.
// Tool-call fragments are read only when `readToolCalls`. Free-threaded.
bool readProviderEvent(std::string_view json, RequestFormat format, bool readToolCalls,
                       ProviderEvent& event);

}  // namespace kivotra::model
