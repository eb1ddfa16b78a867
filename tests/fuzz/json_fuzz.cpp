// The JSON reader: parseJson accepts what the library's own parser accepts and reads it to the
// same value (member order and repeated names included), except that it refuses text holding a
// NUL byte and values nested deeper than 1000 levels. What dumpJson and dumpJsonPretty write reads
// back equal (a number too large for a double, read as infinity, is written as null), and
// dumpJson writes JSON even for text that is not UTF-8.
//
// Input: the text.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fuzz/fuzz_check.h"

namespace {

using kivotra::Json;

// How deep `value` nests (a scalar is 0, [] is 1), walked without recursion.
std::size_t depthOf(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& child : *at)
      todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// The deepest nesting of brackets outside strings in text the library accepted.
std::size_t bracketDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// `value` as it reads back from its own text: a number past the range of a double reads as
// infinity, which JSON cannot write, so it is written as null (as the web platform does).
Json asWritten(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
  if (!value.is_structured()) return value;
  Json copy = value.is_object() ? Json::object() : Json::array();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_object())
      copy[it.key()] = asWritten(it.value());
    else
      copy.push_back(asWritten(*it));
  }
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> ours = kivotra::base::parseJson(text);

  if (text.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!ours);
  } else {
    Json library = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const bool libraryAccepts = !library.is_discarded();
    const std::size_t depth = libraryAccepts ? depthOf(library) : 0;
    if (!libraryAccepts) {
      FUZZ_CHECK(!ours);
    } else if (depth > 1000) {
      FUZZ_CHECK(!ours);
    } else {
      FUZZ_CHECK(ours.has_value());
      FUZZ_CHECK(bracketDepth(text) == depth);
      FUZZ_CHECK_EQ_JSON(*ours, library);
    }
  }
  // Text of any bytes is written as JSON all the same (its bad bytes as U+FFFD).
  std::optional<Json> raw =
      kivotra::base::parseJson(kivotra::base::dumpJson(Json(std::string(text))));
  FUZZ_CHECK(raw.has_value() && raw->is_string());

  if (!ours) return 0;

  const std::string compact = kivotra::base::dumpJson(*ours);
  std::optional<Json> again = kivotra::base::parseJson(compact);
  FUZZ_CHECK_MSG(again.has_value(), compact);
  const Json written = asWritten(*ours);
  FUZZ_CHECK_EQ_JSON(*again, written);
  FUZZ_CHECK(kivotra::base::dumpJson(*again) == compact);
  std::optional<Json> pretty = kivotra::base::parseJson(kivotra::base::dumpJsonPretty(*ours, 2));
  FUZZ_CHECK(pretty.has_value());
  FUZZ_CHECK_EQ_JSON(*pretty, written);

  return 0;
}
