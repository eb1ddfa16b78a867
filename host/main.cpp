// kivotra — the desktop program, and its command-line modes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "host/app.h"
#include "host/cli/bench_command.h"
#include "host/cli/chat_command.h"
#include "host/cli/coach_command.h"
#include "host/cli/invoke_command.h"
#include "host/cli/workflow_command.h"
#include "host/identity.h"
#include "host/paths.h"

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  kivotra [--data-dir DIR] [--bench-script FILE]\n"
    "                                                open the window\n"
    "  kivotra serve [--port N] [--listen ADDR] [--data-dir DIR]\n"
    "                                                serve the UI to a browser; prints the URL\n"
    "                                                to open (it carries an access token)\n"
    "  kivotra invoke COMMAND 'JSON-ARGS' [--data-dir DIR]\n"
    "                                                run one host command without a window\n"
    "  kivotra chat [--models ID,...] [--model-config FILE] [--json] [--data-dir DIR] MESSAGE\n"
    "                                                send MESSAGE to the enabled (or named) "
    "models\n"
    "                                                and print every answer with its speed; with\n"
    "                                                --model-config the models come from a JSON\n"
    "                                                list and nothing is stored\n"
    "  kivotra bench [--models ID,...] [--model-config FILE] [--runs N] [--concurrency C]\n"
    "                [--json] [--data-dir DIR] MESSAGE|--prompts FILE\n"
    "                                                measure each model's TTFT, inter-token\n"
    "                                                latency, output speed and end-to-end time\n"
    "                                                (median, p90, p99); stores nothing\n"
    "  kivotra workflow validate FILE [--model-config FILE] [--data-dir DIR]\n"
    "                                                print the problems of FILE's workflow\n"
    "  kivotra workflow run FILE [--input TEXT|JSON] [--model ID] [--model-config FILE]\n"
    "                        [--json] [--data-dir DIR]\n"
    "                                                run FILE's workflow (own format, Sorvane or\n"
    "                                                agent document) and show every node\n"
    "  kivotra workflow import FILE [--data-dir DIR]  store FILE's workflow; prints its id\n"
    "  kivotra workflow export ID [--format own|sorvane] [-o FILE] [--data-dir DIR]\n"
    "                                                write a stored workflow as a document\n"
    "  kivotra coach run TASK-ID [--json] [--data-dir DIR]\n"
    "                                                run a stored optimization task to its end\n"
    "                                                (continuing its rounds) and show each round\n"
    "  kivotra coach run --task-file FILE --model-config FILE [--json]\n"
    "                                                run the task of FILE against those models;\n"
    "                                                nothing is stored\n"
    "  kivotra --version\n"
    "\n"
    "--data-dir DIR  keep every file of the application in DIR instead of\n"
    "                $XDG_DATA_HOME/com.kivotra.app (or ~/.local/share/com.kivotra.app)\n"
    "--port N        serve on port N (default 0: any free port)\n"
    "--listen ADDR   serve on the IP address ADDR instead of 127.0.0.1 (anyone who can\n"
    "                reach it and has the URL can use the program)\n"
    "--bench-script FILE\n"
    "                for benchmarks: run FILE's JavaScript in the window's page (main frame,\n"
    "                at document end) and give it the call bench.report, which prints its\n"
    "                argument object as one JSON line on stdout and closes the window when\n"
    "                the object holds \"done\": true\n";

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
    } else if (arg == "--port") {
      const char* value = next();
      char* end = nullptr;
      unsigned long port = value ? std::strtoul(value, &end, 10) : 0;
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
  if (options.benchScript) return usageError("--bench-script is for the window only");
  if (positional[0] == "serve") {
    if (positional.size() != 1) return usageError("serve takes no arguments besides its options");
    return kivotra::host::runServe(options);
  }
  if (positional[0] == "invoke") {
    if (positional.size() < 2 || positional.size() > 3)
      return usageError("invoke needs a command name and, optionally, its JSON arguments");
    return kivotra::host::runInvoke(positional[1], positional.size() == 3 ? positional[2] : "{}",
                                    options.dataDir);
  }
  if (positional[0] == "chat") {
    auto parsed = kivotra::host::parseChatArguments({positional.begin() + 1, positional.end()});
    if (auto* failure = std::get_if<std::string>(&parsed)) return usageError(*failure);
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
    if (auto* failure = std::get_if<std::string>(&parsed)) return usageError(*failure);
    return kivotra::host::runWorkflowCommand(
        std::get<kivotra::host::WorkflowCommandOptions>(parsed), options.dataDir);
  }
  if (positional[0] == "coach") {
    auto parsed = kivotra::host::parseCoachArguments({positional.begin() + 1, positional.end()});
    if (auto* failure = std::get_if<std::string>(&parsed)) return usageError(*failure);
    return kivotra::host::runCoachCommand(std::get<kivotra::host::CoachCommandOptions>(parsed),
                                          options.dataDir);
  }
  return usageError("unknown mode " + positional[0]);
}
