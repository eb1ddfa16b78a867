#pragma once
// UTF-8 text out of bytes that arrive in arbitrary pieces. Bytes that can never form a character
// become U+FFFD, one per maximal ill-formed subpart (the Unicode and WHATWG rule), so the result
// is the same however the network happened to split the bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivotra::host {

class Utf8StreamDecoder {
 public:
  // Decodes `piece` as the continuation of everything decoded before. A character that the piece
  // leaves incomplete is held back (at most 3 bytes) until the next piece completes or spoils it.
  std::string decode(std::string_view piece);

  // Ends the text: held-back bytes become one U+FFFD when `flushAsReplacement`, else are dropped.
  std::string finish(bool flushAsReplacement);

  // The bytes currently held back.
  std::size_t pending() const { return pendingSize_; }

 private:
  std::string decodeBuffer(std::string_view bytes);

  char pendingBytes_[4] = {};
  std::size_t pendingSize_ = 0;
};

// Decodes a whole byte string; invalid bytes and a truncated final character become U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

// The longest prefix of valid UTF-8 `text` that has at most `maxBytes` bytes and ends on a
// character boundary.
std::string_view utf8PrefixWithin(std::string_view text, std::size_t maxBytes);

}  // namespace kivotra::host
