#pragma once
// Core's road to the host inside one process: core's HostPort over the command registry, with
// the caller rights of the window, so core calls commands exactly as the interface page would.
#include "core/model/host_port.h"
#include "host/commands/command_registry.h"

namespace kivotra::host {

class CoreHostPort final : public model::HostPort {
 public:
  // `registry` must outlive this port. Main thread.
  explicit CoreHostPort(CommandRegistry& registry, PermissionSet caller = windowPermissions())
      : registry_(registry), caller_(std::move(caller)) {}

  // Main thread; the reply runs on the main thread (at once for event-loop commands).
  void invoke(std::string_view command, const Json& args, model::HostReply reply) override;
  // Main thread.
  model::HostListenerId listen(std::string event, model::HostEventHandler handler) override;
  // Main thread.
  void unlisten(model::HostListenerId id) override;

 private:
  CommandRegistry& registry_;
  PermissionSet caller_;
};

}  // namespace kivotra::host
