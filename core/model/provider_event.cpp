#include "core/model/provider_event.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kivotra::model {

namespace {

// A validating JSON reader over one text that decodes only what its caller asks for and skips
// the rest, so a payload costs one pass and no document tree. It accepts exactly what a strict
// JSON parser accepts, except that a lone surrogate escape becomes U+FFFD instead of failing.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The first byte of the next value ('\0' at the end).
  char peek() {
    skipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }
  const char* position() const { return p_; }

  // Visits the members of the object that starts here; `member(key)` consumes the value. The key
  // is valid only until the value has been read.
  template <class Member>
  bool object(Member&& member) {
    if (peek() != '{') return false;
    ++p_;
    if (peek() == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (peek() != '"' || !readKey(key)) return false;
      if (peek() != ':') return false;
      ++p_;
      if (!member(key)) return false;
      char next = peek();
      if (next != ',' && next != '}') return false;
      ++p_;
      if (next == '}') return true;
    }
  }

  // Visits the elements of the array that starts here; `element(i)` consumes the value.
  template <class Element>
  bool array(Element&& element) {
    if (peek() != '[') return false;
    ++p_;
    if (peek() == ']') {
      ++p_;
      return true;
    }
    for (std::size_t i = 0;; ++i) {
      if (!element(i)) return false;
      char next = peek();
      if (next != ',' && next != ']') return false;
      ++p_;
      if (next == ']') return true;
    }
  }

  // Reads the string that starts here, appending its text to `out` unless it is null.
  bool string(std::string* out) {
    if (peek() != '"') return false;
    ++p_;
    for (;;) {
      const char* run = p_;
      skipPlain();
      if (out) out->append(run, std::size_t(p_ - run));
      if (p_ >= end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a raw control character
      ++p_;
      if (!escape(out)) return false;
    }
  }

  // Reads the number that starts here; its value goes to `out` unless it is null.
  bool number(double* out) {
    skipSpace();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      skipDigits();
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!skipDigits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!skipDigits()) return false;
    }
    if (out) {
      auto result = std::from_chars(start, p_, *out);
      // Out of range: the web platform reads it as an infinity or zero, never as an error.
      if (result.ec == std::errc::result_out_of_range) *out = *start == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    return true;
  }

