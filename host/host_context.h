#pragma once
// What the host builds at start-up, in this order, and shares for the life of the process:
// the data folder's paths, the cancellation marks, the transport thread, and the command
// registry holding the five commands. The window, the command line and serve mode all call through
// `registry`.
#include "host/app_state.h"
#include "host/commands/command_registry.h"
#include "host/paths.h"
#include "host/secrets/libsecret_vault.h"
#include "host/transport/transport.h"

namespace kivotra::host {

struct HostContext {
  // `dataDirOverride`: the --data-dir option (nullopt: the XDG rule).
  explicit HostContext(std::optional<std::filesystem::path> dataDirOverride = std::nullopt);
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;

  // Where this run keeps its data and its log; the log commands read it when they run.
  DataPaths paths;
  AppState appState;
  // The desktop's keyring for the data folder's API keys (reached only when the core probes it).
  LibsecretVault vault{paths.dataDir()};
  CommandRegistry registry;
  // Declared last so it goes first: its gate closes before the registry it reports to is gone.
  Transport transport;
};

}  // namespace kivotra::host
