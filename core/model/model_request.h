#pragma once
// Turning a model endpoint and a message list into one streaming HTTP request in the provider's
// format: URL, headers and a body whose member order is fixed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/model/chat_message.h"
#include "core/model/host_bridge.h"
#include "core/model/model_config.h"
#include "core/model/request_format.h"

namespace kivotra::model {

// The format of `config`'s requests. Free-threaded.
RequestFormat requestFormatOf(const ModelConfig& config);

// What a use of the client adds to the standard request.
struct RequestOptions {
  // Function-tool declarations. Offered (with `tool_choice` "auto") only in the OpenAI-compatible
  // format and only when the list is not empty.
  std::vector<Json> tools;
  // Whether the members of the config's `extraBody` are laid over the standard members.
  bool mergeExtraBody = true;
  // Whether an OpenAI-compatible request asks for token counts in the stream:
  // `stream_options` {"include_usage": true} right after `stream`. Anthropic streams always carry
  // them.
  bool streamUsage = false;
  // Members laid over last (a JSON object; anything else adds nothing).
  Json overrides = Json::object();
};

// One request, ready for a stream session.
struct ModelRequest {
  std::string url;
  HeaderList headers;
  Json body;  // sent as its JSON text
};

// Builds the request. A member that a later group lays over keeps the position where it first
// appeared and takes the later value. Free-threaded.
ModelRequest buildModelRequest(const ModelConfig& config, const std::vector<ChatMessage>& messages,
                               const RequestOptions& options = {});

// The extra request parameters of an `extraBody` text: its members when the trimmed text is a
// JSON object; nullopt when it is blank, does not parse, or is not an object. Free-threaded.
std::optional<Json> parseExtraBody(std::string_view text);

// `value` as JSON the way the web platform writes numbers: whole numbers without a fraction
// ("1", not "1.0"), others in their shortest form. Free-threaded.
Json jsonNumber(double value);

// The request body's JSON text as it is sent: numbers as a browser's JSON writes them
// (`1024.0` from the extra parameters goes out as `1024`, `0.000001` stays so, `-0.0` is `0`):
// strict servers refuse `1024.0` where they expect an integer. Free-threaded.
std::string requestBodyText(const Json& body);

}  // namespace kivotra::model
