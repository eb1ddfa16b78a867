#include "host/commands/log_commands.h"

#include "host/log_file.h"

namespace kivotra::host {
namespace {

CommandOutcome outcomeOf(const std::optional<std::string>& failure) {
  return failure ? CommandOutcome::failure(*failure) : CommandOutcome::success();
}

}  // namespace

void registerLogCommands(CommandRegistry& registry) {
  registry.add("write_log_file", CommandRuns::EventLoop, [](const Json& args, CommandReply reply) {
    ArgReader reader("write_log_file", args);
    std::string line = reader.text("logLine");
    if (reader.failure()) return reply(CommandOutcome::failure(*reader.failure()));
    reply(outcomeOf(appendLogLine(line)));
  });
  registry.add("open_log_dir", CommandRuns::EventLoop,
               [](const Json&, CommandReply reply) { reply(outcomeOf(openLogFolder())); });
}

}  // namespace kivotra::host
