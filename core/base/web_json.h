#pragma once
// JSON text exactly as the interface's JSON writer produces it. Texts that reach a model or a
// web service (tool results, filled templates) must read the same whichever side wrote them,
// and nlohmann writes doubles differently ("2.0", "1e-07" where the web platform writes "2",
// "1e-7").
#include <string>

#include "core/base/json.h"

namespace kivotra::base {

// The shortest decimal text that reads back as `value`, in the web platform's number form:
// plain digits from 1e-7 up to below 1e21, exponent form ("1.5e+21", "1e-7") outside; -0 and 0
// as "0". NaN and infinities as "null", which is how they appear in JSON. Free-threaded.
std::string webNumberText(double value);

// Compact JSON text (no spaces, member order kept, non-ASCII kept as UTF-8): integers exactly
// as held, floating-point numbers as webNumberText. Invalid UTF-8 in strings becomes U+FFFD.
// Free-threaded.
std::string webJsonText(const Json& value);

// The same text laid out for people, as the web platform's writer does with an indent, so that
// a file exported here reads the same as one the interface writes: each member and
// element on a line of its own, `indent` spaces deeper per level (at most 10, as there), one
// space after a member's colon, and empty objects and lists as "{}" and "[]". An indent of 0
// or less gives webJsonText. No newline at the end. Free-threaded.
std::string webJsonTextIndented(const Json& value, int indent);

}  // namespace kivotra::base
