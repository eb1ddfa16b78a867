/*
 * Builds provider stream events as strings: payloads are assembled as JSON, then framed by data()
 * for the OpenAI-compatible form or by event() for the Anthropic form. openAiReply and
 * anthropicReply chain such events into a whole reply from the same ReplyScript. Nothing mutable
 * is shared, and the ids and the creation time are constants, so equal arguments give equal bytes.
 * Token counts in whole replies are estimates from text length, not a tokenizer's result.
 */
#include "tests/support/mock_llm_sse.h"

namespace kivotra::testsupport::sse {

namespace {
constexpr long kCreated = 1767225600;  // a fixed time keeps recorded-style streams reproducible
constexpr const char* kChunkId = "chatcmpl-mock0000000000000000000000";
constexpr const char* kMessageId = "msg_mock00000000000000000000";
}  // namespace

// The blank line ends the event. Compact JSON escapes line breaks inside strings, so the payload
// stays on a single data line.
std::string data(const Json& payload) {
  return "data: " + payload.dump() + "\n\n";
}

std::string event(std::string_view name, const Json& payload) {
  return "event: " + std::string(name) + "\n" + data(payload);
}

std::string comment(std::string_view text) {
  return ": " + std::string(text) + "\n\n";
}

std::string done() {
  return "data: [DONE]\n\n";
}

// Expects bare "\n" line ends: "a\n\n" becomes "a\r\n\r\n", but an existing "\r\n" would gain a
// second "\r". Line breaks inside JSON strings are escaped and so are not affected. The reserve is
// only a guess at the growth; the string still grows if there are more lines.
std::string withCrlf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16);
  for (char c : bytes) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

Json openAiChunk(const Json& delta, std::string_view model, std::string_view finishReason) {
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = delta;
  choice["logprobs"] = nullptr;
  choice["finish_reason"] = finishReason.empty() ? Json(nullptr) : Json(std::string(finishReason));
  Json chunk = Json::object();
  chunk["id"] = kChunkId;
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = kCreated;
  chunk["model"] = std::string(model);
  chunk["system_fingerprint"] = "fp_mock";
  chunk["choices"] = Json::array({choice});
  return chunk;
}

std::string openAiText(std::string_view text, std::string_view model) {
  return data(openAiChunk(Json{{"content", std::string(text)}}, model));
}

std::string openAiReasoning(std::string_view text, std::string_view model, std::string_view field) {
  Json delta = Json::object();
  delta[std::string(field)] = std::string(text);
  return data(openAiChunk(delta, model));
}

// A call's first fragment carries the id and name; later ones carry only more argument text, so
// `index` is what ties the fragments of one call together.
std::string openAiToolCall(int index, std::optional<std::string> id,
                           std::optional<std::string> name, std::optional<std::string> arguments,
                           std::string_view model) {
  Json call = Json::object();
  call["index"] = index;
  // "type" travels with the id, so a continuation fragment has neither.
  if (id) {
    call["id"] = *id;
    call["type"] = "function";
  }
  Json function = Json::object();
  if (name) function["name"] = *name;
  if (arguments) function["arguments"] = *arguments;
  call["function"] = std::move(function);
  return data(openAiChunk(Json{{"tool_calls", Json::array({call})}}, model));
}

// Reasoning tokens are a part of `completionTokens`, not an addition: 12 prompt and 5 completion
// tokens, 3 of them reasoning, give a total of 17.
std::string openAiUsage(int promptTokens, int completionTokens, std::string_view model,
                        std::optional<int> reasoningTokens) {
  Json chunk = Json::object();
  chunk["id"] = kChunkId;
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = kCreated;
  chunk["model"] = std::string(model);
  chunk["choices"] = Json::array();
  chunk["usage"] = Json{{"prompt_tokens", promptTokens},
                        {"completion_tokens", completionTokens},
                        {"total_tokens", promptTokens + completionTokens}};
  if (reasoningTokens)
    chunk["usage"]["completion_tokens_details"] = Json{{"reasoning_tokens", *reasoningTokens}};
  return data(chunk);
}

std::string openAiError(std::string_view message, std::string_view type) {
  return data(Json{
      {"error",
       Json{{"message", std::string(message)}, {"type", std::string(type)}, {"code", nullptr}}}});
}

// `index` must be that of the content block currently open in the stream, as anthropicReply does
// with its block counter.
std::string anthropicText(std::string_view text, int index) {
  Json payload = Json::object();
  payload["type"] = "content_block_delta";
  payload["index"] = index;
  payload["delta"] = Json{{"type", "text_delta"}, {"text", std::string(text)}};
  return event("content_block_delta", payload);
}

std::string anthropicThinking(std::string_view text, int index) {
  Json payload = Json::object();
  payload["type"] = "content_block_delta";
  payload["index"] = index;
  payload["delta"] = Json{{"type", "thinking_delta"}, {"thinking", std::string(text)}};
  return event("content_block_delta", payload);
}

