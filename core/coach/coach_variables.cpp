/*
 * Fills {{name}} placeholders and turns a test case into chat messages for a model.
 * buildCaseMessages merges the variables of the case's messages, fills the prompt and the messages
 * with them, and splits off one assistant message as the reference. Braces that form no
 * placeholder stay as text and are no error.
 */
#include "core/coach/coach_variables.h"

#include <optional>

#include "core/base/placeholder.h"
#include "core/base/text.h"

namespace kivotra::coach {
namespace {

// Where the white space characters starting at `pos` end, one boundary per character: `pos`
// first, then after each character.
std::vector<std::size_t> spaceBoundaries(std::string_view text, std::size_t pos) {
  std::vector<std::size_t> boundaries{pos};
  while (std::size_t n = base::whitespaceLengthAt(text, pos)) {
    pos += n;
    boundaries.push_back(pos);
  }
  return boundaries;
}

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (std::size_t n = base::whitespaceLengthAt(text, pos))
    pos += n;
  return pos;
}

// The end of the placeholder of `name` whose "{{" is at `start`, or nullopt. The white space
// before the name is tried longest first and given back a character at a time, so a name that
// itself begins with white space is still found.
std::optional<std::size_t> placeholderEnd(std::string_view text, std::size_t start,
                                          std::string_view name) {
  // For the name " x" in "{{  x}}" the boundaries are 2, 3 and 4. At 4 the text does not match, at
  // 3 it does, and the closing braces at 5 give the end 7.
  std::vector<std::size_t> boundaries = spaceBoundaries(text, start + 2);
  for (auto it = boundaries.rbegin(); it != boundaries.rend(); ++it) {
    if (text.substr(*it, name.size()) != name) continue;
    std::size_t close = skipSpace(text, *it + name.size());
    if (text.substr(close, 2) == "}}") return close + 2;
  }
  return std::nullopt;
}

std::string fillOne(std::string_view text, std::string_view name, std::string_view value) {
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  for (std::size_t at = text.find("{{", from); at != std::string_view::npos;
       at = text.find("{{", from)) {
    std::optional<std::size_t> end = placeholderEnd(text, at, name);
    if (!end) {
      // One step, not two: in "{{{x}}" the try at 0 fails on the third brace, and the placeholder
      // begins at 1.
      from = at + 1;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out.append(value);
    // Scanning goes on behind the placeholder in the source text, so a value that holds its own
    // placeholder is not filled again.
    copied = from = *end;
  }
  out.append(text.substr(copied));
  return out;
}

// A stored variable value as text: the record keeps what it was given.
std::string valueText(const Json& value) {
  return value.is_string() ? value.get<std::string>() : base::textForm(value);
}

}  // namespace

std::string fillVariables(std::string_view text, const VariableMap& variables) {
  // Each variable is filled into the result of the one before, so order counts: with a = "{{b}}"
  // and b = "1", "{{a}}" becomes "1" if a comes first and "{{b}}" if b does.
  std::string current(text);
  for (const auto& [name, value] : variables)
    current = fillOne(current, name, value);
  return current;
}

std::vector<std::string> listVariables(std::string_view text) {
  std::vector<std::string> names;
  std::size_t from = 0;
  for (std::size_t at = text.find("{{", from); at != std::string_view::npos;
       at = text.find("{{", from)) {
    std::size_t inner = at + 2;
    std::size_t stop = text.find_first_of("{}", inner);
    if (stop == std::string_view::npos) break;
    // Empty braces, or a brace inside the name, make no placeholder: "{{a{{b}}" lists just b.
    if (stop == inner || text.substr(stop, 2) != "}}") {
      from = at + 1;
      continue;
    }
    std::string_view name = base::trimWhitespace(text.substr(inner, stop - inner));
    if (!name.empty()) names.emplace_back(name);
    from = stop + 2;
  }
  return names;
}

VariableMap mergeCaseVariables(const TestCase& testCase) {
  VariableMap merged;
  for (const CaseMessage& message : testCase.messages) {
    if (!message.variable || !message.variable->is_object()) continue;
    for (auto it = message.variable->begin(); it != message.variable->end(); ++it) {
      std::string value = valueText(it.value());
      bool known = false;
      for (auto& [name, held] : merged)
        if (name == it.key()) {
          // A later message overrides the value, but the variable keeps its first place, which
          // sets the order in fillVariables.
          held = value;
          known = true;
          break;
        }
      if (!known) merged.emplace_back(it.key(), std::move(value));
    }
  }
  return merged;
}

CaseMessages buildCaseMessages(const TestCase& testCase, std::string_view prompt) {
  VariableMap variables = mergeCaseVariables(testCase);
  std::optional<std::size_t> referenceAt;
  // Finds the last assistant message, wherever it stands. For user A, assistant B, user C,
  // assistant D the reference is D, the messages are the system prompt, A, B and C, and the input
  // is A and C on two lines.
  for (std::size_t i = testCase.messages.size(); i-- > 0;)
    if (testCase.messages[i].role == "assistant") {
      referenceAt = i;
      break;
    }

  CaseMessages out;
  out.messages.push_back(model::ChatMessage::system(fillVariables(prompt, variables)));
  if (referenceAt)
    out.reference = fillVariables(testCase.messages[*referenceAt].content, variables);
  // A flag rather than a test for empty input, so an empty first message still gets its line
  // break.
  bool firstInput = true;
  for (std::size_t i = 0; i < testCase.messages.size(); ++i) {
    if (referenceAt && i == *referenceAt) continue;
    const CaseMessage& message = testCase.messages[i];
    std::string content = fillVariables(message.content, variables);
    if (message.role != "assistant") {
      if (!firstInput) out.input += '\n';
      out.input += content;
      firstInput = false;
    }
    out.messages.push_back(message.role == "assistant" ? model::ChatMessage::assistant(content)
                                                       : model::ChatMessage::user(content));
  }
  return out;
}

}  // namespace kivotra::coach
