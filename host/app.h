#pragma once
// Start-up of the program in each of its modes: the desktop window and `kivotra invoke`.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivotra::host {

struct AppOptions {
  std::optional<std::filesystem::path> dataDir;        // --data-dir DIR
  std::optional<std::filesystem::path> smokeSnapshot;  // --smoke-test FILE (desktop test run)
};

// Builds the host (cancellation marks, transport, commands) and runs the window until it
// closes. A window that cannot start ends the process with "应用启动失败: {cause}".
int runDesktop(const AppOptions& options);

}  // namespace kivotra::host
