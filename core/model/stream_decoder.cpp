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
      whole_.clear();
    }
  }
  std::size_t start = 0;
  if (!buffer_.empty()) {
    std::size_t end = piece.find('\n');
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
    if (end == std::string_view::npos) {
      buffer_.assign(piece.substr(start));
      break;
    }
    decodeLine(piece.substr(start, end - start), texts);
    start = end + 1;
  }
  return texts;
}

void StreamDecoder::decodeLine(std::string_view line, std::vector<std::string>& texts) {
  line = base::trimWhitespace(line);
  // Event names, ids, comments and keep-alives are other lines and are skipped.
  if (line.size() < 5 || line.substr(0, 5) != "data:" || line == "data: [DONE]") return;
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
  if (!event_.text.empty()) texts.push_back(std::move(event_.text));
}

StreamDecoder::BodyEnd StreamDecoder::finish() {
  BodyEnd end;
  if (sawData_ || error_) return end;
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
