/*
 * Runs one registered command from the terminal. The argument text is parsed before any host
 * exists, then a listener for stream pieces is registered and the command is invoked with the
 * window's permissions. The reply callback stores the outcome and ends the main loop, and that
 * outcome decides the output stream and the exit status.
 */
#include "host/cli/invoke_command.h"

#include <glib.h>

#include <cstdio>
#include <optional>

#include "host/host_context.h"

namespace kivotra::host {
namespace {

void printLine(FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);  // stream pieces are shown as they arrive, also through a pipe
}

std::string jsonText(const Json& value) {
  // With `replace`, invalid UTF-8 is printed as U+FFFD; the default handler would throw instead.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

int runInvoke(const std::string& command, const std::string& argsText,
              const std::optional<std::filesystem::path>& dataDir) {
  Json args;
  try {
    args = Json::parse(argsText.empty() ? "{}" : argsText);
  } catch (const Json::parse_error& e) {
    std::fprintf(stderr, "kivotra invoke: the arguments are not JSON: %s\n", e.what());
    return 2;
  }

  HostContext host(dataDir);
  host.registry.listen("stream-chunk",
                       [](const Json& chunk) { printLine(stdout, jsonText(chunk)); });

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::optional<CommandOutcome> outcome;
  host.registry.invoke(command, args, windowPermissions(), [&](CommandOutcome answer) {
    outcome = std::move(answer);
    g_main_loop_quit(loop);
  });
  // The reply may come inside `invoke`, as for an unknown command. Quitting a loop that is not
  // running yet has no effect, so running it then would never end.
  if (!outcome) g_main_loop_run(loop);
  g_main_loop_unref(loop);

  if (!outcome->ok) {
    printLine(stderr, outcome->error);
    return 1;
  }
  printLine(stdout, jsonText(outcome->value));
  return 0;
}

}  // namespace kivotra::host
