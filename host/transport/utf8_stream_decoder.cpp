#include "host/transport/utf8_stream_decoder.h"

namespace kivotra::host {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadInfo {
  std::size_t length;  // 0 for a byte that can never start a character
  unsigned char secondLow;
  unsigned char secondHigh;
};

// The second byte's range is what excludes overlong forms, surrogates and values past U+10FFFF;
// later continuation bytes are always 0x80..0xBF.
LeadInfo leadInfo(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from `at` form a valid beginning of one character; `complete` tells whether
// they are the whole character. Zero valid bytes means the lead byte itself is invalid.
struct Scan {
  std::size_t valid;
  bool complete;
};

Scan scanCharacter(std::string_view bytes, std::size_t at) {
  auto lead = static_cast<unsigned char>(bytes[at]);
  LeadInfo info = leadInfo(lead);
  if (info.length == 0) return {0, false};
  std::size_t n = 1;
  for (; n < info.length; ++n) {
    if (at + n >= bytes.size()) return {n, false};
    auto b = static_cast<unsigned char>(bytes[at + n]);
    unsigned char low = n == 1 ? info.secondLow : 0x80;
    unsigned char high = n == 1 ? info.secondHigh : 0xBF;
    if (b < low || b > high) return {n, false};
  }
  return {n, true};
}

}  // namespace

std::string Utf8StreamDecoder::decode(std::string_view piece) {
  if (pendingSize_ == 0) return decodeBuffer(piece);
  // Only the held-back bytes and the start of the piece need joining; pieces are small enough
  // that one copy is cheaper than a second code path.
  std::string joined(pendingBytes_, pendingSize_);
  joined.append(piece);
  pendingSize_ = 0;
  return decodeBuffer(joined);
}

std::string Utf8StreamDecoder::decodeBuffer(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t asciiEnd = i;
    while (asciiEnd < bytes.size() && static_cast<unsigned char>(bytes[asciiEnd]) < 0x80)
      ++asciiEnd;
    out.append(bytes.substr(i, asciiEnd - i));
    i = asciiEnd;
    if (i == bytes.size()) break;

    Scan scan = scanCharacter(bytes, i);
    if (scan.complete) {
      out.append(bytes.substr(i, scan.valid));
      i += scan.valid;
    } else if (scan.valid > 0 && i + scan.valid == bytes.size()) {
      // A valid beginning cut off by the end of the piece: wait for the rest.
      for (std::size_t k = 0; k < scan.valid; ++k)
        pendingBytes_[k] = bytes[i + k];
      pendingSize_ = scan.valid;
      break;
    } else {
      // The maximal ill-formed subpart: the valid beginning, or the lone invalid byte.
      out.append(kReplacement);
      i += scan.valid == 0 ? 1 : scan.valid;
    }
  }
  return out;
}

std::string Utf8StreamDecoder::finish(bool flushAsReplacement) {
  bool hadPending = pendingSize_ > 0;
  pendingSize_ = 0;
  return hadPending && flushAsReplacement ? std::string(kReplacement) : std::string();
}

std::string decodeUtf8Lossy(std::string_view bytes) {
  Utf8StreamDecoder decoder;
  std::string text = decoder.decode(bytes);
  text += decoder.finish(true);
  return text;
}

std::string_view utf8PrefixWithin(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Back off over continuation bytes: the cut must not split a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

}  // namespace kivotra::host
