/*
 * Stores the variables of a run and turns paths, templates and plain values into what nodes read.
 * A template is scanned for placeholders, each placeholder's path goes through lookupPath, whose
 * first segment uses the name index while the rest walks the JSON value, and the result is
 * returned as it is or joined into text. Pieces joined into text pass a size check against the
 * limit kept in RunVariables. The map and the index of RunVariables describe the same members by
 * position, so both must change together.
 */
#include "core/workflow/run_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/base/json_util.h"
#include "core/base/placeholder.h"
#include "core/base/text.h"
#include "core/base/web_json.h"

namespace kivotra::workflow {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A list index as a path segment: decimal digits without a leading zero (or "0" itself).
std::optional<std::size_t> listIndex(std::string_view segment) {
  if (segment.empty() || (segment.size() > 1 && segment[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  auto [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
  // from_chars stops at the first character that is no digit, so the end check is what turns down
  // "1a". An index too large for size_t comes back as an error.
  if (error != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
  return index;
}

// About the size of `value`'s JSON text, counted only until it passes `limit`.
std::size_t approximateSize(const Json& value, std::size_t limit) {
  std::size_t size = 0;
  // An explicit stack takes the place of recursion, so a deeply nested value does not use up the
  // call stack.
  std::vector<const Json*> pending{&value};
  // The limit is tested between values, so the result can pass it by one container's names or one
  // long text. That is enough for a caller that only asks whether the limit was passed.
  while (!pending.empty() && size <= limit) {
    const Json* next = pending.back();
    pending.pop_back();
    switch (next->type()) {
      case Json::value_t::object:
        for (const auto& [name, member] : next->items()) {
          // Four bytes stand for the name's two quotes, the colon and a comma. {"a":"xy"} counts 5
          // for the name, 2 for the braces and 4 for the text: 11, where the real text has 10.
          size += name.size() + 4;
          pending.push_back(&member);
        }
        size += 2;
        break;
      case Json::value_t::array:
        for (const Json& element : *next) {
          size += 1;
          pending.push_back(&element);
        }
        size += 2;
        break;
      case Json::value_t::string:
        size += next->get_ref<const std::string&>().size() + 2;
        break;
      default:
        // Numbers, booleans and null count a flat 8, whatever their length when written.
        size += 8;
    }
  }
  return size;
}

// The check comes before the append, so `out` does not grow past the limit even for a moment. A
// text that lands exactly on the limit is still accepted.
void appendChecked(std::string& out, std::string_view text, std::size_t limit) {
  if (out.size() + text.size() > limit) throw TemplateTooLarge(limit);
  out.append(text);
}

// `text` as it stands between the quotes of a JSON string.
std::string escapedForJsonString(const std::string& text) {
  // The JSON writer does the escaping and the outer quotes are then cut off: a"b is written as
  // "a\"b" and comes back as a\"b.
  std::string quoted = base::webJsonText(Json(text));
  return quoted.substr(1, quoted.size() - 2);
}

// Whether the placeholder at `position` stands inside a string literal, reading the template as
// JSON text from where the last reading stopped.
struct StringTracker {
  bool inString = false;
  bool escaped = false;
  std::size_t at = 0;

  // Positions must not go down from call to call, because the scan does not step back. In {"a":
  // "{{x}}"} the first two quotes open and close the name and the third opens the value, so the
  // placeholder is inside a string.
  bool insideAt(std::string_view text, std::size_t position) {
    for (; at < position; ++at) {
      char c = text[at];
      if (escaped) {
        escaped = false;
      } else if (inString && c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = !inString;
      }
    }
    return inString;
  }
};

// Decimal number text as the web platform's Number() reads it (after trimming): optional sign,
// digits with an optional fraction (or a fraction alone), an optional exponent; "Infinity";
// "0x", "0o" and "0b" integers without a sign.
double numberFromText(std::string_view text) {
  // Returning here for empty text also keeps the reads of the first character below within bounds.
  if (text.empty()) return 0;
  auto radixValue = [](std::string_view digits, int radix) {
    if (digits.empty()) return kNaN;
    double value = 0;
    for (char c : digits) {
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'z' ? c - 'a' + 10
                  : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                         : 99;
      // The 99 given to other characters is above each radix used here, so one test refuses both
      // foreign characters and digits too high for the radix, such as the 2 in "0b102".
      if (digit >= radix) return kNaN;
      // Adding up in a double makes a long run of digits lose precision instead of wrapping
      // around. "0xff" gives 15 * 16 + 15 = 255.
      value = value * radix + digit;
    }
    return value;
  };
  // A bare "0x" is too short for this branch. It falls through to the decimal grammar, which stops
  // at the x and gives NaN.
  if (text.size() > 2 && text[0] == '0') {
    char marker = text[1];
    if (marker == 'x' || marker == 'X') return radixValue(text.substr(2), 16);
    if (marker == 'o' || marker == 'O') return radixValue(text.substr(2), 8);
    if (marker == 'b' || marker == 'B') return radixValue(text.substr(2), 2);
  }
  std::string_view unsigned_ = text;
  bool negative = false;
  // from_chars accepts no leading plus, so the sign is taken off here and applied at the end. A
  // sign with nothing after it has no digits and ends as NaN.
  if (unsigned_[0] == '+' || unsigned_[0] == '-') {
    negative = unsigned_[0] == '-';
    unsigned_.remove_prefix(1);
  }
  if (unsigned_ == "Infinity")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  // Check the grammar first: from_chars alone would accept "inf", "nan" and hexadecimal forms.
  std::size_t i = 0;
  // Counts the digits on both sides of the point together, so "5." and ".5" pass while "." alone
  // does not.
  std::size_t digits = 0;
  while (i < unsigned_.size() && unsigned_[i] >= '0' && unsigned_[i] <= '9')
    ++i, ++digits;
  if (i < unsigned_.size() && unsigned_[i] == '.') {
    ++i;
    while (i < unsigned_.size() && unsigned_[i] >= '0' && unsigned_[i] <= '9')
      ++i, ++digits;
  }
  if (digits == 0) return kNaN;
  if (i < unsigned_.size() && (unsigned_[i] == 'e' || unsigned_[i] == 'E')) {
    ++i;
    if (i < unsigned_.size() && (unsigned_[i] == '+' || unsigned_[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < unsigned_.size() && unsigned_[i] >= '0' && unsigned_[i] <= '9')
      ++i, ++exponentDigits;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are NaN.
    if (exponentDigits == 0) return kNaN;
  }
  if (i != unsigned_.size()) return kNaN;
  double value = 0;
  auto result = std::from_chars(unsigned_.data(), unsigned_.data() + unsigned_.size(), value);
  // from_chars leaves `value` as it was on this error, so a result has to be chosen: "1e-400"
  // becomes 0 and "1e400" becomes Infinity.
  if (result.ec == std::errc::result_out_of_range) {
    // Too small to hold reads as 0, too large as Infinity.
    bool tiny = unsigned_.find("e-") != std::string_view::npos ||
                unsigned_.find("E-") != std::string_view::npos || unsigned_[0] == '.' ||
                unsigned_.starts_with("0.");
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -value : value;
}

}  // namespace

// The shift by 20 turns bytes into whole megabytes, rounded down: the default limit reads as 16,
// and one below 1 MB reads as 0.
TemplateTooLarge::TemplateTooLarge(std::size_t limit)
    : std::runtime_error("模板生成的值过大（超过 " + std::to_string(limit >> 20) + " MB）") {}

// Members go in through set, which builds the index along with the map.
RunVariables::RunVariables(const Json& object) {
  if (!object.is_object()) return;
  for (const auto& [name, value] : object.items())
    set(name, value);
}

// The index holds positions in the member list, not pointers, since that list may move when it
// grows. For the same reason the returned pointer must not be kept across a set that adds a name.
const Json* RunVariables::find(std::string_view name) const {
  auto found = index_.find(name);
  if (found == index_.end()) return nullptr;
  return &(map_.get_ref<const Json::object_t&>().begin() + found->second)->second;
}

void RunVariables::set(std::string_view name, Json value) {
  auto found = index_.find(name);
  auto& members = map_.get_ref<Json::object_t&>();
  if (found != index_.end()) {
    (members.begin() + found->second)->second = std::move(value);
    return;
  }
  // The size before the append is the position the new member is about to take. Appending without
  // a search is correct only because the index has just shown the name to be new; otherwise the
  // map could hold it twice.
  index_.emplace(std::string(name), members.size());
  // The object's own emplace looks the name up again, member by member.
  members.Container::emplace_back(std::string(name), std::move(value));
}

void RunVariables::setOrUnset(std::string_view name, std::optional<Json> value) {
  if (value) return set(name, std::move(*value));
  auto found = index_.find(name);
  if (found == index_.end()) return;
  // Rare (a binding to nothing): the map is rebuilt without it, and the index with it.
  std::size_t gone = found->second;
  // Removing a member shifts all later ones: with a, b, c at 0, 1, 2, dropping b moves c to 1.
  // Hence the whole index is built anew.
  Json rest = Json::object();
  auto& members = map_.get_ref<Json::object_t&>();
  auto& kept = rest.get_ref<Json::object_t&>();
  kept.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i)
    if (i != gone)
      kept.Container::emplace_back((members.begin() + i)->first,
                                   std::move((members.begin() + i)->second));
  // `kept` stays usable after this move: the object's member list lives on the heap and changes
  // owner without being copied, so the reference now names the list inside map_.
  map_ = std::move(rest);
  index_.clear();
  for (std::size_t i = 0; i < kept.size(); ++i)
    index_.emplace((kept.begin() + i)->first, i);
}

const Json* lookupPath(const RunVariables& variables, std::string_view path) {
  // The first segment goes through the index; the rest walks the value.
  std::size_t start = path.find_first_not_of('.');
  if (start == std::string_view::npos) {
    // The whole map: whoever takes it copies it, and a map that holds copies of itself doubles
    // with every copy.
    std::size_t limit = variables.valueLimit();
    if (approximateSize(variables.json(), limit) > limit) throw TemplateTooLarge(limit);
    return &variables.json();
  }
  std::size_t dot = path.find('.', start);
  std::string_view first =
      path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
  const Json* value = variables.find(first);
  if (value == nullptr || dot == std::string_view::npos) return value;
  // The rest keeps its leading dot, which the other overload drops as an empty segment: "a.b.0"
  // looks up "a" here and passes on ".b.0".
  return lookupPath(*value, path.substr(dot));
}

const Json* lookupPath(const Json& root, std::string_view path) {
  const Json* current = &root;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t dot = path.find('.', pos);
    std::string_view segment =
        path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // Moving past the end after the last segment is what stops the loop. An empty path still makes
    // one pass, finds only an empty segment and returns the root itself.
    pos = dot == std::string_view::npos ? path.size() + 1 : dot + 1;
    if (segment.empty()) continue;
    if (current->is_object()) {
      auto member = current->find(segment);
      if (member == current->end()) return nullptr;
      current = &*member;
    } else if (current->is_array()) {
      std::optional<std::size_t> index = listIndex(segment);
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
  }
  return current;
}

std::optional<Json> resolveTemplate(const Json& tmpl, const RunVariables& variables) {
  if (!tmpl.is_string()) return tmpl;
  const std::string& text = tmpl.get_ref<const std::string&>();
  std::optional<base::Placeholder> placeholder = base::nextPlaceholder(text);
  if (!placeholder) return tmpl;
  // A placeholder that fills the whole text keeps the type of its value: with n = 3, "{{n}}" gives
  // the number 3 while "n={{n}}" gives the text "n=3".
  if (placeholder->start == 0 && placeholder->end == text.size()) {
    const Json* value = lookupPath(variables, placeholder->path);
    if (value == nullptr) return std::nullopt;
    return *value;
  }
  std::string out;
  std::size_t pos = 0;
  // The scan runs over the template and not over `out`, so a value that itself contains a
  // placeholder is inserted as it stands and not expanded again.
  for (; placeholder; placeholder = base::nextPlaceholder(text, pos)) {
    appendChecked(out, std::string_view(text).substr(pos, placeholder->start - pos),
                  variables.valueLimit());
    appendChecked(out, base::textForm(lookupPath(variables, placeholder->path)),
                  variables.valueLimit());
    pos = placeholder->end;
  }
  appendChecked(out, std::string_view(text).substr(pos), variables.valueLimit());
  return Json(std::move(out));
}

std::string resolveText(const Json& tmpl, const RunVariables& variables) {
  std::optional<Json> value = resolveTemplate(tmpl, variables);
  return base::textForm(value ? &*value : nullptr);
}

std::string resolveJsonTemplate(std::string_view tmpl, const RunVariables& variables) {
  struct Found {
    base::Placeholder placeholder;
    bool inString;
  };
  // The first pass records the placeholders and builds the probe; values go in only in the second,
  // once it is known whether the template is JSON. {"q":"{{a}}","n":{{b}}} is probed as
  // {"q":"","n":0}, which parses, so a is escaped and b goes in raw.
  std::vector<Found> found;
  StringTracker tracker;
  // The template's own shape, each placeholder standing for a neutral value: an empty string
  // inside a string literal, a number elsewhere.
  std::string probe;
  std::size_t pos = 0;
  while (auto placeholder = base::nextPlaceholder(tmpl, pos)) {
    bool inString = tracker.insideAt(tmpl, placeholder->start);
    probe.append(tmpl.substr(pos, placeholder->start - pos));
    if (!inString) probe += '0';
    found.push_back({*placeholder, inString});
    pos = placeholder->end;
  }
  probe.append(tmpl.substr(pos));
  bool isJson = base::parseJson(base::trimWhitespace(probe)).has_value();

  std::string out;
  pos = 0;
  for (const Found& each : found) {
    appendChecked(out, tmpl.substr(pos, each.placeholder.start - pos), variables.valueLimit());
    std::string value = base::textForm(lookupPath(variables, each.placeholder.path));
    // For a placeholder inside quotes, the value say "hi" goes in as say \"hi\". If the probe did
    // not parse, each value goes in unescaped, wherever it stands.
    appendChecked(out, isJson && each.inString ? escapedForJsonString(value) : value,
                  variables.valueLimit());
    pos = each.placeholder.end;
  }
  appendChecked(out, tmpl.substr(pos), variables.valueLimit());
  return out;
}

double numberForm(const Json* value) {
  if (value == nullptr) return kNaN;
  switch (value->type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers beyond 2^53 may be rounded, as a double cannot hold them all exactly.
      return value->get<double>();
    case Json::value_t::string:
      return numberFromText(base::trimWhitespace(value->get_ref<const std::string&>()));
    case Json::value_t::boolean:
      return value->get<bool>() ? 1 : 0;
    case Json::value_t::null:
      return 0;
    default:
      return kNaN;
  }
}

Json parseJsonOr(std::string_view text, Json fallback) {
  std::string_view trimmed = base::trimWhitespace(text);
  if (trimmed.empty()) return fallback;
  std::optional<Json> parsed = base::parseJson(trimmed);
  return parsed ? std::move(*parsed) : std::move(fallback);
}

Json parseJsonOr(const Json* value, Json fallback) {
  if (value == nullptr || !value->is_string()) return fallback;
  return parseJsonOr(value->get_ref<const std::string&>(), std::move(fallback));
}

bool isTruthy(const Json* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      double number = value->get<double>();
      // NaN compares unequal to 0, so it needs its own test to count as false.
      return number != 0 && !std::isnan(number);
    }
    case Json::value_t::string:
      // Only the length matters: the texts "0" and "false" are truthy.
      return !value->get_ref<const std::string&>().empty();
    // Objects and lists are truthy even when empty.
    default:
      return true;
  }
}

}  // namespace kivotra::workflow
