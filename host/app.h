#pragma once
// Start-up of the program in each of its modes: the desktop window, `kivotra serve` and
// `kivotra invoke`.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivotra::host {

struct AppOptions {
  std::optional<std::filesystem::path> dataDir;        // --data-dir DIR
  std::optional<std::filesystem::path> smokeSnapshot;  // --smoke-test FILE (desktop test run)
  std::optional<std::filesystem::path> benchScript;    // --bench-script FILE (desktop benchmark)
  std::string listenAddress = "127.0.0.1";             // --listen ADDR (serve mode)
  unsigned port = 0;                                   // --port N (serve mode; 0: any free port)
};

// Builds the host (cancellation marks, transport, commands) and runs the window until it
// closes. A window that cannot start ends the process with "应用启动失败: {cause}".
int runDesktop(const AppOptions& options);

// Builds the host and the view's calls and serves the UI to browsers until SIGINT or SIGTERM,
// after printing the URL to open (with its access token) as one line on stdout.
int runServe(const AppOptions& options);

}  // namespace kivotra::host
