// The view's way to the host's own commands: each `host.*` call carries the caller's permission
// set, so a browser of serve mode is refused what only a user at the desktop may cause (a folder
// opening, a file dialog), and the arguments reach the command as the page sent them.
#include "host/host_calls.h"

#include <gtest/gtest.h>

#include <optional>

namespace kivotra::host {
namespace {

TEST(HostCalls, DesktopCallsRunTheirCommandOnlyForTheWindow) {
  struct Call {
    const char* name;
    const char* command;
    Json args;
  };
  const Call calls[] = {
      {"host.openLogDir", "open_log_dir", Json::object()},
      {"host.openFile", "open_file_dialog", {{"title", "导入"}, {"extensions", {".json"}}}},
      {"host.saveFile",
       "save_file_dialog",
       {{"suggestedName", "a.json"}, {"text", "{}"}, {"title", "导出"}}},
  };
  for (const Call& call : calls) {
    for (bool window : {true, false}) {
      std::string label = std::string(call.name) + (window ? " in the window" : " in serve");
      CommandRegistry commands;
      std::optional<Json> received;
      commands.add(call.command, CommandRuns::EventLoop, [&](const Json& args, CommandReply reply) {
        received = args;
        reply(CommandOutcome::failure("No such file or directory"));
      });
      bridge::CallRegistry view;
      registerHostCalls(view, commands, window ? windowPermissions() : servePermissions());

      std::optional<bridge::CallOutcome> outcome;
      view.call(call.name, call.args, [&](bridge::CallOutcome o) { outcome = o; });
      ASSERT_TRUE(outcome.has_value()) << label;
      EXPECT_FALSE(outcome->ok) << label;
      if (window) {
        EXPECT_EQ(received, call.args) << label;
        // The command's own failure reaches the view unchanged.
        EXPECT_EQ(outcome->error, "No such file or directory") << label;
      } else {
        EXPECT_FALSE(received) << label;
        EXPECT_EQ(outcome->error, "Command " + std::string(call.command) + " not allowed by ACL")
            << label;
      }
    }
  }
}

}  // namespace
}  // namespace kivotra::host
