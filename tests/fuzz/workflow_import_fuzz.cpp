// Workflow files: whatever a chosen file holds, a workflow read from it and exported in the own
// format imports back equal; exported as a Sorvane document it imports back to a graph that
// exports to the same document again (after the first trip nothing more is lost), but for the
// configs carried along for Sorvane (see withoutCarriedConfigs).
//
// Input: the text of a chosen file.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/workflow/sorvane_format.h"
#include "core/workflow/workflow_files.h"
#include "tests/fuzz/fuzz_check.h"

using kivotra::Json;
namespace workflow = kivotra::workflow;

namespace {

// Nodes of the kinds Sorvane does not model carry their whole config in `data.kivotraConfig`,
// which an import does not read: the config of such a node that came from a Sorvane document is
// that document's `data`, which the next export carries again (one level deeper each trip). Checks
// exactly that of `twice`, the export of the import of `once`, and takes it out of both.
void withoutCarriedConfigs(const Json& once, Json& twice) {
  static const std::vector<std::string> modelled = {"15", "8", "3", "21", "16", "9"};
  Json& nodes = twice["schema"]["nodes"];
  const Json& before = once["schema"]["nodes"];
  FUZZ_CHECK(nodes.size() == before.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Json& data = nodes[i]["data"];
    if (std::find(modelled.begin(), modelled.end(), nodes[i].value("type", "")) != modelled.end())
      continue;
    FUZZ_CHECK_EQ_JSON(data["kivotraConfig"], Json({{"sorvaneData", before[i]["data"]}}));
    if (const Json* carried = kivotra::base::findMember(before[i]["data"], "kivotraConfig"))
      data["kivotraConfig"] = *carried;
    else
      data.erase("kivotraConfig");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<workflow::WorkflowGraph> graph = workflow::readWorkflowDocument(text);
  if (!graph) return 0;

  const workflow::ExportedWorkflow own = workflow::exportOwnFormat(*graph);
  FUZZ_CHECK(own.fileName.ends_with(".workflow.json"));
  std::optional<workflow::WorkflowGraph> back = workflow::readWorkflowDocument(own.text);
  FUZZ_CHECK_MSG(back.has_value(), own.text);
  FUZZ_CHECK_EQ_JSON(workflow::graphToJson(*back), workflow::graphToJson(*graph));

  const workflow::ExportedWorkflow sorvane = workflow::exportSorvaneFormat(*graph);
  FUZZ_CHECK(sorvane.fileName.ends_with(".sorvane.json"));
  std::optional<Json> document = kivotra::base::parseJson(sorvane.text);
  FUZZ_CHECK(document.has_value());
  const workflow::WorkflowGraph imported = workflow::importSorvane(*document);
  if (!imported.nodes.empty()) {
    // The file is recognised as what it is.
    std::optional<workflow::WorkflowGraph> read = workflow::readWorkflowDocument(sorvane.text);
    FUZZ_CHECK(read.has_value());
    FUZZ_CHECK(read->nodes.size() == imported.nodes.size());
  }
  const Json once = workflow::exportSorvane(imported);
  Json twice = workflow::exportSorvane(workflow::importSorvane(once));
  withoutCarriedConfigs(once, twice);
  FUZZ_CHECK_EQ_JSON(twice, once);
  return 0;
}
