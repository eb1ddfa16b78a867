/*
 * Measures and cuts UTF-8 text by UTF-16 code units without building a UTF-16 string. The count
 * and the slice both walk the bytes from the start through the same decoder, so they agree on
 * where each unit falls, and their cost grows with the distance walked. Ill-formed bytes do not
 * stop the walk: each bad subpart consumes at least one byte and stands for one U+FFFD.
 */
#include "core/base/utf16.h"

#include <cstdint>

namespace kivotra::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t codePoint;
  std::size_t bytes;  // bytes consumed: a whole character or one ill-formed subpart
  bool valid;
};

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// One character at `pos`, or the maximal ill-formed subpart there (as the WHATWG decoder
// replaces it), so counts match what a browser decodes from the same bytes.
Decoded decodeAt(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) -> int {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : -1;
  };
  int b0 = byte(0);
  // Needs `pos` inside the text, as both callers ensure: the -1 that marks the end would pass this
  // test as a character.
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 1, true};
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The narrowed ranges for the second byte shut out overlong forms (E0 80 80), surrogates (ED
    // A0 80) and values above U+10FFFF (F4 90 80 80).
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    int b = byte(i);
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    // Consumes only the bytes accepted so far, so the byte that broke the sequence is decoded
    // afresh: E2 82 41 gives one U+FFFD for two bytes, then "A".
    if (b < 0 || !inRange(static_cast<unsigned char>(b), lo, hi)) return {kReplacement, i, false};
    cp = (cp << 6) | static_cast<char32_t>(b & 0x3F);
  }
  return {cp, need + 1, true};
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    unsigned char b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {  // ASCII dominates real text: skip the decoder for it
      ++units;
      ++pos;
      continue;
    }
    Decoded d = decodeAt(text, pos);
    units += d.codePoint >= 0x10000 ? 2 : 1;
    pos += d.bytes;
  }
  return units;
}

std::string utf16Slice(std::string_view text, std::size_t start, std::size_t end) {
  std::string out;
  if (start >= end) return out;
  std::size_t unit = 0;
  // Stops once `unit` reaches `end`; an `end` beyond the text just takes the rest.
  for (std::size_t pos = 0; pos < text.size() && unit < end;) {
    unsigned char b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
      if (unit >= start) out += static_cast<char>(b0);
      ++unit;
      ++pos;
      continue;
    }
    Decoded d = decodeAt(text, pos);
    pos += d.bytes;
    if (d.codePoint >= 0x10000) {
      // Each half of the pair is tested on its own. For a pair at units 0 and 1, the slice [1, 3)
      // holds only the low half and starts with U+FFFD.
      bool high = unit >= start && unit < end;
      bool low = unit + 1 >= start && unit + 1 < end;
      if (high && low) {
        appendUtf8(out, d.codePoint);
      } else if (high || low) {
        appendUtf8(out, kReplacement);
      }
      unit += 2;
    } else {
      if (unit >= start) appendUtf8(out, d.valid ? d.codePoint : kReplacement);
      ++unit;
    }
  }
  return out;
}

std::string utf16Prefix(std::string_view text, std::size_t count) {
  return utf16Slice(text, 0, count);
}

}  // namespace kivotra::base
