/*
 * Builds the shared host objects and fills the registry with handlers that keep references to
 * them, so those members must outlive its use.
 */
#include "host/host_context.h"

#include "host/commands/log_commands.h"
#include "host/commands/transport_commands.h"

namespace kivotra::host {

HostContext::HostContext(std::optional<std::filesystem::path> dataDirOverride)
    : paths(std::move(dataDirOverride)), transport(appState) {
  registerTransportCommands(registry, appState, transport);
  registerLogCommands(registry, paths);
}

}  // namespace kivotra::host
