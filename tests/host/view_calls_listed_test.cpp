// Every call a page can make is written down twice besides its code: in docs/bridge.md for
// people, and in the page's typed map of calls (ui/src/bridge/calls.ts) for the compiler. Both
// must name exactly the calls the program registers, as the window and serve mode build them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "bridge/view_bridge.h"
#include "core/base/console.h"
#include "core/base/manual_event_loop.h"
#include "core/runtime/app_core.h"
#include "host/commands/command_registry.h"
#include "host/host_calls.h"
#include "tests/core/fake_host_port.h"

namespace kivotra::host {
namespace {

std::string readSource(const std::string& relative) {
  std::ifstream file(std::string(KIVOTRA_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(file) << "cannot read " << relative;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it)
    out.insert((*it)[1].str());
  return out;
}

std::set<std::string> registeredCalls() {
  base::ConsoleSink previous = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
  base::ManualEventLoop loop;
  model::testing::FakeHostPort port;
  runtime::AppCore core(std::nullopt, loop, &port);
  bridge::ViewBridge views(core);
  CommandRegistry commands;
  bridge::registerAppCalls(views.calls(), {"Kivotra", "0"});
  registerHostCalls(views.calls(), commands, windowPermissions());
  std::vector<std::string> names = views.calls().names();
  base::setConsoleSink(previous);
  std::set<std::string> out(names.begin(), names.end());
  // Answered by the transports themselves, not by the registry.
  out.insert("app.ready");
  return out;
}

TEST(ViewCalls, AreListedInTheDocsAndInThePagesTypedMap) {
  std::set<std::string> registered = registeredCalls();
  ASSERT_TRUE(registered.count("chat.send")) << "built with a host, as the window is";

  // A row of a call table: | `area.operation` | …
  std::set<std::string> documented =
      matches(readSource("docs/bridge.md"), std::regex(R"(\n\| `([a-z]+\.[A-Za-z]+)` \|)"));
  // A member of the map: 'area.operation': {
  std::set<std::string> typed = matches(readSource("ui/src/bridge/calls.ts"),
                                        std::regex(R"(\n\s*'([a-z]+\.[A-Za-z]+)': \{)"));
  EXPECT_EQ(documented, registered) << "docs/bridge.md's call tables";
  EXPECT_EQ(typed, registered) << "ui/src/bridge/calls.ts";
}

}  // namespace
}  // namespace kivotra::host
