#pragma once
// Assembling the tool calls of an OpenAI-format stream from the fragments its deltas carry.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/chat_message.h"

namespace kivotra::model {

// One element of a delta's `tool_calls`, as read from the stream.
struct ToolCallFragment {
  std::int64_t index = 0;                // `index`, 0 when absent
  std::optional<std::string> id;         // `id`, when it is text
  std::optional<std::string> name;       // `function.name`, when it is text
  std::optional<std::string> arguments;  // `function.arguments`, when it is text

  bool operator==(const ToolCallFragment&) const = default;
};

// One call's accumulator, keyed by fragment index in the order indexes first appeared.
// Main thread (it belongs to one call).
class ToolCallAccumulator {
 public:
  // Adds one fragment: the first fragment of an index fixes its id (its own when not empty, else
  // "call_{index}"); name and argument pieces are appended.
  void add(const ToolCallFragment& fragment);
  // The calls assembled so far that have a non-empty function name, in index order of first
  // appearance.
  std::vector<ToolCall> finish() const;

 private:
  std::vector<std::pair<std::int64_t, ToolCall>> entries_;
};

}  // namespace kivotra::model
