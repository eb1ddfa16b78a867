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

  // What the end of a body that was answered whole adds.
  struct BodyEnd {
    std::vector<std::string> texts;    // the answer's text, when the body was a completion
    std::optional<std::string> error;  // why the answer fails, when it was neither
  };
  // Called once the body has ended without an error. A body that held no event at all is read
  // as one completion (servers that ignore `"stream": true`, or `"stream": false` among the
  // extra parameters): OpenAI-compatible `choices[0].message.content`, Anthropic the `text` of
  // `content[]`; its text comes as one piece. A body that is neither (and not blank) fails like
  // an HTTP error: "HTTP 200: " and its first 300 bytes. A stream, or a blank body, adds
  // nothing.
  BodyEnd finish();

 private:
  void decodeLine(std::string_view line, std::vector<std::string>& texts);

  RequestFormat format_;
  ToolCallAccumulator* toolCalls_;
  std::string buffer_;   // the unfinished last line
  ProviderEvent event_;  // reused for every line
  std::optional<std::string> error_;
  bool sawData_ = false;  // a "data:" line arrived: the body is a stream
  std::string whole_;     // the body until then, for finish()
  bool wholeTooLong_ = false;
};

}  // namespace kivotra::model
