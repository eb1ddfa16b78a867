#pragma once
#include "host/commands/command_registry.h"

namespace kivotra::host {

// `write_log_file` {logLine} and `open_log_dir` {}: both run to their end on the main thread.
void registerLogCommands(CommandRegistry& registry);

}  // namespace kivotra::host
