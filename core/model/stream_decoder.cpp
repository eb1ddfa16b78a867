#include "core/model/stream_decoder.h"

#include "core/base/text.h"

namespace kivotra::model {

std::string streamErrorText(std::string_view message) {
  return "流传输错误: " + std::string(message);
}

StreamDecoder::StreamDecoder(RequestFormat format, ToolCallAccumulator* toolCalls)
    : format_(format), toolCalls_(toolCalls) {}

std::vector<std::string> StreamDecoder::feed(std::string_view piece) {
  std::vector<std::string> texts;
  if (error_) return texts;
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

}  // namespace kivotra::model
