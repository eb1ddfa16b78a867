#pragma once
// Wall-clock times as records carry them: integer milliseconds since the Unix epoch, and ISO 8601
// texts in UTC with milliseconds ("2026-03-01T08:05:09.042Z").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivotra::base {

// Milliseconds since the Unix epoch, from the system clock. Free-threaded.
std::int64_t nowEpochMs();

// The ISO 8601 UTC text of `epochMs`, always with three fraction digits and "Z"; years outside
// 0..9999 are written with a sign and six digits ("+012345-…"), as the web platform does.
// Free-threaded.
std::string formatIsoTime(std::int64_t epochMs);

// formatIsoTime(nowEpochMs()). Free-threaded.
std::string nowIsoTime();

// Milliseconds since the epoch of an ISO 8601 date-time "YYYY-MM-DDTHH:MM[:SS[.fraction]]" with
// "Z" or an offset "±HH:MM" (a missing zone reads as UTC); nullopt when `text` is not such a
// time or names no real date. Fractions beyond milliseconds are cut. Free-threaded.
std::optional<std::int64_t> parseIsoTime(std::string_view text);

}  // namespace kivotra::base
