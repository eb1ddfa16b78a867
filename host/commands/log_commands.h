#pragma once
#include "host/commands/command_registry.h"
#include "host/paths.h"

namespace kivotra::host {

// `write_log_file` {logLine} and `open_log_dir` {}: both run to their end on the main thread,
// in the log folder of `paths` as it is when they run (it must outlive the registry's use).
void registerLogCommands(CommandRegistry& registry, const DataPaths& paths);

}  // namespace kivotra::host
