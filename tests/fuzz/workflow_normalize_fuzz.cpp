// Workflow graphs: a graph read, written and read again is written the same, and normalising
// the workflows of an agent document twice gives what normalising once gave.
//
// Input: a graph's JSON text, or a list of them (an agent document's `workflows`).
#include <cstdint>

#include "core/workflow/workflow_graph.h"
#include "core/workflow/workflow_normalize.h"
#include "tests/fuzz/fuzz_check.h"

using kivotra::Json;
namespace workflow = kivotra::workflow;

namespace {

Json throughText(const Json& value) {
  std::optional<Json> again = kivotra::base::parseJson(kivotra::base::dumpJson(value));
  FUZZ_CHECK(again.has_value());
  return *again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Json> stored = kivotra::fuzz::jsonInput(data, size);
  if (!stored) return 0;

  const workflow::WorkflowGraph graph = workflow::graphFromJson(*stored);
  const Json written = workflow::graphToJson(graph);
  const workflow::WorkflowGraph reread = workflow::graphFromJson(throughText(written));
  FUZZ_CHECK_EQ_JSON(workflow::graphToJson(reread), written);
  FUZZ_CHECK(reread == graph);

  const Json once = workflow::graphsToJson(workflow::normalizeWorkflows(*stored));
  const Json twice = workflow::graphsToJson(workflow::normalizeWorkflows(throughText(once)));
  FUZZ_CHECK_EQ_JSON(twice, once);
  return 0;
}
