/*
 * Joins streamed fragments into whole calls by searching a vector rather than a map, so finish()
 * returns them in the order their indexes first appeared. Argument text is only concatenated, not
 * parsed.
 */
#include "core/model/tool_call_accumulator.h"

#include <algorithm>

namespace kivotra::model {

void ToolCallAccumulator::add(const ToolCallFragment& fragment) {
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [&](const auto& e) { return e.first == fragment.index; });
  if (entry == entries_.end()) {
    ToolCall call;
    call.id = fragment.id && !fragment.id->empty() ? *fragment.id
                                                   : "call_" + std::to_string(fragment.index);
    entries_.emplace_back(fragment.index, std::move(call));
    entry = std::prev(entries_.end());
  }
  if (fragment.name) entry->second.name += *fragment.name;
  if (fragment.arguments) entry->second.arguments += *fragment.arguments;
}

std::vector<ToolCall> ToolCallAccumulator::finish() const {
  std::vector<ToolCall> calls;
  // A call without a name stays in entries_, so a later fragment can still supply it.
  for (const auto& [index, call] : entries_)
    if (!call.name.empty()) calls.push_back(call);
  return calls;
}

}  // namespace kivotra::model
