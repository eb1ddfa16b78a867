#pragma once
// The view calls that reach the host's own commands rather than the stores: `host.openLogDir`
// opens the log folder in the desktop's file manager (the host command `open_log_dir`);
// `host.openFile` and `host.saveFile` show the window's open and save dialogs
// (`open_file_dialog`, `save_file_dialog`, which only the window registers). Each
// transport registers them with its caller's permission set, so a browser of serve mode gets
// the same ACL refusal the command line would.
#include "bridge/call_registry.h"
#include "host/commands/command_registry.h"

namespace kivotra::host {

// Adds the three calls; each answers the command's value, or its failure text. `commands` must
// outlive `calls`. Main thread.
void registerHostCalls(bridge::CallRegistry& calls, const CommandRegistry& commands,
                       PermissionSet caller);

}  // namespace kivotra::host
