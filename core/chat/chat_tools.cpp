/*
 * Reads an agent's tool round limit from its JSON and formats a tool result for display, each as a
 * pure function of its arguments.
 */
#include "core/chat/chat_tools.h"

#include <algorithm>
#include <cmath>

#include "core/base/json_util.h"
#include "core/base/utf16.h"

namespace kivotra::chat {

std::int64_t toolRoundLimit(const Json& agentSpec) {
  const Json* constraint = base::findMember(agentSpec, "constraint");
  const Json* value = constraint ? base::findMember(*constraint, "max_iteration") : nullptr;
  if (!value || !value->is_number()) return 1;
  double number = value->get<double>();
  if (!std::isfinite(number)) return 1;
  // Clamped while still a double, so a huge number cannot overflow the cast: 2.7 gives 2, -4 gives
  // 1, 1e30 gives 50.
  return std::int64_t(std::clamp(std::floor(number), 1.0, double(kMaxToolRounds)));
}

std::string toolResultLine(std::string_view name, std::string_view result) {
  std::string line = "\n\n[tool:";
  line.append(name);
  line += "] ";
  line += base::utf16Prefix(result, kToolLineResultLength);
  line += "\n\n";
  return line;
}

}  // namespace kivotra::chat
