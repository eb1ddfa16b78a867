#include "host/host_calls.h"

#include <utility>

namespace kivotra::host {

void registerHostCalls(bridge::CallRegistry& calls, const CommandRegistry& commands,
                       PermissionSet caller) {
  calls.add("host.openLogDir", [&commands, caller = std::move(caller)](const Json&,
                                                                       bridge::CallReply reply) {
    commands.invoke("open_log_dir", Json::object(), caller,
                    [reply = std::move(reply)](CommandOutcome outcome) {
                      reply(outcome.ok ? bridge::CallOutcome::success(std::move(outcome.value))
                                       : bridge::CallOutcome::failure(std::move(outcome.error)));
                    });
  });
}

}  // namespace kivotra::host
