/*
 * Converts between epoch milliseconds and ISO 8601 text with integer arithmetic alone, apart from
 * reading the system clock. Formatting splits the count into a day number and the milliseconds
 * within that day, then turns the day number into a date. Parsing walks the text once with a
 * shared position, checks the ranges and reverses the arithmetic. The two day conversions are
 * inverses and must be changed together.
 */
#include "core/base/iso_time.h"

#include <chrono>
#include <cstdio>

namespace kivotra::base {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil); exact for
// every year an int64 of milliseconds can reach, unlike gmtime/timegm with their time_t limits.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get a floor; this keeps
  // yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives era 4, yoe
  // 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far before dividing by 365, which would otherwise reach
  // the next year too early.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February, and the return line adds
  // their year back.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Expects a month of 1..12, as it indexes the table unchecked.
unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, std::int64_t& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::int64_t nowEpochMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string formatIsoTime(std::int64_t epochMs) {
  std::int64_t days = epochMs / kMsPerDay;
  std::int64_t rest = epochMs % kMsPerDay;
  // For -1 the remainder becomes 86399999 and the day -1, giving 1969-12-31T23:59:59.999Z.
  if (rest < 0) {  // floor, so times before 1970 count forward from their day's midnight
    rest += kMsPerDay;
    --days;
  }
  Civil date = civilFromDays(days);
  auto ms = static_cast<int>(rest % 1000);
  auto s = static_cast<int>(rest / 1000 % 60);
  auto min = static_cast<int>(rest / 60000 % 60);
  auto h = static_cast<int>(rest / 3600000);
  char buffer[64];
  if (date.year >= 0 && date.year <= 9999) {
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(date.year), date.month, date.day, h, min, s, ms);
  } else {
    long long absYear = date.year < 0 ? -date.year : date.year;
    std::snprintf(buffer, sizeof buffer, "%c%06lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  date.year < 0 ? '-' : '+', absYear, date.month, date.day, h, min, s, ms);
  }
  return buffer;
}

std::string nowIsoTime() {
  return formatIsoTime(nowEpochMs());
}

// Fields are read by fixed width, so a missing leading zero fails the parse. Ranges are checked
// only after the whole text has matched.
std::optional<std::int64_t> parseIsoTime(std::string_view text) {
  std::size_t pos = 0;
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    bool negative = text[0] == '-';
    pos = 1;
    if (!digits(text, pos, 6, year)) return std::nullopt;
    if (negative) year = -year;
  } else if (!digits(text, pos, 4, year)) {
    return std::nullopt;
  }
  if (!expect(text, pos, '-') || !digits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !digits(text, pos, 2, day) || !expect(text, pos, 'T') || !digits(text, pos, 2, hour) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, minute)) {
    return std::nullopt;
  }
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!digits(text, pos, 2, second)) return std::nullopt;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      std::size_t start = pos;
      // The scale drops to 0 after three digits, so later ones are read but add nothing: ".5"
      // gives 500 and ".0429" gives 42.
      std::int64_t scale = 100;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        ms += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
  }
  std::int64_t offsetMinutes = 0;
  if (pos < text.size()) {
    if (text[pos] == 'Z') {
      ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
      int sign = text[pos] == '-' ? -1 : 1;
      ++pos;
      std::int64_t oh = 0, om = 0;
      if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om) ||
          oh > 23 || om > 59) {
        return std::nullopt;
      }
      offsetMinutes = sign * (oh * 60 + om);
    } else {
      return std::nullopt;
    }
  }
  // Anything left after the zone makes the text invalid.
  if (pos != text.size()) return std::nullopt;
  // The month test must come first, since it guards the table lookup in daysInMonth. Hour 24 and
  // second 60 are refused.
  if (month < 1 || month > 12 || day < 1 ||
      day > static_cast<std::int64_t>(daysInMonth(year, static_cast<unsigned>(month))) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00. A negative result for the
  // time of day simply falls on the day before.
  return days * kMsPerDay + ((hour * 60 + minute - offsetMinutes) * 60 + second) * 1000 + ms;
}

}  // namespace kivotra::base
