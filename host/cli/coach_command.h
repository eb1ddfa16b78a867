#pragma once
// `kivotra coach run …`: an optimization run from a terminal, through the same runner as the
// window.
//
//   run TASK-ID [--json]              runs the stored task to its end (a task with rounds goes
//                                     on from its last one, as "继续优化" does) and stores it
//   run --task-file FILE --model-config FILE [--json]
//                                     runs the task of FILE (a JSON OptimizationTask) against
//                                     the models of the other file; nothing is read from or
//                                     written to the stores (the log of model calls still goes to
//                                     the data folder's "logs")
//
// Each round is shown as it is scored (its number, mean score, passed/total and whether it is
// the best so far), then the best prompt; with --json each finished round is one JSON line and
// the last line is the task. Ctrl-C stops the run as the page's stop does.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivotra::host {

struct CoachCommandOptions {
  std::string taskId;  // empty with a task file
  std::optional<std::string> taskFile;
  std::optional<std::string> modelConfigFile;
  bool json = false;
};

// Reads the arguments after "coach"; a text says what is wrong with them.
std::variant<CoachCommandOptions, std::string> parseCoachArguments(
    const std::vector<std::string>& args);

// Runs the task. Exit status: 0 when the run ended "done", 1 when it ended "error" (its message
// on stderr; a task that cannot start is one), 2 for a task, file or model list that cannot be
// used, 130 when Ctrl-C stopped it. Main thread. `dataDir`: the --data-dir option.
int runCoachCommand(const CoachCommandOptions& options,
                    const std::optional<std::filesystem::path>& dataDir = std::nullopt);

}  // namespace kivotra::host
