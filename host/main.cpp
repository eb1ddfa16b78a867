// kivotra — the desktop program, and its command-line modes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/app.h"
#include "host/cli/bench_command.h"
#include "host/cli/chat_command.h"
#include "host/cli/chat_export_command.h"
#include "host/cli/coach_command.h"
#include "host/cli/command_help.h"
#include "host/cli/invoke_command.h"
#include "host/cli/workflow_command.h"
#include "host/identity.h"
#include "host/paths.h"

namespace {

// A usage error: one line saying what is wrong, and where the help is; exit status 2.
int usageError(const std::string& message, std::string_view command = {}) {
  // Both lines go to stderr, so a script reading stdout never takes them for a command's output.
  std::fprintf(stderr, "kivotra: %s\n%s\n", message.c_str(),
               kivotra::host::helpHint(command).c_str());
  return 2;
}

}  // namespace

// Reads the whole command line first, then runs the command named by the first positional word.
// The program's own options are recognised before or after the command; other words after it are
// kept for the command's parser. For example, `chat --foo --port 80` sets the port to 80 and
// leaves "chat" and "--foo" in `positional`.
int main(int argc, char** argv) {
  // A closed stdout (`kivotra invoke … | head`) must not kill the process mid-command.
  std::signal(SIGPIPE, SIG_IGN);

  kivotra::host::AppOptions options;
  std::vector<std::string> positional;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances `i`, so the loop does not read the value again as an argument. It takes the next
    // word whatever it looks like: in `--data-dir --port` the folder is "--port". Null means the
    // line ended.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--data-dir") {
      const char* dir = next();
      // An empty word, as from a quoted shell variable that is unset, is refused like a missing
      // one.
      if (!dir || !*dir) return usageError("--data-dir needs a folder");
      options.dataDir = dir;
    } else if (arg == "--port") {
      const char* value = next();
      char* end = nullptr;
      unsigned long port = value ? std::strtoul(value, &end, 10) : 0;
      // `value` must be tested first: when it is null, `end` is still null and cannot be read.
      // "80x" stops with `end` at "x"; "-1" wraps to the largest unsigned long and fails the range
      // test.
      if (!value || !*value || *end || port > 65535)
        return usageError("--port needs a number 0-65535");
      options.port = static_cast<unsigned>(port);
    } else if (arg == "--listen") {
      const char* address = next();
      if (!address || !*address) return usageError("--listen needs an IP address");
      options.listenAddress = address;
    } else if (arg == "--smoke-test") {
      const char* file = next();
      if (!file || !*file) return usageError("--smoke-test needs a PNG file name");
      options.smokeSnapshot = file;
    } else if (arg == "--bench-script") {
      const char* file = next();
      if (!file || !*file) return usageError("--bench-script needs a JavaScript file");
      options.benchScript = file;
    } else if (arg == "--help" || arg == "-h") {
      // Only noted here, so `--help chat` and `chat --help` do the same, and a usage error
      // elsewhere on the line is still reported instead.
      help = true;
    } else if (arg == "--version") {
      // Answers at once: words after --version are not looked at, while a bad one before it has
      // already ended the run.
      std::printf("%s %s\n", kivotra::host::kDisplayName, kivotra::host::kVersion);
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-' && positional.empty()) {
      return usageError("unknown option " + arg);
    } else {
      // Once a command is there, unknown words are kept in order even with a leading dash. A lone
      // "-" is positional anywhere.
      positional.push_back(arg);
    }
  }

  const std::string command = positional.empty() ? "" : positional[0];
  if (help) {
    const char* text = kivotra::host::commandHelp(command);
    // Null means there is no help text under that name; words after the command play no part.
    if (!text) return usageError("unknown command '" + command + "'");
    std::fputs(text, stdout);
    return 0;
  }
  if (positional.empty()) return kivotra::host::runDesktop(options);
  // The window has already returned above, so these two checks refuse its options for every
  // command before any of them starts.
  if (options.benchScript) return usageError("--bench-script is for the window only");
  if (options.smokeSnapshot) return usageError("--smoke-test is for the window only");
  if (positional[0] == "serve") {
    // The loop has already taken the program's options, so anything left over is an error. `serve
    // --prot 80` leaves three words and reports "--prot"; `serve now` gets the other message.
    if (positional.size() != 1)
      return usageError(positional[1].rfind("-", 0) == 0
                            ? "unknown option " + positional[1] + " for serve"
                            : "serve takes no arguments besides its options",
                        command);
    return kivotra::host::runServe(options);
  }
  if (positional[0] == "invoke") {
    if (positional.size() < 2 || positional.size() > 3)
      return usageError("invoke needs a command name and, optionally, its JSON arguments", command);
    // The JSON text is handed on unparsed; leaving it out is the same as giving an empty object.
    return kivotra::host::runInvoke(positional[1], positional.size() == 3 ? positional[2] : "{}",
                                    options.dataDir);
  }
  // Must come before the plain chat branch, which would otherwise hand the export words to the
  // chat parser. The range starting at `begin() + 1` drops the command's name.
  if (positional[0] == "chat" &&
      kivotra::host::isChatExportAction({positional.begin() + 1, positional.end()})) {
    auto parsed =
        kivotra::host::parseChatExportArguments({positional.begin() + 1, positional.end()});
    // A string in the result is the parser's complaint and becomes a usage error; otherwise the
    // options are taken out below.
    if (auto* failure = std::get_if<std::string>(&parsed)) return usageError(*failure, command);
    return kivotra::host::runChatExport(std::get<kivotra::host::ChatExportOptions>(parsed),
                                        options.dataDir);
  }
  if (positional[0] == "chat") {
    auto parsed = kivotra::host::parseChatArguments({positional.begin() + 1, positional.end()});
    if (auto* failure = std::get_if<std::string>(&parsed)) return usageError(*failure, command);
    return kivotra::host::runChat(std::get<kivotra::host::ChatCommandOptions>(parsed),
                                  options.dataDir);
  }
  if (positional[0] == "bench") {
    auto parsed = kivotra::host::parseBenchArguments({positional.begin() + 1, positional.end()});
    if (auto* failure = std::get_if<std::string>(&parsed)) return usageError(*failure);
    return kivotra::host::runBench(std::get<kivotra::host::BenchCommandOptions>(parsed),
                                   options.dataDir);
  }
  if (positional[0] == "workflow") {
    auto parsed = kivotra::host::parseWorkflowArguments({positional.begin() + 1, positional.end()});
    if (auto* failure = std::get_if<std::string>(&parsed)) return usageError(*failure, command);
    return kivotra::host::runWorkflowCommand(
        std::get<kivotra::host::WorkflowCommandOptions>(parsed), options.dataDir);
  }
  if (positional[0] == "coach") {
    auto parsed = kivotra::host::parseCoachArguments({positional.begin() + 1, positional.end()});
    if (auto* failure = std::get_if<std::string>(&parsed)) return usageError(*failure, command);
    return kivotra::host::runCoachCommand(std::get<kivotra::host::CoachCommandOptions>(parsed),
                                          options.dataDir);
  }
  // Each branch above returns, so only a first word that matched no command gets here.
  return usageError("unknown command '" + command + "'");
}
