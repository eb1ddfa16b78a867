#include "host/transport/request_check.h"

namespace kivotra::host {
namespace {

bool isTchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isTchar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool isSendableHeaderValue(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> findUnsendableHeader(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // The name is echoed (it is the caller's own spelling and helps find the mistake); the value
    // is not, because it is often a key.
    if (!isHttpToken(name)) return "invalid HTTP header name \"" + name + "\"";
    if (!isSendableHeaderValue(value))
      return "invalid HTTP header value for \"" + name + "\": control characters are not allowed";
  }
  return std::nullopt;
}

}  // namespace kivotra::host
