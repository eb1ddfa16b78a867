/*
 * Bridges view calls to host commands: each registered call passes its arguments to one command
 * under the given permission set, and the command's outcome is converted back into the bridge's
 * type.
 */
#include "host/host_calls.h"

#include <utility>

namespace kivotra::host {

namespace {

// A view call that hands its arguments to a host command and answers with the command's answer.
void forwardToCommand(bridge::CallRegistry& calls, std::string call, std::string command,
                      const CommandRegistry& commands, const PermissionSet& caller) {
  // The registry is captured by reference but the permission set by copy, so the caller's set may
  // go away after registration.
  calls.add(std::move(call), [&commands, caller, command = std::move(command)](
                                 const Json& args, bridge::CallReply reply) {
    // A view call without arguments arrives as null; the empty object lets it pass as an argument
    // object.
    commands.invoke(command, args.is_null() ? Json::object() : args, caller,
                    [reply = std::move(reply)](CommandOutcome outcome) {
                      reply(outcome.ok ? bridge::CallOutcome::success(std::move(outcome.value))
                                       : bridge::CallOutcome::failure(std::move(outcome.error)));
                    });
  });
}

}  // namespace

void registerHostCalls(bridge::CallRegistry& calls, const CommandRegistry& commands,
                       PermissionSet caller) {
  forwardToCommand(calls, "host.openLogDir", "open_log_dir", commands, caller);
  forwardToCommand(calls, "host.openFile", "open_file_dialog", commands, caller);
  forwardToCommand(calls, "host.saveFile", "save_file_dialog", commands, caller);
}

}  // namespace kivotra::host
