#pragma once
// Workflows as files: what the editor's "导入" reads and what "导出" and "Sorvane" offer as
// downloads. Reading accepts the own format, a Sorvane document and an agent document; the
// editor shows kImportFailedAlert for anything else and adds the graph it gets as a new record.
//
// The functions below are pure and free-threaded.
#include <optional>
#include <string>
#include <string_view>

#include "core/workflow/workflow_graph.h"

namespace kivotra::workflow {

// What the editor shows when a chosen file gives no workflow.
inline constexpr const char* kImportFailedAlert = "无法导入：文件不是有效的工作流 JSON。";

// The workflow in the text of a chosen file: a Sorvane document is converted (importSorvane);
// an object with `nodes` and `edges` is a graph in the own format, taken as it is (unknown
// members kept, nothing normalised); otherwise the first of its `workflows` (an agent
// document). Nullopt when the text is not JSON, holds no graph, or the graph's `nodes` or
// `edges` is not a list.
std::optional<WorkflowGraph> readWorkflowDocument(std::string_view text);

// A file offered for download.
struct ExportedWorkflow {
  std::string fileName;   // suggested name: the workflow's name, made safe, and the extension
  std::string text;       // JSON indented by two spaces, as the interface writes it
  std::string mediaType;  // "application/json"
};

// The own format: the graph as it is stored, in "{name}.workflow.json".
ExportedWorkflow exportOwnFormat(const WorkflowGraph& graph);

// The Sorvane document of the graph (exportSorvane), in "{name}.sorvane.json". Edges go with
// their ends and ports only.
ExportedWorkflow exportSorvaneFormat(const WorkflowGraph& graph);

}  // namespace kivotra::workflow
