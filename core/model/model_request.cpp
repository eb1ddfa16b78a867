/*
 * Builds the streaming HTTP request for one model call from a model record, a message list and
 * per-use options. The record's provider picks one of two body layouts, each with its own URL
 * suffix and key header. Both branches then meet in two overlay steps, first the record's extra
 * parameters, then the caller's overrides, so the last writer of a member wins.
 */
#include "core/model/model_request.h"

#include <cmath>

#include "core/base/json_util.h"
#include "core/base/text.h"
#include "core/base/web_json.h"

namespace kivotra::model {

namespace {

// The overlay is shallow: a nested object replaces the old one whole, so extra parameters with an
// empty `stream_options` drop `include_usage`. A null value is stored as null and does not remove
// the member.
void layOver(Json& body, const Json& members) {
  if (!members.is_object()) return;
  // Assignment to an existing member keeps its position in an ordered object.
  for (const auto& [name, value] : members.items())
    body[name] = value;
}

}  // namespace

RequestFormat requestFormatOf(const ModelConfig& config) {
  return usesAnthropicFormat(config) ? RequestFormat::Anthropic : RequestFormat::OpenAiCompatible;
}

// 1.0 becomes the integer 1 and -0.0 becomes 0, while 0.7 stays a double. The magnitude limit also
// keeps the cast within the range of int64.
Json jsonNumber(double value) {
  // 2^53: beyond it doubles are whole anyway and the web platform switches to exponents later.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9007199254740992.0)
    return Json(static_cast<std::int64_t>(value));
  return Json(value);
}

std::string requestBodyText(const Json& body) {
  return base::webJsonText(body);
}

// Blank and malformed text give the same nullopt, so buildModelRequest sends the request without
// extras and reports nothing.
std::optional<Json> parseExtraBody(std::string_view text) {
  std::string_view trimmed = base::trimWhitespace(text);
  if (trimmed.empty()) return std::nullopt;
  std::optional<Json> parsed = base::parseJson(trimmed);
  // Only an object has members to lay over; other values are refused as no parameters.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

ModelRequest buildModelRequest(const ModelConfig& config, const std::vector<ChatMessage>& messages,
                               const RequestOptions& options) {
  ModelRequest request;
  Json body = Json::object();
  body["model"] = config.model;

  if (requestFormatOf(config) == RequestFormat::Anthropic) {
    request.url = config.baseUrl + "/v1/messages";
    request.headers = {{"Content-Type", "application/json"},
                       {"x-api-key", config.apiKey},
                       {"anthropic-version", "2023-06-01"},
                       {"anthropic-dangerous-direct-browser-access", "true"}};
    // The system prompt is a member of its own here; system turns leave the list.
    std::string system;
    bool systemFound = false;
    Json list = Json::array();
    for (const ChatMessage& message : messages) {
      if (message.role == "system") {
        // The first system turn decides even when it has no content: the prompt then stays empty
        // and later system turns are still dropped.
        if (!systemFound && message.content) system = *message.content;
        systemFound = true;
        continue;
      }
      list.push_back(toJson(message));
    }
    body["max_tokens"] = config.maxTokens;
    body["system"] = system;
    body["messages"] = std::move(list);
    body["stream"] = true;
  } else {
    // No version segment is added here, unlike the branch above, so `baseUrl` must already carry
    // any the endpoint needs.
    request.url = config.baseUrl + "/chat/completions";
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + config.apiKey}};
    body["messages"] = toJson(messages);
    body["stream"] = true;
    if (options.streamUsage) body["stream_options"] = Json{{"include_usage", true}};
    body["temperature"] = jsonNumber(config.temperature);
    body["max_tokens"] = config.maxTokens;
    if (!options.tools.empty()) {
      body["tools"] = Json(options.tools);
      body["tool_choice"] = "auto";
    }
  }

  if (options.mergeExtraBody)
    if (std::optional<Json> extra = parseExtraBody(config.extraBody)) layOver(body, *extra);
  layOver(body, options.overrides);
  request.body = std::move(body);
  return request;
}

}  // namespace kivotra::model
