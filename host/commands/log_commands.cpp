/*
 * Registers the log commands as thin adapters: arguments are read and checked first, the log file
 * functions do the work, and their result is answered before the handler returns.
 */
#include "host/commands/log_commands.h"

#include "host/log_file.h"

namespace kivotra::host {
namespace {

// The optional holds a failure text, so nullopt turns into success with a null value.
CommandOutcome outcomeOf(const std::optional<std::string>& failure) {
  return failure ? CommandOutcome::failure(*failure) : CommandOutcome::success();
}

}  // namespace

void registerLogCommands(CommandRegistry& registry, const DataPaths& paths) {
  registry.add("write_log_file", CommandRuns::EventLoop,
               [&paths](const Json& args, CommandReply reply) {
                 ArgReader reader("write_log_file", args);
                 std::string line = reader.text("logLine");
                 if (reader.failure()) return reply(CommandOutcome::failure(*reader.failure()));
                 reply(outcomeOf(appendLogLine(paths, line)));
               });
  registry.add("open_log_dir", CommandRuns::EventLoop, [&paths](const Json&, CommandReply reply) {
    reply(outcomeOf(openLogFolder(paths)));
  });
}

}  // namespace kivotra::host
