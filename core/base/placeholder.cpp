#include "core/base/placeholder.h"

#include "core/base/text.h"
#include "core/base/web_json.h"

namespace kivotra::base {
namespace {

bool isPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (std::size_t n = whitespaceLengthAt(text, pos))
    pos += n;
  return pos;
}

// The placeholder whose "{{" is at `open`, if the text there forms one.
std::optional<Placeholder> placeholderAt(std::string_view text, std::size_t open) {
  std::size_t at = skipSpace(text, open + 2);
  std::size_t pathStart = at;
  while (at < text.size() && isPathChar(text[at]))
    ++at;
  if (at == pathStart) return std::nullopt;
  std::string_view path = text.substr(pathStart, at - pathStart);
  at = skipSpace(text, at);
  if (text.substr(at, 2) != "}}") return std::nullopt;
  return Placeholder{open, at + 2, path};
}

}  // namespace

std::optional<Placeholder> nextPlaceholder(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    std::size_t open = text.find("{{", from);
    if (open == std::string_view::npos) return std::nullopt;
    if (auto placeholder = placeholderAt(text, open)) return placeholder;
    from = open + 1;  // only one brace: a placeholder may start at the next one
  }
  return std::nullopt;
}

std::string textForm(const Json* value) {
  if (value == nullptr) return {};
  switch (value->type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::string:
      return value->get<std::string>();
    case Json::value_t::boolean:
      return value->get<bool>() ? "true" : "false";
    default:
      // Numbers, objects and lists read as they would in a JSON text.
      return webJsonText(*value);
  }
}

}  // namespace kivotra::base