  // Skips one value of any kind and depth, checking that it is well formed.
  bool skipValue() {
    std::string open;  // the closers of the containers we are in
    for (;;) {
      // One value, or the opening of a container.
      switch (peek()) {
        case '{':
          ++p_;
          if (peek() == '}') {
            ++p_;
            break;
          }
          open.push_back('}');
          if (!string(nullptr) || peek() != ':') return false;
          ++p_;
          continue;
        case '[':
          ++p_;
          if (peek() == ']') {
            ++p_;
            break;
          }
          open.push_back(']');
          continue;
        case '"':
          if (!string(nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number(nullptr)) return false;
      }
      // A value is complete: close what ends here, or go on to the next element or member.
      for (;;) {
        if (open.empty()) return true;
        char next = peek();
        if (next == open.back()) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (next != ',') return false;
        ++p_;
        if (open.back() == '}') {
          if (!string(nullptr) || peek() != ':') return false;
          ++p_;
        }
        break;
      }
    }
  }

 private:
  // Moves past bytes that need no attention inside a string: eight at a time while none of them
  // is a quote, a backslash or a control character, then one by one.
  void skipPlain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto hasZeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (end_ - p_ >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p_, 8);
      // A byte below 0x20 (bytes from 0x80 up never count), or a byte equal to '"' or '\\'.
      std::uint64_t special = ((v - 0x20 * kOnes) & ~v & kHighs) | hasZeroByte(v ^ ('"' * kOnes)) |
                              hasZeroByte(v ^ ('\\' * kOnes));
      if (special) break;
      p_ += 8;
    }
    while (p_ < end_ && plain(*p_))
      ++p_;
  }

  static bool plain(char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  bool skipDigits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
      ++p_;
    return p_ > start;
  }

  bool literal(const char* word) {
    std::size_t length = std::strlen(word);
    if (std::size_t(end_ - p_) < length || std::memcmp(p_, word, length) != 0) return false;
    p_ += length;
    return true;
  }

  // A key without escapes is a view of the text; one with escapes is decoded into scratch.
  bool readKey(std::string_view& key) {
    const char* start = p_ + 1;
    const char* q = start;
    while (q < end_ && plain(*q))
      ++q;
    if (q < end_ && *q == '"') {
      key = std::string_view(start, std::size_t(q - start));
      p_ = q + 1;
      return true;
    }
    keyScratch_.clear();
    if (!string(&keyScratch_)) return false;
    key = keyScratch_;
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits at `at`; -1 when they are not.
  int hex4(const char* at) const {
    if (end_ - at < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hexValue(at[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  static void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out.push_back(char(code));
    } else if (code < 0x800) {
      out.push_back(char(0xC0 | (code >> 6)));
      out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(char(0xE0 | (code >> 12)));
      out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(char(0x80 | (code & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (code >> 18)));
      out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(char(0x80 | (code & 0x3F)));
    }
  }

  // The escape after a backslash.
  bool escape(std::string* out) {
    if (p_ >= end_) return false;
    char c = *p_++;
    char plainChar = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plainChar = c;
        break;
      case 'b':
        plainChar = '\b';
        break;
      case 'f':
        plainChar = '\f';
        break;
      case 'n':
        plainChar = '\n';
        break;
      case 'r':
        plainChar = '\r';
        break;
      case 't':
        plainChar = '\t';
        break;
      case 'u': {
        int unit = hex4(p_);
        if (unit < 0) return false;
        p_ += 4;
        unsigned code = unsigned(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A pair only when a low surrogate escape follows; otherwise that escape is read on
          // its own next time round.
          int low = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' ? hex4(p_ + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((unsigned(unit) - 0xD800) << 10) + (unsigned(low) - 0xDC00);
            p_ += 6;
          } else {
            code = 0xFFFD;
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          code = 0xFFFD;
        }
        if (out) appendUtf8(*out, code);
        return true;
      }
      default:
        return false;
    }
    if (out) out->push_back(plainChar);
    return true;
  }

  const char* p_;
  const char* end_;
  std::string keyScratch_;
};

// The `error` member of a payload: its message text, or its own JSON text when it has none.
// Only an object or a non-empty text is an error; null, false and the like are not.
bool readError(JsonReader& reader, std::optional<std::string>& error) {
  error.reset();
  char first = reader.peek();
  if (first == '"') {
    std::string text;
    if (!reader.string(&text)) return false;
    if (!text.empty()) error = std::move(text);
    return true;
  }
  if (first != '{') return reader.skipValue();
  const char* start = reader.position();
  std::optional<std::string> message;
  bool ok = reader.object([&](std::string_view key) {
    if (key != "message") return reader.skipValue();
    message.reset();
    if (reader.peek() != '"') return reader.skipValue();
    message.emplace();
    return reader.string(&*message);
  });
  if (!ok) return false;
  error =
      message ? std::move(*message) : std::string(start, std::size_t(reader.position() - start));
  return true;
}

bool readFragment(JsonReader& reader, std::vector<ToolCallFragment>& fragments) {
  if (reader.peek() != '{') return reader.skipValue();  // only objects are fragments
  ToolCallFragment fragment;
  bool indexUsable = true;
  bool ok = reader.object([&](std::string_view key) {
    if (key == "index") {
      char first = reader.peek();
      if (first == 'n') {
        fragment.index = 0;
        indexUsable = true;
        return reader.skipValue();
      }
      double value = 0;
      if (first != '-' && (first < '0' || first > '9')) {
        indexUsable = false;
        return reader.skipValue();
      }
      if (!reader.number(&value)) return false;
      indexUsable = std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15;
      if (indexUsable) fragment.index = static_cast<std::int64_t>(value);
      return true;
    }
    if (key == "id") {
      fragment.id.reset();
      if (reader.peek() != '"') return reader.skipValue();
      fragment.id.emplace();
      return reader.string(&*fragment.id);
    }
    if (key == "function") {
      fragment.name.reset();
      fragment.arguments.reset();
      if (reader.peek() != '{') return reader.skipValue();
      return reader.object([&](std::string_view inner) {
        std::optional<std::string>* target = inner == "name"        ? &fragment.name
                                             : inner == "arguments" ? &fragment.arguments
                                                                    : nullptr;
        if (!target) return reader.skipValue();
        target->reset();
        if (reader.peek() != '"') return reader.skipValue();
        target->emplace();
        return reader.string(&**target);
      });
    }
    return reader.skipValue();
  });
  if (!ok) return false;
  // An index that is no whole number names no entry the accumulator could keep.
  if (indexUsable) fragments.push_back(std::move(fragment));
  return true;
}

// A token count: a whole number from 0; anything else counts as not given.
bool readCount(JsonReader& reader, std::optional<std::int64_t>& count) {
  char first = reader.peek();
  if (first < '0' || first > '9') return reader.skipValue();
  double value = 0;
  if (!reader.number(&value)) return false;
  if (std::isfinite(value) && value < 1e15) count = static_cast<std::int64_t>(value);
  return true;
}

// OpenAI-compatible `usage`: prompt_tokens, completion_tokens and, among
// completion_tokens_details, reasoning_tokens. A null `usage` (sent with every chunk by some
// servers) says nothing.
bool readOpenAiUsage(JsonReader& reader, std::optional<TokenUsage>& usage) {
  if (reader.peek() != '{') return reader.skipValue();
  TokenUsage counts;
  bool ok = reader.object([&](std::string_view key) {
    if (key == "prompt_tokens") return readCount(reader, counts.promptTokens);
    if (key == "completion_tokens") return readCount(reader, counts.completionTokens);
    if (key == "completion_tokens_details") {
      if (reader.peek() != '{') return reader.skipValue();
      return reader.object([&](std::string_view inner) {
        if (inner == "reasoning_tokens") return readCount(reader, counts.reasoningTokens);
        return reader.skipValue();
      });
    }
    return reader.skipValue();
  });
  if (ok) usage = counts;
  return ok;
}

// Anthropic `usage`: input_tokens (with the cached parts of the prompt, which it counts apart)
// and output_tokens.
bool readAnthropicUsage(JsonReader& reader, std::optional<TokenUsage>& usage) {
  if (reader.peek() != '{') return reader.skipValue();
  TokenUsage counts;
  std::optional<std::int64_t> input, cacheWrite, cacheRead;
  bool ok = reader.object([&](std::string_view key) {
    if (key == "input_tokens") return readCount(reader, input);
    if (key == "cache_creation_input_tokens") return readCount(reader, cacheWrite);
    if (key == "cache_read_input_tokens") return readCount(reader, cacheRead);
    if (key == "output_tokens") return readCount(reader, counts.completionTokens);
    return reader.skipValue();
  });
  if (!ok) return false;
  if (input) counts.promptTokens = *input + cacheWrite.value_or(0) + cacheRead.value_or(0);
  usage = counts;
  return true;
}

bool readDelta(JsonReader& reader, bool readToolCalls, ProviderEvent& event) {
  return reader.object([&](std::string_view key) {
    if (key == "content") {
      event.text.clear();
      if (reader.peek() != '"') return reader.skipValue();
      return reader.string(&event.text);
    }
    if (key == "reasoning_content" || key == "reasoning") {
      if (reader.peek() != '"') return reader.skipValue();
      event.reasoning.clear();
      return reader.string(&event.reasoning);
    }
    if (key == "tool_calls" && readToolCalls) {
      event.toolCalls.clear();
      if (reader.peek() != '[') return reader.skipValue();
      return reader.array([&](std::size_t) { return readFragment(reader, event.toolCalls); });
    }
    return reader.skipValue();
  });
}

bool readOpenAi(JsonReader& reader, bool readToolCalls, ProviderEvent& event) {
  if (reader.peek() != '{') return reader.skipValue();
  return reader.object([&](std::string_view key) {
    if (key == "choices") {
      // A repeated member replaces the earlier one, as in any JSON reader.
      event.text.clear();
      event.reasoning.clear();
      event.toolCalls.clear();
      if (reader.peek() != '[') return reader.skipValue();
      return reader.array([&](std::size_t index) {
        if (index != 0 || reader.peek() != '{') return reader.skipValue();
        return reader.object([&](std::string_view member) {
          if (member != "delta") return reader.skipValue();
          event.text.clear();
          event.reasoning.clear();
          event.toolCalls.clear();
          if (reader.peek() != '{') return reader.skipValue();
          return readDelta(reader, readToolCalls, event);
        });
      });
    }
    if (key == "usage") return readOpenAiUsage(reader, event.usage);
    if (key == "error") return readError(reader, event.error);
    return reader.skipValue();
  });
}

bool readAnthropic(std::string_view json, JsonReader& reader, ProviderEvent& event) {
  if (reader.peek() != '{') return reader.skipValue();
  std::string type;
  std::optional<std::string> error;
  bool ok = reader.object([&](std::string_view key) {
    if (key == "type") {
      type.clear();
      if (reader.peek() != '"') return reader.skipValue();
      return reader.string(&type);
    }
    if (key == "delta") {
      event.text.clear();
      event.reasoning.clear();
      if (reader.peek() != '{') return reader.skipValue();
      return reader.object([&](std::string_view member) {
        std::string* target = member == "text"       ? &event.text
                              : member == "thinking" ? &event.reasoning
                                                     : nullptr;
        if (!target) return reader.skipValue();
        target->clear();
        if (reader.peek() != '"') return reader.skipValue();
        return reader.string(target);
      });
    }
    if (key == "usage") return readAnthropicUsage(reader, event.usage);
    if (key == "message") {
      // message_start: the prompt's count comes in the message it opens.
      if (reader.peek() != '{') return reader.skipValue();
      return reader.object([&](std::string_view member) {
        if (member != "usage") return reader.skipValue();
        return readAnthropicUsage(reader, event.usage);
      });
    }
    if (key == "error") return readError(reader, error);
    return reader.skipValue();
  });
  if (!ok) return false;
  if (type == "error") {
    event.text.clear();
    event.reasoning.clear();
    event.error = error ? std::move(*error) : std::string(json);
  } else if (type != "content_block_delta") {
    event.text.clear();
    event.reasoning.clear();
  }
  return true;
}

}  // namespace

void TokenUsage::update(const TokenUsage& later) {
  if (later.promptTokens) promptTokens = later.promptTokens;
  if (later.completionTokens) completionTokens = later.completionTokens;
  if (later.reasoningTokens) reasoningTokens = later.reasoningTokens;
}

bool readProviderEvent(std::string_view json, RequestFormat format, bool readToolCalls,
                       ProviderEvent& event) {
  event.text.clear();
  event.reasoning.clear();
  event.usage.reset();
  event.toolCalls.clear();
  event.error.reset();
  JsonReader reader(json);
  bool ok = format == RequestFormat::Anthropic ? readAnthropic(json, reader, event)
                                               : readOpenAi(reader, readToolCalls, event);
  return ok && reader.atEnd();
}

}  // namespace kivotra::model
