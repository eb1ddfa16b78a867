#pragma once
// Small, exception-free helpers around kivotra::Json for records read from storage, files and
// peers: such input is often partial or of the wrong shape, and a record is normalised rather
// than rejected.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace kivotra::base {

// Parses JSON text; nullopt when it is not exactly one JSON value. Free-threaded.
std::optional<Json> parseJson(std::string_view text);

// Compact JSON text (no spaces, member order kept, non-ASCII kept as UTF-8). Invalid UTF-8
// inside strings becomes U+FFFD instead of throwing. Free-threaded.
std::string dumpJson(const Json& value);

// JSON text indented by `indent` spaces per level, for documents people read. Free-threaded.
std::string dumpJsonPretty(const Json& value, int indent = 2);

// An empty object with room for `members` members. An ordered object keeps its members in one
// vector, and growing it copies every member already in (a member's name is const, so it cannot
// be moved): a large value added before the last members would be copied whole, once for each
// time the vector grows. Objects that may hold large values are made with room for them all.
Json objectWithRoom(std::size_t members);

// The member `key` of `object`, or nullptr when `object` is no object or lacks it.
const Json* findMember(const Json& object, std::string_view key);

// The string member `key`, or `fallback` when it is missing or not a string.
std::string stringOr(const Json& object, std::string_view key, std::string_view fallback);

// The boolean member `key`, or `fallback` when it is missing or not a boolean.
bool boolOr(const Json& object, std::string_view key, bool fallback);

// The numeric member `key` as a double, or `fallback` when it is missing, not a number or not
// finite.
double numberOr(const Json& object, std::string_view key, double fallback);

// The numeric member `key` as an integer (fractions cut toward zero, clamped to the int64
// range), or `fallback` when it is missing, not a number or not finite.
std::int64_t integerOr(const Json& object, std::string_view key, std::int64_t fallback);

// `value` as a JSON number the way the web platform writes it: whole values (below 2^53) as
// integers, so 1.0 is written "1" and a record reads the same as one written by the interface.
Json jsonNumber(double value);

// The members of `object` whose names are not in `known`, in their order: what a typed record
// keeps of a stored object so that it can write them back.
Json unknownMembers(const Json& object, std::initializer_list<std::string_view> known);

}  // namespace kivotra::base
