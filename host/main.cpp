// kivotra — the desktop program, and its command-line modes.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/app.h"
#include "host/cli/invoke_command.h"
#include "host/identity.h"
#include "host/paths.h"

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  kivotra [--data-dir DIR]                      open the window\n"
    "  kivotra invoke COMMAND 'JSON-ARGS' [--data-dir DIR]\n"
    "                                                run one host command without a window\n"
    "  kivotra --version\n"
    "\n"
    "--data-dir DIR  keep every file of the application in DIR instead of\n"
    "                $XDG_DATA_HOME/com.kivotra.app (or ~/.local/share/com.kivotra.app)\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "kivotra: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stdout (`kivotra invoke … | head`) must not kill the process mid-command.
  std::signal(SIGPIPE, SIG_IGN);

  kivotra::host::AppOptions options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--data-dir") {
      const char* dir = next();
      if (!dir || !*dir) return usageError("--data-dir needs a folder");
      options.dataDir = dir;
    } else if (arg == "--smoke-test") {
      const char* file = next();
      if (!file || !*file) return usageError("--smoke-test needs a PNG file name");
      options.smokeSnapshot = file;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("%s %s\n", kivotra::host::kDisplayName, kivotra::host::kVersion);
      return 0;
    } else if (arg.rfind("--", 0) == 0 && positional.empty()) {
      return usageError("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }

  if (positional.empty()) return kivotra::host::runDesktop(options);
  if (positional[0] == "invoke") {
    if (positional.size() < 2 || positional.size() > 3)
      return usageError("invoke needs a command name and, optionally, its JSON arguments");
    if (options.dataDir) kivotra::host::setDataDirOverride(options.dataDir);
    return kivotra::host::runInvoke(positional[1], positional.size() == 3 ? positional[2] : "{}");
  }
  return usageError("unknown mode " + positional[0]);
}
