#pragma once
// Decoding a model's server-sent event stream, piece by piece as the host relays it, into text
// pieces (and, for tool-calling uses, tool-call fragments).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/provider_event.h"
#include "core/model/request_format.h"
#include "core/model/tool_call_accumulator.h"

namespace kivotra::model {

// The failure text of a stream that carried an error event: "流传输错误: {message}".
std::string streamErrorText(std::string_view message);

// The longest line a stream may send. Events are a few hundred bytes; a line this long is a
// broken or hostile server, and holding more of it would only grow memory. A whole stream may be
// far longer.
inline constexpr std::size_t kStreamLineLimit = 16u << 20;
// Why a stream fails when one of its lines passes kStreamLineLimit, and when its body ends in the
// middle of an event.
inline constexpr std::string_view kLineTooLongReason =
    "a line of the event stream is longer than 16 MiB";
inline constexpr std::string_view kCutMidEventReason =
    "the event stream ended in the middle of an event";

// One per request. Main thread (it belongs to one call).
class StreamDecoder {
 public:
  // Tool-call fragments go to `toolCalls` when it is given (it must outlive the decoder);
  // without it they are not even read.
  explicit StreamDecoder(RequestFormat format, ToolCallAccumulator* toolCalls = nullptr);

  // Processes one received piece of body text and returns the non-empty text pieces it
  // completes, in order. Lines end at a line feed only; an unfinished last line waits for the
  // next piece. Blank lines, "data: [DONE]", lines other than "data:" lines and payloads that
  // are not JSON yield nothing. A line longer than kStreamLineLimit fails the stream at once.
  // After an error nothing more is decoded.
  std::vector<std::string> feed(std::string_view piece);

  // Reasoning pieces decoded since the last call, in order (see ProviderEvent::reasoning); kept
  // apart from the text so that no caller mistakes them for the answer. Collected only after
  // collectReasoning(): uses that never show them hold nothing.
  void collectReasoning() { collectReasoning_ = true; }
  std::vector<std::string> takeReasoning() { return std::exchange(reasoning_, {}); }

  // The token counts the stream reported so far (several usage events are laid over each other);
  // nullopt when it reported none.
  const std::optional<TokenUsage>& usage() const { return usage_; }

  // The failure text of the first error event, or of a line past the limit, once there is one.
  const std::optional<std::string>& error() const { return error_; }
  // True when the error is a line past the limit: the server is still sending it, so the caller
  // should stop the transfer rather than let it run on.
  bool lineTooLong() const { return lineTooLong_; }

  // What the end of a body that was answered whole adds.
  struct BodyEnd {
    std::vector<std::string> texts;    // the answer's text, when the body was a completion
    std::optional<std::string> error;  // why the answer fails, when it was neither
  };
  // Called once the body has ended without an error. A last line without its line feed is read
  // when it is whole: a "data:" line whose payload is complete JSON (or "[DONE]"), or a line the
  // decoder skips anyway. A "data:" line cut short, the start of "data:", or an "event:" line
  // whose data never came mean the body stopped in the middle of an event: the answer fails
  // with "流传输错误: " and kCutMidEventReason. A body that held no event at all is read
  // as one completion (servers that ignore `"stream": true`, or `"stream": false` among the
  // extra parameters): OpenAI-compatible `choices[0].message.content`, Anthropic the `text` of
  // `content[]`; its text comes as one piece. A body that is neither (and not blank) fails like
  // an HTTP error: "HTTP 200: " and its first 300 bytes. A stream, or a blank body, adds
  // nothing.
  BodyEnd finish();

 private:
  void decodeLine(std::string_view line, std::vector<std::string>& texts);
  // False (and the stream failed) when a line of `size` bytes is past the limit.
  bool lineFits(std::size_t size);
  // Reads the unfinished last line at the end of the body into `end`.
  void finishLastLine(BodyEnd& end);

  RequestFormat format_;
  ToolCallAccumulator* toolCalls_;
  std::string buffer_;   // the unfinished last line
  ProviderEvent event_;  // reused for every line
  std::optional<std::string> error_;
  bool lineTooLong_ = false;
  bool collectReasoning_ = false;
  std::vector<std::string> reasoning_;
  std::optional<TokenUsage> usage_;
  bool eventOpen_ = false;  // an "event:" line came and its "data:" line has not yet
  bool sawData_ = false;    // a "data:" line arrived: the body is a stream
  std::string whole_;       // the body until then, for finish()
  bool wholeTooLong_ = false;
};

}  // namespace kivotra::model
