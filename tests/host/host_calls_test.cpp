// The view's way to the host's own commands: `host.openLogDir` carries the caller's permission
// set, so a browser of serve mode is refused what the window may do.
#include "host/host_calls.h"

#include <gtest/gtest.h>

#include <optional>

namespace kivotra::host {
namespace {

TEST(HostCalls, OpenLogDirRunsTheCommandWithTheCallersPermissions) {
  struct Case {
    const char* caller;
    PermissionSet permissions;
    bool commandRuns;
    std::string failure;
  };
  const Case cases[] = {
      {"window", windowPermissions(), true, ""},
      {"serve", servePermissions(), false, "Command open_log_dir not allowed by ACL"},
  };
  for (const auto& c : cases) {
    CommandRegistry commands;
    int runs = 0;
    commands.add("open_log_dir", CommandRuns::EventLoop, [&](const Json&, CommandReply reply) {
      ++runs;
      reply(CommandOutcome::failure("No such file or directory"));
    });
    bridge::CallRegistry calls;
    registerHostCalls(calls, commands, c.permissions);

    std::optional<bridge::CallOutcome> outcome;
    calls.call("host.openLogDir", Json::object(), [&](bridge::CallOutcome o) { outcome = o; });
    ASSERT_TRUE(outcome.has_value()) << c.caller;
    EXPECT_EQ(runs, c.commandRuns ? 1 : 0) << c.caller;
    EXPECT_FALSE(outcome->ok) << c.caller;
    // The command's own failure reaches the view unchanged.
    EXPECT_EQ(outcome->error, c.commandRuns ? "No such file or directory" : c.failure) << c.caller;
  }
}

}  // namespace
}  // namespace kivotra::host
