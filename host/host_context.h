#pragma once
// What the host builds at start-up, in this order, and shares for the life of the process:
// the cancellation marks, the transport thread, and the command registry holding the five
// commands. The window, the command line and serve mode all call through `registry`.
#include "host/app_state.h"
#include "host/commands/command_registry.h"
#include "host/transport/transport.h"

namespace kivotra::host {

struct HostContext {
  HostContext();
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;

  AppState appState;
  CommandRegistry registry;
  // Declared last so it goes first: its gate closes before the registry it reports to is gone.
  Transport transport;
};

}  // namespace kivotra::host
