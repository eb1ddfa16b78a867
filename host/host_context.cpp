#include "host/host_context.h"

#include "host/commands/log_commands.h"
#include "host/commands/transport_commands.h"

namespace kivotra::host {

HostContext::HostContext() : transport(appState) {
  registerTransportCommands(registry, appState, transport);
  registerLogCommands(registry);
}

}  // namespace kivotra::host
