#pragma once
// Decoding a model's server-sent event stream, piece by piece as the host relays it, into text
// pieces (and, for tool-calling uses, tool-call fragments).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/provider_event.h"
#include "core/model/request_format.h"
#include "core/model/tool_call_accumulator.h"

namespace kivotra::model {

// The failure text of a stream that carried an error event: "流传输错误: {message}".
std::string streamErrorText(std::string_view message);

// One per request. Main thread (it belongs to one call).
class StreamDecoder {
 public:
  // Tool-call fragments go to `toolCalls` when it is given (it must outlive the decoder);
  // without it they are not even read.
  explicit StreamDecoder(RequestFormat format, ToolCallAccumulator* toolCalls = nullptr);

  // Processes one received piece of body text and returns the non-empty text pieces it
  // completes, in order. Lines end at a line feed only; an unfinished last line waits for the
  // next piece. Blank lines, "data: [DONE]", lines other than "data:" lines and payloads that
  // are not JSON yield nothing. After an error event nothing more is decoded.
  std::vector<std::string> feed(std::string_view piece);

  // The failure text of the first error event, once one has arrived.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void decodeLine(std::string_view line, std::vector<std::string>& texts);

  RequestFormat format_;
  ToolCallAccumulator* toolCalls_;
  std::string buffer_;   // the unfinished last line
  ProviderEvent event_;  // reused for every line
  std::optional<std::string> error_;
};

}  // namespace kivotra::model
