// The streaming UTF-8 decoder agrees with a plain reference decoder however the bytes are cut,
// and its output is always valid UTF-8. The reference knows nothing of lead bytes or ranges: it
// takes every well-formed sequence from the encoder itself (each scalar value encoded once), and
// replaces each maximal run of bytes that starts a well-formed sequence but does not finish
// one, or else each single byte, by U+FFFD.
//
// Input: one byte that seeds the cutting, then the bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/transport/utf8_stream_decoder.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The UTF-8 bytes of scalar value `cp`, packed into one number (first byte highest).
std::pair<std::uint32_t, std::size_t> encode(std::uint32_t cp) {
  if (cp < 0x80) return {cp, 1};
  if (cp < 0x800) return {(0xC0 | cp >> 6) << 8 | (0x80 | (cp & 0x3F)), 2};
  if (cp < 0x10000)
    return {(0xE0 | cp >> 12) << 16 | (0x80 | (cp >> 6 & 0x3F)) << 8 | (0x80 | (cp & 0x3F)), 3};
  return {(0xF0 | cp >> 18) << 24 | (0x80 | (cp >> 12 & 0x3F)) << 16 |
              (0x80 | (cp >> 6 & 0x3F)) << 8 | (0x80 | (cp & 0x3F)),
          4};
}

std::uint32_t packed(std::string_view bytes) {
  std::uint32_t value = 0;
  for (char c : bytes)
    value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

// Every well-formed sequence and every proper prefix of one, by length, packed and sorted.
struct Tables {
  std::array<std::vector<std::uint32_t>, 5> whole, prefix;
  Tables() {
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      auto [bytes, length] = encode(cp);
      whole[length].push_back(bytes);
      for (std::size_t n = 1; n < length; ++n)
        prefix[n].push_back(bytes >> (8 * (length - n)));
    }
    for (auto* lists : {&whole, &prefix})
      for (std::vector<std::uint32_t>& list : *lists) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
      }
  }
  bool isWhole(std::string_view bytes) const {
    return std::binary_search(whole[bytes.size()].begin(), whole[bytes.size()].end(),
                              packed(bytes));
  }
  bool isPrefix(std::string_view bytes) const {
    return std::binary_search(prefix[bytes.size()].begin(), prefix[bytes.size()].end(),
                              packed(bytes));
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

std::string referenceDecode(std::string_view bytes) {
  const Tables& t = tables();
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t begun = 0;  // how many bytes from i begin a character without finishing it
    std::size_t whole = 0;  // how many bytes from i are one whole character
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      std::string_view part = bytes.substr(i, n);
      if (t.isWhole(part)) {
        whole = n;
        break;
      }
      if (!t.isPrefix(part)) break;
      begun = n;
    }
    if (whole > 0) {
      out += bytes.substr(i, whole);
      i += whole;
    } else {
      out += kReplacement;
      i += begun == 0 ? 1 : begun;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  const Tables& t = tables();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 1;
    while (n <= 4 && i + n <= text.size() && !t.isWhole(text.substr(i, n)))
      ++n;
    if (n > 4 || i + n > text.size()) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t seed = data[0] | 0x100u;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  using kivotra::host::Utf8StreamDecoder;

  const std::string expected = referenceDecode(bytes);
  FUZZ_CHECK(isValidUtf8(expected));
  FUZZ_CHECK(kivotra::host::decodeUtf8Lossy(bytes) == expected);

  // Cut at sizes 0..15 picked by the seed; held-back bytes end as U+FFFD, or are dropped.
  Utf8StreamDecoder decoder;
  std::string pieces;
  std::size_t at = 0;
  while (at < bytes.size()) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    std::size_t n = std::min<std::size_t>(seed % 16, bytes.size() - at);
    pieces += decoder.decode(bytes.substr(at, n));
    FUZZ_CHECK(decoder.pending() <= 3);
    at += n;
  }
  const bool held = decoder.pending() > 0;
  std::string flushed = pieces + decoder.finish(true);
  FUZZ_CHECK(flushed == expected);
  FUZZ_CHECK(decoder.pending() == 0);
  // Dropping the held-back bytes drops exactly the last U+FFFD.
  if (held)
    FUZZ_CHECK(pieces + std::string(kReplacement) == expected);
  else
    FUZZ_CHECK(pieces == expected);

  // Cutting valid text to a byte budget keeps the longest whole-character prefix.
  std::size_t budget = seed % (expected.size() + 2);
  std::string_view prefix = kivotra::host::utf8PrefixWithin(expected, budget);
  FUZZ_CHECK(prefix.size() <= budget);
  FUZZ_CHECK(std::string_view(expected).starts_with(prefix));
  FUZZ_CHECK(isValidUtf8(prefix));
  if (prefix.size() < expected.size()) {
    // The next character would not have fitted.
    std::size_t next = prefix.size() + 1;
    while (next < expected.size() && (static_cast<unsigned char>(expected[next]) & 0xC0) == 0x80)
      ++next;
    FUZZ_CHECK(next > budget);
  }
  return 0;
}
