#pragma once
// `kivotra workflow …`: workflows from a terminal, through the same engine as the window.
//
//   validate FILE                 the problems of the file's workflow, one a line
//   run FILE [--input TEXT|JSON] [--model ID] [--model-config FILE] [--json]
//                                 runs it and shows every node as it starts, streams and ends
//   import FILE                   adds it to the stored workflows and prints the new id
//   export ID [--format own|sorvane] [-o FILE]
//                                 writes a stored workflow as a document
//
// FILE is read as the editor's import reads it: a workflow of the own format, a Sorvane document
// or an agent document (its first workflow). A run works for the agent document itself, else for
// the current stored agent (a new one's defaults with --model-config, which reads no store and
// stores nothing; the log of model calls still goes to the data folder's "logs").
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivotra::host {

struct WorkflowCommandOptions {
  std::string action;  // "validate", "run", "import" or "export"
  std::string target;  // FILE, or the record id for export
  std::optional<std::string> input;
  std::optional<std::string> modelId;
  std::optional<std::string> modelConfigFile;
  bool json = false;
  std::string format = "own";
  std::optional<std::string> outputFile;
};

// Reads the arguments after "workflow"; a text says what is wrong with them.
std::variant<WorkflowCommandOptions, std::string> parseWorkflowArguments(
    const std::vector<std::string>& args);

// Runs the action. Exit status: 0 when it succeeded (validate: no problem), 1 when it did not
// (validate: problems; run: the run failed, its message on stderr), 2 for arguments or files
// that cannot be used, 130 when Ctrl-C stopped a run (after it was cancelled cleanly). Main
// thread. `dataDir`: the --data-dir option.
int runWorkflowCommand(const WorkflowCommandOptions& options,
                       const std::optional<std::filesystem::path>& dataDir = std::nullopt);

}  // namespace kivotra::host
