#pragma once
// The messages sent to models and the tool calls models ask for, as typed records with their
// JSON forms ({role, content, tool_calls, tool_call_id} and {id, type, function{name,
// arguments}}).
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace kivotra::model {

// One tool call requested by a model.
struct ToolCall {
  std::string id;
  std::string type = "function";
  std::string name;       // function.name
  std::string arguments;  // function.arguments, normally JSON text

  bool operator==(const ToolCall&) const = default;
};

// One element of the message list a request carries.
struct ChatMessage {
  std::string role;                    // "system", "user", "assistant" or "tool"
  std::optional<std::string> content;  // null for an assistant turn that only calls tools
  std::optional<std::vector<ToolCall>> toolCalls;  // assistant turns that call tools
  std::optional<std::string> toolCallId;           // tool turns

  bool operator==(const ChatMessage&) const = default;

  static ChatMessage system(std::string text) { return {"system", std::move(text), {}, {}}; }
  static ChatMessage user(std::string text) { return {"user", std::move(text), {}, {}}; }
  static ChatMessage assistant(std::string text) { return {"assistant", std::move(text), {}, {}}; }
};

// {"id", "type", "function": {"name", "arguments"}}. Free-threaded.
Json toJson(const ToolCall& call);
// {"role", "content"} and, when set, "tool_calls" and "tool_call_id". Free-threaded.
Json toJson(const ChatMessage& message);
// A JSON array of the messages. Free-threaded.
Json toJson(const std::vector<ChatMessage>& messages);

// Reads a tool call; nullopt unless `json` is an object with the members of a tool call.
// Free-threaded.
std::optional<ToolCall> toolCallFromJson(const Json& json);
// Reads a message; nullopt unless `json` is an object with a text `role`. A missing or non-text
// `content` reads as null. Free-threaded.
std::optional<ChatMessage> chatMessageFromJson(const Json& json);

}  // namespace kivotra::model
