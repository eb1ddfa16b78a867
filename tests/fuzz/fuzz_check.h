#pragma once
// What the fuzz targets share: a check that stops the run with the property that failed (libFuzzer
// then saves the input as a crash), and the reading of JSON inputs.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/json_util.h"

namespace kivotra::fuzz {

[[noreturn]] inline void propertyFailed(const char* what, const char* file, int line,
                                        const std::string& detail) {
  std::fprintf(stderr, "\nproperty failed: %s\n  at %s:%d\n%s\n", what, file, line, detail.c_str());
  std::abort();
}

// Two values shown side by side in a failure, cut so that a huge input stays readable.
inline std::string showBoth(const Json& a, const Json& b) {
  auto cut = [](std::string text) {
    return text.size() > 4000 ? text.substr(0, 4000) + "…" : text;
  };
  return "  first:  " + cut(base::dumpJson(a)) + "\n  second: " + cut(base::dumpJson(b));
}

// The input as the JSON value a record reader would be given, or nullopt when it is none.
inline std::optional<Json> jsonInput(const unsigned char* data, std::size_t size) {
  return base::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace kivotra::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::kivotra::fuzz::propertyFailed(#cond, __FILE__, __LINE__, std::string()))
#define FUZZ_CHECK_MSG(cond, detail) \
  ((cond) ? (void)0 : ::kivotra::fuzz::propertyFailed(#cond, __FILE__, __LINE__, (detail)))
// Two JSON values that must be equal.
#define FUZZ_CHECK_EQ_JSON(a, b)                                                  \
  do {                                                                            \
    const ::kivotra::Json& fuzzA_ = (a);                                          \
    const ::kivotra::Json& fuzzB_ = (b);                                          \
    if (!(fuzzA_ == fuzzB_))                                                      \
      ::kivotra::fuzz::propertyFailed(#a " == " #b, __FILE__, __LINE__,           \
                                      ::kivotra::fuzz::showBoth(fuzzA_, fuzzB_)); \
  } while (0)
