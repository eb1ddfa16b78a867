#include "core/base/web_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kivotra::base {
namespace {

void appendString(std::string& out, const std::string& text) {
  // nlohmann escapes exactly the characters the web platform escapes (quote, backslash and the
  // C0 controls, with the same short forms), so only numbers need a writer of their own.
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, name);
        out += ':';
        append(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        append(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += webNumberText(value.get<double>());
      return;
    default:
      out += "null";
      return;
  }
}

// Objects and lists over several lines, `depth` levels in; everything else as webJsonText.
void appendIndented(std::string& out, const Json& value, int indent, int depth) {
  bool isObject = value.is_object();
  if ((!isObject && !value.is_array()) || value.empty()) {
    append(out, value);
    return;
  }
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
  };
  out += isObject ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    first = false;
    newline(depth + 1);
    if (isObject) {
      appendString(out, it.key());
      out += ": ";
    }
    appendIndented(out, *it, indent, depth + 1);
  }
  newline(depth);
  out += isObject ? '}' : ']';
}

}  // namespace

std::string webNumberText(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return "0";
  // The shortest digits that read back as `value`, with their exponent; the web platform's
  // layout of those digits is applied below.
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  int k = static_cast<int>(digits.size());
  int n = exponent + 1;  // where the decimal point falls, counted from the first digit
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::string webJsonText(const Json& value) {
  std::string out;
  append(out, value);
  return out;
}

std::string webJsonTextIndented(const Json& value, int indent) {
  // The web platform's writer takes at most ten spaces and treats no indent as none at all.
  indent = std::min(indent, 10);
  if (indent <= 0) return webJsonText(value);
  std::string out;
  appendIndented(out, value, indent, 0);
  return out;
}

}  // namespace kivotra::base
