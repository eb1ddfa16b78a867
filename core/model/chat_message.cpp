/*
 * Converts tool calls and chat messages between typed records and JSON, in both directions.
 * Writing nests: a list is built from its messages, and a message from its tool calls. Reading is
 * lenient about optional members, where a wrong type counts as absent, and gives nullopt only when
 * the value or its required part (`function`, or a text `role`) has the wrong shape.
 */
#include "core/model/chat_message.h"

namespace kivotra::model {

Json toJson(const ToolCall& call) {
  Json function = Json::object();
  function["name"] = call.name;
  function["arguments"] = call.arguments;
  Json json = Json::object();
  json["id"] = call.id;
  json["type"] = call.type;
  json["function"] = std::move(function);
  return json;
}

Json toJson(const ChatMessage& message) {
  Json json = Json::object();
  json["role"] = message.role;
  // Written even when unset, as null, so an empty text ("") stays distinct from no content.
  json["content"] = message.content ? Json(*message.content) : Json(nullptr);
  if (message.toolCalls) {
    Json calls = Json::array();
    for (const ToolCall& call : *message.toolCalls)
      calls.push_back(toJson(call));
    json["tool_calls"] = std::move(calls);
  }
  if (message.toolCallId) json["tool_call_id"] = *message.toolCallId;
  return json;
}

Json toJson(const std::vector<ChatMessage>& messages) {
  Json list = Json::array();
  for (const ChatMessage& message : messages)
    list.push_back(toJson(message));
  return list;
}

namespace {
// Missing and non-text members both give "", so a call without an id or a name is still accepted.
std::string textMember(const Json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}
}  // namespace

std::optional<ToolCall> toolCallFromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto function = json.find("function");
  if (function == json.end() || !function->is_object()) return std::nullopt;
  ToolCall call;
  call.id = textMember(json, "id");
  // Without a text `type` the record keeps its default, "function".
  if (auto type = json.find("type"); type != json.end() && type->is_string())
    call.type = type->get<std::string>();
  call.name = textMember(*function, "name");
  call.arguments = textMember(*function, "arguments");
  return call;
}

std::optional<ChatMessage> chatMessageFromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto role = json.find("role");
  if (role == json.end() || !role->is_string()) return std::nullopt;
  ChatMessage message;
  message.role = role->get<std::string>();
  if (auto content = json.find("content"); content != json.end() && content->is_string())
    message.content = content->get<std::string>();
  if (auto calls = json.find("tool_calls"); calls != json.end() && calls->is_array()) {
    // Set before the loop, so an empty array reads as an empty list, not as unset. Unusable
    // elements are skipped: [1, {"function": {}}] gives one call.
    message.toolCalls.emplace();
    for (const Json& item : *calls)
      if (auto call = toolCallFromJson(item)) message.toolCalls->push_back(std::move(*call));
  }
  if (auto id = json.find("tool_call_id"); id != json.end() && id->is_string())
    message.toolCallId = id->get<std::string>();
  return message;
}

}  // namespace kivotra::model
