#include "core/agent/tool_template.h"

#include <optional>

#include "core/base/text.h"
#include "core/base/web_json.h"

namespace kivotra::agent {
namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (std::size_t n = base::whitespaceLengthAt(text, pos))
    pos += n;
  return pos;
}

// The placeholder that starts at `pos` ("{{" there): its name and the position after its "}}".
struct Placeholder {
  std::string_view name;
  std::size_t end = 0;
};

std::optional<Placeholder> placeholderAt(std::string_view text, std::size_t pos) {
  std::size_t at = skipSpace(text, pos + 2);
  std::size_t nameStart = at;
  while (at < text.size() && isNameChar(text[at]))
    ++at;
  if (at == nameStart) return std::nullopt;
  std::string_view name = text.substr(nameStart, at - nameStart);
  at = skipSpace(text, at);
  if (text.substr(at, 2) != "}}") return std::nullopt;
  return Placeholder{name, at + 2};
}

std::string valueText(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return {};
  auto member = arguments.find(name);
  if (member == arguments.end()) return {};
  switch (member->type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::string:
      return member->get<std::string>();
    case Json::value_t::boolean:
      return member->get<bool>() ? "true" : "false";
    default:
      // Numbers, objects and lists read as they would in a JSON text.
      return base::webJsonText(*member);
  }
}

}  // namespace

std::string fillTemplate(std::string_view tmpl, const Json& arguments) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    std::size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    out.append(tmpl.substr(pos, open - pos));
    if (auto placeholder = placeholderAt(tmpl, open)) {
      out += valueText(arguments, placeholder->name);
      pos = placeholder->end;
    } else {
      // Only one brace is consumed: "{{{x}}}" holds a placeholder that starts one later.
      out += '{';
      pos = open + 1;
    }
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace kivotra::agent