std::string anthropicUsage(int outputTokens) {
  Json delta = Json::object();
  delta["type"] = "message_delta";
  delta["delta"] = Json{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}};
  delta["usage"] = Json{{"output_tokens", outputTokens}};
  return event("message_delta", delta);
}

std::string anthropicError(std::string_view message, std::string_view type) {
  Json payload = Json::object();
  payload["type"] = "error";
  payload["error"] = Json{{"type", std::string(type)}, {"message", std::string(message)}};
  return event("error", payload);
}

// Emits the deltas in order while adding up the estimated completion count. With one reasoning
// delta of 8 bytes and one text of 5, the counts are 3 and 2, so usage reports 5 completion
// tokens, 3 of them reasoning, and a total of 17. Tool-call arguments do not add to the count.
std::vector<std::string> openAiReply(const ReplyScript& reply) {
  std::vector<std::string> events;
  events.push_back(data(openAiChunk(Json{{"role", "assistant"}, {"content", ""}}, reply.model)));
  int completion = 0;
  int reasoning = 0;
  for (const std::string& text : reply.reasoning) {
    events.push_back(openAiReasoning(text, reply.model));
    // A quarter of the bytes, rounded down, plus one, so even an empty delta counts as one token.
    reasoning += int(text.size() / 4) + 1;
  }
  completion += reasoning;
  for (const std::string& text : reply.texts) {
    events.push_back(openAiText(text, reply.model));
    completion += int(text.size() / 4) + 1;
  }
  for (std::size_t i = 0; i < reply.toolCalls.size(); ++i) {
    const ToolCallScript& call = reply.toolCalls[i];
    // A call without argument pieces still needs one fragment to carry its id and name; it then
    // gets "" as arguments.
    std::size_t pieces = std::max<std::size_t>(call.argumentPieces.size(), 1);
    for (std::size_t p = 0; p < pieces; ++p) {
      std::optional<std::string> arguments;
      if (p < call.argumentPieces.size()) arguments = call.argumentPieces[p];
      if (p == 0)
        events.push_back(
            openAiToolCall(int(i), call.id, call.name, arguments.value_or(""), reply.model));
      else
        events.push_back(
            openAiToolCall(int(i), std::nullopt, std::nullopt, arguments, reply.model));
    }
  }
  // The finish reason comes in a chunk of its own with an empty delta, after the last content.
  events.push_back(data(
      openAiChunk(Json::object(), reply.model, reply.toolCalls.empty() ? "stop" : "tool_calls")));
  // Without reasoning the details member is left out rather than sent as zero.
  if (reply.usage)
    events.push_back(
        openAiUsage(12, completion, reply.model,
                    reply.reasoning.empty() ? std::nullopt : std::optional(reasoning)));
  events.push_back(done());
  return events;
}

// Content blocks are numbered as they open: with reasoning, thinking is block 0 and text block 1;
// without it, text is block 0. The text block is opened and closed even when there are no texts.
// `toolCalls` is not read.
std::vector<std::string> anthropicReply(const ReplyScript& reply) {
  std::vector<std::string> events;
  Json message = Json::object();
  message["id"] = kMessageId;
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = reply.model;
  message["content"] = Json::array();
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  // These opening figures are sent even when `usage` is false; that flag only governs the final
  // count in message_delta.
  message["usage"] = Json{{"input_tokens", 12}, {"output_tokens", 1}};
  events.push_back(event("message_start", Json{{"type", "message_start"}, {"message", message}}));
  int completion = 0;
  int block = 0;
  if (!reply.reasoning.empty()) {
    events.push_back(event("content_block_start",
                           Json{{"type", "content_block_start"},
                                {"index", block},
                                {"content_block", Json{{"type", "thinking"}, {"thinking", ""}}}}));
    for (const std::string& text : reply.reasoning) {
      events.push_back(anthropicThinking(text, block));
      completion += int(text.size() / 4) + 1;
    }
    // The thinking block is closed before the text block opens, so blocks never overlap.
    events.push_back(
        event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", block}}));
    ++block;
  }
  events.push_back(
      event("content_block_start", Json{{"type", "content_block_start"},
                                        {"index", block},
                                        {"content_block", Json{{"type", "text"}, {"text", ""}}}}));
  // Arrives inside the open text block, so a reader has to accept an event that belongs to no
  // block.
  events.push_back(event("ping", Json{{"type", "ping"}}));
  for (const std::string& text : reply.texts) {
    events.push_back(anthropicText(text, block));
    completion += int(text.size() / 4) + 1;
  }
  events.push_back(
      event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", block}}));
  // Built here instead of through anthropicUsage because the usage member may have to be absent.
  // The count covers thinking and text deltas together.
  Json delta = Json::object();
  delta["type"] = "message_delta";
  delta["delta"] = Json{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}};
  if (reply.usage) delta["usage"] = Json{{"output_tokens", completion}};
  events.push_back(event("message_delta", delta));
  events.push_back(event("message_stop", Json{{"type", "message_stop"}}));
  return events;
}

}  // namespace kivotra::testsupport::sse
