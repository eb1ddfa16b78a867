// Agent documents: normalising twice gives what normalising once gave, and a normalised
// document stored as text reads back as the same spec.
//
// Input: an agent document's JSON text.
#include <cstdint>

#include "core/agent/agent_spec.h"
#include "tests/fuzz/fuzz_check.h"

using kivotra::Json;
namespace agent = kivotra::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Json> stored = kivotra::fuzz::jsonInput(data, size);
  if (!stored) return 0;
  constexpr std::int64_t kNow = 1700000000000;

  const agent::AgentSpec once = agent::normalizeAgentSpec(*stored, kNow);
  const agent::AgentSpec twice = agent::normalizeAgentSpec(once.json(), kNow);
  FUZZ_CHECK_EQ_JSON(twice.json(), once.json());

  std::optional<Json> text = kivotra::base::parseJson(kivotra::base::dumpJson(once.json()));
  FUZZ_CHECK(text.has_value());
  const agent::AgentSpec reread(*text);
  FUZZ_CHECK_EQ_JSON(reread.json(), once.json());

  // Holding a document only orders its members: nothing is added, dropped or changed.
  const agent::AgentSpec held(*stored);
  if (stored->is_object()) {
    FUZZ_CHECK(held.json().size() == stored->size());
    for (auto it = stored->begin(); it != stored->end(); ++it) {
      const Json* kept = kivotra::base::findMember(held.json(), it.key());
      FUZZ_CHECK(kept != nullptr);
      FUZZ_CHECK_EQ_JSON(*kept, it.value());
    }
  }
  // The typed readers take any document.
  (void)held.tools();
  (void)held.memoryVariables();
  (void)agent::effectiveSystemPrompt(held);
  return 0;
}
