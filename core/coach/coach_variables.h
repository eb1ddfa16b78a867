#pragma once
// The variables of a test case and what they fill: the prompt under optimization and the case's
// messages may hold {{name}} placeholders, filled from the variable maps of the case's user
// messages. Unlike the workflow templates (core/base/placeholder.h), a name may hold any
// character and a placeholder whose name has no value stays as written. Free-threaded.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coach/coach_records.h"
#include "core/model/chat_message.h"

namespace kivotra::coach {

// Variable name to value, in order.
using VariableMap = std::vector<std::pair<std::string, std::string>>;

// `text` with the variables applied one after the other, in map order: each occurrence of "{{",
// optional white space, the name (matched literally), optional white space and "}}" becomes the
// value, taken literally. Text put in by one variable is filled by the variables after it.
std::string fillVariables(std::string_view text, const VariableMap& variables);

// The names of the placeholders in `text` in order of occurrence, repeats included: "{{", one
// or more characters that are no brace, "}}"; the inner text trimmed, empty names dropped.
std::vector<std::string> listVariables(std::string_view text);

// The variable maps of the case's messages merged in message order: a name keeps the place of
// its first occurrence and takes the value of its last.
VariableMap mergeCaseVariables(const TestCase& testCase);

// What one case sends to a run model.
struct CaseMessages {
  std::vector<model::ChatMessage> messages;  // the prompt as system message, then the case
  std::string input;                         // the case's user messages, joined by "\n"
  std::string reference;                     // the last assistant message ("" without one)
};

// The run model's messages for `testCase` under `prompt`, every text filled with the case's
// variables: the prompt as the system message (also when empty), then every message of the case
// but the reference answer, in order.
CaseMessages buildCaseMessages(const TestCase& testCase, std::string_view prompt);

}  // namespace kivotra::coach
