#include "core/model/stream_decoder.h"

#include "core/base/json_util.h"
#include "core/base/text.h"

namespace kivotra::model {

std::string streamErrorText(std::string_view message) {
  return "流传输错误: " + std::string(message);
}

namespace {

// A completion answered whole is a few kilobytes to a few megabytes; more is no completion.
constexpr std::size_t kMaxWholeBody = 32u << 20;
// The start of a body shown in a failure, as the host cuts an HTTP error's body.
constexpr std::size_t kBodyStartBytes = 300;

// The text of a completion answered whole, or nullopt when `body` is none.
std::optional<std::string> completionText(const Json& body, RequestFormat format) {
  if (!body.is_object()) return std::nullopt;
  if (format == RequestFormat::Anthropic) {
    const Json* content = base::findMember(body, "content");
    if (!content || !content->is_array()) return std::nullopt;
    std::string text;
    for (const Json& block : *content)
      if (const Json* piece = base::findMember(block, "text"); piece && piece->is_string())
        text += piece->get_ref<const std::string&>();
    return text;
  }
  const Json* choices = base::findMember(body, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json* message = base::findMember((*choices)[0], "message");
  if (!message || !message->is_object()) return std::nullopt;
  const Json* content = base::findMember(*message, "content");
  if (content && content->is_string()) return content->get<std::string>();
  // A message without text (only tool calls, which were not offered) is an empty answer.
  return std::string();
}

// The first `limit` bytes of `text`, not cutting a UTF-8 character.
std::string_view startOf(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

}  // namespace

StreamDecoder::StreamDecoder(RequestFormat format, ToolCallAccumulator* toolCalls)
    : format_(format), toolCalls_(toolCalls) {}

std::vector<std::string> StreamDecoder::feed(std::string_view piece) {
  std::vector<std::string> texts;
  if (error_) return texts;
  if (!sawData_ && !wholeTooLong_) {
    whole_.append(piece);
    if (whole_.size() > kMaxWholeBody) {
      wholeTooLong_ = true;
      whole_ = std::string();
    }
  }
  std::size_t start = 0;
  if (!buffer_.empty()) {
    std::size_t end = piece.find('\n');
    // Checked before the copy: a line past the limit is never held whole.
    if (!lineFits(buffer_.size() + (end == std::string_view::npos ? piece.size() : end)))
      return texts;
    if (end == std::string_view::npos) {
      buffer_.append(piece);
      return texts;
    }
    buffer_.append(piece.substr(0, end));
    decodeLine(buffer_, texts);
    buffer_.clear();
    start = end + 1;
  }
  // Lines that lie whole inside the piece are decoded where they are, without a copy.
  while (!error_) {
    std::size_t end = piece.find('\n', start);
    if (!lineFits((end == std::string_view::npos ? piece.size() : end) - start)) break;
    if (end == std::string_view::npos) {
      buffer_.assign(piece.substr(start));
      break;
    }
    decodeLine(piece.substr(start, end - start), texts);
    start = end + 1;
  }
  return texts;
}

bool StreamDecoder::lineFits(std::size_t size) {
  if (size <= kStreamLineLimit) return true;
  error_ = streamErrorText(kLineTooLongReason);
  lineTooLong_ = true;
  // Released, not just emptied: the stream is over and its memory should be too.
  buffer_ = std::string();
  whole_ = std::string();
  return false;
}

void StreamDecoder::decodeLine(std::string_view line, std::vector<std::string>& texts) {
  line = base::trimWhitespace(line);
  // A blank line ends an event; a new event name opens one, which its "data:" line completes.
  if (line.empty()) {
    eventOpen_ = false;
    return;
  }
  if (line.starts_with("event:")) {
    eventOpen_ = true;
    return;
  }
  // Ids, comments and keep-alives are other lines and are skipped.
  if (!line.starts_with("data:")) return;
  eventOpen_ = false;
  if (line == "data: [DONE]") return;
  if (!sawData_) {
    sawData_ = true;
    whole_ = std::string();  // a stream: the body is not kept
  }
  std::string_view payload = base::trimWhitespace(line.substr(5));
  if (!readProviderEvent(payload, format_, toolCalls_ != nullptr, event_)) return;
  if (event_.error) {
    error_ = streamErrorText(*event_.error);
    buffer_.clear();
    return;
  }
  if (toolCalls_)
    for (const ToolCallFragment& fragment : event_.toolCalls)
      toolCalls_->add(fragment);
  if (event_.usage) {
    if (!usage_) usage_.emplace();
    usage_->update(*event_.usage);
  }
  if (collectReasoning_ && !event_.reasoning.empty())
    reasoning_.push_back(std::move(event_.reasoning));
  if (!event_.text.empty()) texts.push_back(std::move(event_.text));
}

void StreamDecoder::finishLastLine(BodyEnd& end) {
  std::string line = std::move(buffer_);
  buffer_.clear();
  std::string_view last = base::trimWhitespace(line);
  bool cut = false;
  if (last.starts_with("data:")) {
    // A payload that is whole JSON is a whole line that only lacks its line feed; anything else
    // was cut off by the end of the body.
    std::string_view payload = base::trimWhitespace(last.substr(5));
    ProviderEvent probe;
    cut = payload != "[DONE]" && !readProviderEvent(payload, format_, false, probe);
    if (!cut) {
      decodeLine(last, end.texts);
      if (error_) end.error = error_;
    }
  } else if (!last.empty() && std::string_view("data:").starts_with(last)) {
    cut = true;
  } else if (last.starts_with("event:")) {
    eventOpen_ = true;
  }
  if (!end.error && (cut || eventOpen_)) {
    end.error = streamErrorText(kCutMidEventReason);
    error_ = end.error;
  }
}

StreamDecoder::BodyEnd StreamDecoder::finish() {
  BodyEnd end;
  if (error_) return end;
  finishLastLine(end);
  if (sawData_ || end.error) return end;
  if (wholeTooLong_) {
    end.error = "HTTP 200: the answer is neither an event stream nor a completion";
    return end;
  }
  std::string_view body = base::trimWhitespace(whole_);
  if (body.empty()) return end;
  std::optional<Json> parsed = base::parseJson(body);
  std::optional<std::string> text = parsed ? completionText(*parsed, format_) : std::nullopt;
  if (!text) {
    end.error = "HTTP 200: " + std::string(startOf(body, kBodyStartBytes));
    return end;
  }
  if (!text->empty()) end.texts.push_back(std::move(*text));
  whole_.clear();
  return end;
}

}  // namespace kivotra::model
