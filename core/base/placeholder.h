#pragma once
// The placeholders of templates, "{{ path }}", and the text a value takes when it fills one.
// Tool URLs and bodies, workflow prompts, conditions and HTTP templates all read placeholders by
// this one rule, so a template behaves the same wherever it is written.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace kivotra::base {

// One placeholder in a template: "{{", optional white space, a path of ASCII letters, digits,
// "_", "." or "-", optional white space, "}}". Any other character (a Chinese letter, a space
// inside the path) leaves the braces as ordinary text.
struct Placeholder {
  std::size_t start = 0;  // where its "{{" begins
  std::size_t end = 0;    // just after its "}}"
  std::string_view path;  // a view into the template
};

// The first placeholder that begins at or after `from`, or nullopt. "{{{x}}}" holds the
// placeholder "{{x}}" that begins one brace later. Free-threaded.
std::optional<Placeholder> nextPlaceholder(std::string_view text, std::size_t from = 0);

// The text a value takes in a template, and wherever text is needed from a value: absent
// (nullptr) and null give "", a text itself, a number its shortest decimal form (integers
// without a fraction), a boolean "true" or "false", an object or a list its compact JSON text.
// Free-threaded.
std::string textForm(const Json* value);
inline std::string textForm(const Json& value) {
  return textForm(&value);
}

}  // namespace kivotra::base
