#include "core/base/text.h"

#include <cstddef>

namespace kivotra::base {
namespace {

bool isSpaceCodePoint(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length in bytes of the white space character that starts at `pos`, or 0. Every white space
// character is ASCII or a well-formed 2- or 3-byte sequence, so only those are decoded. An
// overlong form (0xC0 0xA0 for a space) is no character at all: a reader of the text sees U+FFFD.
std::size_t spaceAt(std::string_view text, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  std::size_t left = text.size() - pos;
  if (b(0) < 0x80) return isSpaceCodePoint(b(0)) ? 1 : 0;
  if ((b(0) & 0xE0) == 0xC0 && left >= 2 && (b(1) & 0xC0) == 0x80) {
    char32_t cp = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    return cp >= 0x80 && isSpaceCodePoint(cp) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && left >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    char32_t cp = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return cp >= 0x800 && isSpaceCodePoint(cp) ? 3 : 0;
  }
  return 0;
}

// Start of the white space character that ends just before `end`, or `end` when there is none.
std::size_t spaceBefore(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::size_t pos = end - len;
    if (spaceAt(text, pos) == len) return pos;
  }
  return end;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = spaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t pos = spaceBefore(text, end);
    if (pos == end || pos < begin) break;
    end = pos;
  }
  return text.substr(begin, end - begin);
}

std::size_t whitespaceLengthAt(std::string_view text, std::size_t pos) {
  return pos < text.size() ? spaceAt(text, pos) : 0;
}

bool hasNonSpace(std::string_view text) {
  return !trimWhitespace(text).empty();
}

std::string safeFileName(std::string_view name, std::string_view fallback) {
  if (name.empty()) return std::string(fallback);
  std::string plain(name);
  for (char& c : plain) {
    auto byte = static_cast<unsigned char>(c);
    // UTF-8 sequences use bytes from 0x80 up only, so bytes compare safely one at a time.
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) c = '_';
  }
  if (plain.front() == '.') plain.front() = '_';
  return plain;
}

}  // namespace kivotra::base
