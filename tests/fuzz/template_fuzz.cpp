// Filling templates. The tool templates and the coach's variables are compared with reference
// fillers written as regular expressions over the same grammar (white space being the Unicode
// white space of well-formed UTF-8 only); a workflow's JSON template whose own shape is JSON
// stays JSON whatever text its placeholders take.
//
// Input: a value text (up to 64 bytes, chosen by the fuzzer), then the template.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/placeholder.h"
#include "core/base/text.h"
#include "core/coach/coach_variables.h"
#include "core/tool/tool_template.h"
#include "core/workflow/run_values.h"
#include "tests/fuzz/fuzz_check.h"

using kivotra::Json;

namespace {

// One white space character: ASCII, or the UTF-8 of U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 or U+FEFF.
const std::string kSpace =
    "(?:[\\t\\n\\v\\f\\r ]|\xC2\xA0|\xE1\x9A\x80|\xE2\x80[\x80\x81\x82\x83\x84\x85\x86\x87\x88"
    "\x89\x8A\xA8\xA9\xAF]|\xE2\x81\x9F|\xE3\x80\x80|\xEF\xBB\xBF)";

std::string escapedForRegex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The regular expression's own matches, left to right, each replaced by what `fill` gives.
template <typename Fill>
std::string replaceAll(const std::string& text, const std::regex& pattern, Fill fill) {
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.cbegin(), text.cend(), pattern), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    out += fill(*it);
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

// The expression of a coach placeholder of `name`, compiled once for each name (compiling is
// most of the reference's time).
const std::regex& namedPlaceholder(const std::string& name) {
  static std::map<std::string, std::regex> compiled;
  if (compiled.size() > 4096) compiled.clear();
  auto it = compiled.find(name);
  if (it == compiled.end())
    it = compiled
             .emplace(name, std::regex("\\{\\{" + kSpace + "*" + escapedForRegex(name) + kSpace +
                                       "*\\}\\}"))
             .first;
  return it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string value = input.ConsumeRandomLengthString(64);
  // std::regex walks its matches recursively: the reference is kept to short templates.
  const std::string tmpl = input.ConsumeRandomLengthString(256);

  // Tool templates: each name takes the value of its argument; the values take every type.
  static const std::regex placeholder("\\{\\{" + kSpace + "*([A-Za-z0-9_.\\-]+)" + kSpace +
                                      "*\\}\\}");
  Json arguments = Json::object();
  std::size_t kinds = 0;
  for (std::sregex_iterator it(tmpl.begin(), tmpl.end(), placeholder), end; it != end; ++it) {
    std::string name = (*it)[1];
    if (arguments.contains(name)) continue;
    switch (kinds++ % 5) {
      case 0:
        arguments[name] = value;
        break;
      case 1:
        arguments[name] = static_cast<std::int64_t>(kinds);
        break;
      case 2:
        arguments[name] = true;
        break;
      case 3:
        arguments[name] = nullptr;
        break;
      default:
        break;  // absent
    }
  }
  const std::string expected = replaceAll(tmpl, placeholder, [&](const std::smatch& match) {
    const Json* argument = kivotra::base::findMember(arguments, match[1].str());
    if (argument == nullptr || argument->is_null()) return std::string();
    if (argument->is_string()) return argument->get<std::string>();
    if (argument->is_boolean()) return std::string(argument->get<bool>() ? "true" : "false");
    return std::to_string(argument->get<std::int64_t>());
  });
  FUZZ_CHECK_MSG(kivotra::tool::fillTemplate(tmpl, arguments) == expected, expected);

  // The coach's variables: names found in the text, and the fuzzer's value as one more name.
  kivotra::coach::VariableMap variables;
  for (const std::string& name : kivotra::coach::listVariables(tmpl)) {
    bool known = false;
    for (const auto& variable : variables)
      known = known || variable.first == name;
    // Each name once, and a few of them: the reference compiles an expression for each.
    if (!known && variables.size() < 6) variables.emplace_back(name, value);
  }
  if (!value.empty()) variables.emplace_back(value, "=");
  std::string filled = tmpl;
  for (const auto& variable : variables) {
    const std::regex& named = namedPlaceholder(variable.first);
    filled = replaceAll(filled, named, [&](const std::smatch&) { return variable.second; });
  }
  FUZZ_CHECK_MSG(kivotra::coach::fillVariables(tmpl, variables) == filled, filled);

  // A workflow's JSON template whose shape is JSON stays JSON whatever text its placeholders
  // take: each takes the text of a JSON string, which is JSON where a value goes and text to be
  // escaped inside a string. The shape is JSON when the template is with its placeholders
  // standing for 0 and for true (either alone could complete an escape inside a string).
  Json zeros = Json::object(), trues = Json::object(), texts = Json::object();
  for (std::size_t from = 0; auto found = kivotra::base::nextPlaceholder(tmpl, from);
       from = found->end) {
    std::string path(found->path);
    zeros[path] = 0;
    trues[path] = true;
    texts[path] = kivotra::base::dumpJson(Json(value));
  }
  using kivotra::workflow::resolveJsonTemplate;
  using kivotra::workflow::RunVariables;
  auto isJson = [](const std::string& text) {
    return kivotra::base::parseJson(kivotra::base::trimWhitespace(text)).has_value();
  };
  if (isJson(resolveJsonTemplate(tmpl, RunVariables(zeros))) &&
      isJson(resolveJsonTemplate(tmpl, RunVariables(trues)))) {
    const std::string result = resolveJsonTemplate(tmpl, RunVariables(texts));
    FUZZ_CHECK_MSG(isJson(result), result);
  }
  return 0;
}
