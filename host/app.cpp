#include "host/app.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bridge/call_registry.h"
#include "bridge/view_bridge.h"
#include "core/runtime/app_core.h"
#include "host/core_host_port.h"
#include "host/glib_event_loop.h"
#include "host/host_calls.h"
#include "host/host_context.h"
#include "host/identity.h"
#include "host/paths.h"
#include "host/serve/serve_mode.h"
#include "host/window/main_window.h"
#include "host/window/single_instance.h"

namespace kivotra::host {

int runDesktop(const AppOptions& options) {
  // Read before the stores load: a wrong file name should not cost a large history's load.
  std::optional<std::string> benchScript;
  if (options.benchScript) {
    std::ifstream file(*options.benchScript, std::ios::binary);
    std::stringstream text;
    if (file) text << file.rdbuf();
    if (!file || file.bad()) {
      std::fprintf(stderr, "kivotra: cannot read the bench script %s\n",
                   options.benchScript->c_str());
      return 2;
    }
    benchScript = text.str();
  }
  std::string startupFailure;
  if (!openDisplay(startupFailure)) {
    std::fprintf(stderr, "kivotra: 应用启动失败: %s\n", startupFailure.c_str());
    return 1;
  }
  // One window per data folder, settled before the stores load: a second start brings the first
  // window forward instead of opening a second writer of the same database.
  std::optional<DesktopInstance> instance;
  if (auto dataDir = DataPaths(options.dataDir).dataDir()) {
    instance.emplace(DesktopInstance::claim(*dataDir, defaultDataDir()));
    switch (instance->outcome()) {
      case DesktopInstance::Outcome::First:
        break;
      case DesktopInstance::Outcome::Activated:
        std::fprintf(stderr, "kivotra: %s\n", instance->message().c_str());
        return 0;
      case DesktopInstance::Outcome::Locked:
      case DesktopInstance::Outcome::Failed:
        std::fprintf(stderr, "kivotra: %s\n", instance->message().c_str());
        return 1;
    }
  }
  // The cancellation marks, the transport and the commands exist before the window: whatever the
  // page's first calls reach is already in place.
  HostContext host(options.dataDir);
  // The stores and their calls, loaded from the data folder before the page can ask for them;
  // the chat engine reaches the host as the page would.
  GlibEventLoop loop;
  CoreHostPort port(host.registry);
  runtime::AppCore core(host.paths.dataDir(), loop, &port, &host.vault);
  bridge::ViewBridge views(core);
  WindowOptions windowOptions{options.smokeSnapshot, &views, std::move(benchScript),
                              instance ? instance->app() : nullptr};
  int status = runMainWindow(host, windowOptions, startupFailure);
  if (!startupFailure.empty()) {
    std::fprintf(stderr, "kivotra: 应用启动失败: %s\n", startupFailure.c_str());
    return 1;
  }
  return status;
}

int runServe(const AppOptions& options) {
  HostContext host(options.dataDir);
  // The calls browsers reach: the same as the window's, with the permissions of a browser (no
  // folders opened on this desktop); every store change and engine event goes to every browser.
  GlibEventLoop loop;
  CoreHostPort port(host.registry);
  runtime::AppCore core(host.paths.dataDir(), loop, &port, &host.vault);
  bridge::ViewBridge views(core);
  bridge::CallRegistry& calls = views.calls();
  bridge::registerAppCalls(calls, {kDisplayName, kVersion});
  registerHostCalls(calls, host.registry, servePermissions());
  return serve::runServeMode(
      calls, options.listenAddress, options.port, [&views](serve::ServeServer* server) {
        if (!server) return views.setEventDelivery({});
        views.setEventDelivery([server](const std::string& text) { server->deliver(text); },
                               [server] { return server->openWebSockets() > 0; });
      });
}

}  // namespace kivotra::host
