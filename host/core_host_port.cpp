/*
 * Adapts the command registry to core's host interface: calls go in with the stored permission
 * set, and the outcome is rebuilt as core's own type, its value or error text moved across.
 */
#include "host/core_host_port.h"

namespace kivotra::host {

void CoreHostPort::invoke(std::string_view command, const Json& args, model::HostReply reply) {
  registry_.invoke(command, args, caller_, [reply = std::move(reply)](CommandOutcome outcome) {
    reply(outcome.ok ? model::HostOutcome::success(std::move(outcome.value))
                     : model::HostOutcome::failure(std::move(outcome.error)));
  });
}

model::HostListenerId CoreHostPort::listen(std::string event, model::HostEventHandler handler) {
  return registry_.listen(std::move(event), std::move(handler));
}

void CoreHostPort::unlisten(model::HostListenerId id) {
  registry_.unlisten(id);
}

}  // namespace kivotra::host
