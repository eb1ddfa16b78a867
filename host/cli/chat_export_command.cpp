/*
 * Lists the stored chats or writes one of them out as Markdown or JSON. isChatExportAction tells
 * the caller whether the arguments belong here, and has to be asked before
 * parseChatExportArguments, which relies on a first argument. runChatExport then opens the stores
 * through a core and goes to the listing or to the export. No main loop is run: each store call is
 * used for its direct result.
 */
#include "host/cli/chat_export_command.h"

#include <cstdio>
#include <fstream>

#include "core/base/iso_time.h"
#include "core/runtime/app_core.h"
#include "host/core_host_port.h"
#include "host/glib_event_loop.h"
#include "host/host_context.h"

namespace kivotra::host {
namespace {

int complain(const std::string& message) {
  std::fprintf(stderr, "kivotra chat: %s\n", message.c_str());
  return 1;
}

// The configuration state is captured once, so all lookups of one export read the same state. An
// unknown id gives an empty name.
chat::ModelNameOf modelNamesOf(runtime::AppCore& core) {
  return [state = core.config().state()](std::string_view llmId) -> std::string {
    for (const auto& config : state->configs)
      if (config && config->id == llmId) return config->name;
    return {};
  };
}

// One line per chat, newest-created first: id, last change, rounds, title.
int listSessions(runtime::AppCore& core) {
  // Tabs separate the columns and the title comes last, so a tab inside a title does not shift the
  // others.
  for (const chat::SessionPtr& session : core.sessions().state()->sessions)
    std::printf("%s\t%s\t%zu\t%s\n", session->id.c_str(),
                base::formatIsoTime(session->updatedAt).c_str(), chat::roundCount(*session),
                session->title.c_str());
  return 0;
}

int exportOne(const ChatExportOptions& options, runtime::AppCore& core) {
  chat::SessionStore& sessions = core.sessions();
  // The summary is checked first so that an unknown id gets its own message. Only then is the chat
  // loaded, and findSession is asked after that for the loaded content.
  if (!sessions.findSummary(options.sessionId))
    return complain("no chat with id " + options.sessionId + " (kivotra chat list shows them)");
  if (auto error = sessions.loadSession(options.sessionId))
    return complain("cannot read chat " + options.sessionId + ": " + *error);
  chat::SessionPtr session = sessions.findSession(options.sessionId);
  if (!session) return complain("cannot read chat " + options.sessionId);
  chat::ExportedSession file = chat::exportSession(*session, options.format, modelNamesOf(core));
  if (!options.outputFile) {
    // Written by size, with no newline added, so the output is exactly the exported text. The
    // flush brings out a write error that buffering would hide until exit.
    std::fwrite(file.text.data(), 1, file.text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Opened only once the chat has been read, so a wrong id does not empty an existing file.
  std::ofstream out(*options.outputFile, std::ios::binary | std::ios::trunc);
  out << file.text;
  // Closing writes out what is still buffered and records a failure in the stream. The one check
  // below thus covers opening, writing and closing.
  out.close();
  if (!out) return complain("cannot write " + *options.outputFile);
  return 0;
}

}  // namespace

// Only the first argument counts: `list` is an action, but `--json list` is not and leaves "list"
// as a message.
bool isChatExportAction(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "export" || args[0] == "list");
}

std::variant<ChatExportOptions, std::string> parseChatExportArguments(
    const std::vector<std::string>& args) {
  ChatExportOptions options;
  options.list = args.at(0) == "list";
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    // Options of the export are not matched for `chat list`, so they fall through to the
    // unknown-option error there.
    if (arg == "--format" && !options.list) {
      const std::string* given = value();
      auto format = given ? chat::exportFormatFromText(*given) : std::nullopt;
      if (!format) return "--format needs md or json";
      options.format = *format;
    } else if ((arg == "-o" || arg == "--output") && !options.list) {
      const std::string* given = value();
      if (!given || given->empty()) return "-o needs a file name";
      options.outputFile = *given;
    } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
      return "unknown option " + arg + " for chat " + args[0];
    } else {
      positional.push_back(arg);
    }
  }
  if (options.list) {
    if (!positional.empty()) return "chat list takes no arguments";
    return options;
  }
  if (positional.size() != 1) return "chat export needs one chat id (kivotra chat list shows them)";
  options.sessionId = positional[0];
  return options;
}

int runChatExport(const ChatExportOptions& options,
                  const std::optional<std::filesystem::path>& dataDir) {
  HostContext host(dataDir);
  GlibEventLoop loop;
  CoreHostPort port(host.registry, windowPermissions());
  runtime::AppCore core(host.paths.dataDir(), loop, &port);
  return options.list ? listSessions(core) : exportOne(options, core);
}

}  // namespace kivotra::host
