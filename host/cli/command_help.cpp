/*
 * Holds the help text of the program and of its commands and finds them by command name. kHelps
 * pairs each name with its text, and the list given out by helpCommands is computed from it during
 * compilation. The texts and tables are constants that last as long as the program, so callers may
 * keep the pointers and views and have nothing to free. Nothing is printed here: a caller writes
 * the text where it belongs, such as stdout for help and stderr for a hint.
 */
#include "host/cli/command_help.h"

#include <array>

#include "host/cli/bench_command.h"

namespace kivotra::host {
namespace {

// The command list in this text is typed by hand and not built from kHelps. A new command has to
// be entered in both, or it will have help that the program's own help does not mention. The
// literals join into one string, so each line needs its own newline, and lines are wrapped by hand
// because nothing reflows them.
constexpr const char* kProgramHelp =
    "Usage: kivotra [OPTION]...\n"
    "  or:  kivotra COMMAND [OPTION]... [ARGUMENT]...\n"
    "A desktop workbench for large language models reached over their HTTP APIs.\n"
    "Without a COMMAND, open the window.\n"
    "\n"
    "Commands:\n"
    "  bench       measure how fast models answer (TTFT, inter-token latency, speed)\n"
    "  chat        send one message to several models and compare their answers\n"
    "  coach       run a prompt optimization task to its end\n"
    "  invoke      run one host command without a window\n"
    "  serve       serve the interface to a web browser\n"
    "  workflow    validate, run, import or export a workflow\n"
    // `bench` goes here, in alphabetical order, when the command is added.
    "\n"
    "Options:\n"
    "      --data-dir DIR       keep every file of the application in DIR instead of\n"
    "                             $XDG_DATA_HOME/com.kivotra.app (any command)\n"
    "      --bench-script FILE  run FILE's JavaScript in the window's page and print\n"
    "                             each object it reports as a JSON line (benchmarks)\n"
    "      --smoke-test FILE    write a PNG of the window to FILE once the interface\n"
    "                             is ready, then exit (tests)\n"
    "  -h, --help               display this help and exit\n"
    "      --version            output version information and exit\n"
    "\n"
    "One window runs per data folder: starting it again brings the open one to the\n"
    "front. Run 'kivotra COMMAND --help' for the options of a command; the manual\n"
    "page kivotra(1) has the details.\n";

// Covers three forms that two parsers read. parseChatArguments knows --models, --model-config and
// --json, while parseChatExportArguments knows --format and --output; an option given to the wrong
// form is refused as unknown. Neither parser knows --data-dir or --help, so a caller has to take
// these out of the arguments first.
constexpr const char* kChatHelp =
    "Usage: kivotra chat [OPTION]... MESSAGE\n"
    "  or:  kivotra chat list [--data-dir DIR]\n"
    "  or:  kivotra chat export [OPTION]... SESSION-ID\n"
    "Send MESSAGE to the enabled models (or to the named ones) at once and print each\n"
    "answer with its first-token time, tokens, average speed, total time and rank.\n"
    "`list` prints the stored chats (id, last change, rounds, title); `export` writes\n"
    "one as Markdown (each answer under its model with its measurements) or as its\n"
    "stored JSON.\n"
    "\n"
    "      --models ID,...      send to the stored models with these ids only\n"
    "      --model-config FILE  take the models from FILE (a JSON list of model\n"
    "                             configurations); nothing is stored\n"
    "      --json               print one JSON object with an entry per model\n"
    "      --format md|json     export: Markdown (the default) or the stored JSON\n"
    "  -o, --output FILE        export: write to FILE instead of standard output\n"
    "      --data-dir DIR       use the data folder DIR\n"
    "  -h, --help               display this help and exit\n"
    "\n"
    "Without --model-config the round is stored in the current chat of the data\n"
    "folder; a window open on it keeps it too (see kivotra(1), TWO WRITERS).\n"
    "Ctrl-C stops the answers still running. Exit status: 0 when every model\n"
    "answered, 1 when one did not, 2 for arguments or files that cannot be used.\n";

// The statuses named at the end are the constants of the coach command plus 0 for "done", so a
// change to either side has to be made in both. The two file options stand together in the usage
// line because the parser refuses one without the other.
constexpr const char* kCoachHelp =
    "Usage: kivotra coach run [OPTION]... TASK-ID\n"
    "  or:  kivotra coach run --task-file FILE --model-config FILE [OPTION]...\n"
    "Run a prompt optimization task to its end and show each round as it is scored\n"
    "(mean score, cases passed, whether it is the best so far), then the best prompt.\n"
    "\n"
    "      --task-file FILE     run the task of FILE (JSON) instead of a stored one;\n"
    "                             nothing is stored\n"
    "      --model-config FILE  the models for --task-file (a JSON list of model\n"
    "                             configurations)\n"
    "      --json               print each finished round as one JSON line, then the\n"
    "                             task\n"
    "      --data-dir DIR       use the data folder DIR\n"
    "  -h, --help               display this help and exit\n"
    "\n"
    "A stored task continues its rounds and is stored as it goes. Exit status: 0 when\n"
    "the run ends done, 1 when it ends in an error, 2 for arguments, files or task\n"
    "ids that cannot be used, 130 when Ctrl-C stopped it.\n";

// The events come first and the result last, so a script can read the output line by line as it
// arrives and treat what follows the events as the result. An error text goes to stderr and does
// not mix with either.
constexpr const char* kInvokeHelp =
    "Usage: kivotra invoke [OPTION]... COMMAND [JSON-ARGS]\n"
    "Run one host command without a window and print its result as JSON; every\n"
    "stream-chunk event comes before it, one JSON line each.\n"
    "\n"
    "      --data-dir DIR       use the data folder DIR\n"
    "  -h, --help               display this help and exit\n"
    "\n"
    "COMMAND is one of stream_llm, cancel_stream, workflow_http_request,\n"
    "write_log_file and open_log_dir; JSON-ARGS is its argument object (default {}).\n"
    "Exit status: 0 on success, 1 when the command fails (its text on stderr), 2 for\n"
    "arguments that cannot be read.\n";

// With the default port 0 the number is not known until the server listens, so the printed address
// is the only way to learn it. The address also carries the token, which is why the text for
// --listen speaks of anyone who has it.
constexpr const char* kServeHelp =
    "Usage: kivotra serve [OPTION]...\n"
    "Serve the interface to a web browser (HTTP and a WebSocket) until Ctrl-C, after\n"
    "printing the address to open; it carries an access token.\n"
    "\n"
    "      --port N             listen on port N (default 0: any free port)\n"
    "      --listen ADDR        listen on the IP address ADDR instead of 127.0.0.1;\n"
    "                             anyone who reaches it with the address can use it\n"
    "      --data-dir DIR       use the data folder DIR\n"
    "  -h, --help               display this help and exit\n";

// One text serves four actions. The words in parentheses tie an option to the actions that take
// it: --model-config goes with run and validate, --format with export alone. An option without
// such a mark applies to all four.
constexpr const char* kWorkflowHelp =
    "Usage: kivotra workflow validate [OPTION]... FILE\n"
    "  or:  kivotra workflow run [OPTION]... FILE\n"
    "  or:  kivotra workflow import [OPTION]... FILE\n"
    "  or:  kivotra workflow export [OPTION]... ID\n"
    "Check, run, store or write out a workflow: validate prints the problems of FILE's\n"
    "workflow, run runs it and shows every node, import stores it and prints its id,\n"
    "export writes a stored workflow as a document. FILE may be in the program's own\n"
    "format, the Sorvane format or an agent document.\n"
    "\n"
    "      --input TEXT|JSON    (run) the input of the start node\n"
    "      --model ID           (run) use this model where a node names none\n"
    "      --model-config FILE  (run, validate) take the models from FILE (a JSON list\n"
    "                             of model configurations)\n"
    "      --json               (run) print each node event as one JSON line\n"
    "      --format own|sorvane (export) the document format (default own)\n"
    "  -o, --output FILE        (export) write to FILE instead of standard output\n"
    "      --data-dir DIR       use the data folder DIR\n"
    "  -h, --help               display this help and exit\n";

// Both members only point at string literals, so an entry owns nothing and can be built and copied
// during compilation.
struct Entry {
  std::string_view command;
  const char* help;
};

// Alphabetical, as the program's help lists them.
constexpr std::array kHelps = {
    Entry{"bench", kBenchHelp},   Entry{"chat", kChatHelp},   Entry{"coach", kCoachHelp},
    Entry{"invoke", kInvokeHelp}, Entry{"serve", kServeHelp}, Entry{"workflow", kWorkflowHelp},
};

// Takes its length and its order from kHelps, so a new entry there shows up here without a second
// edit. The names run from "bench" at index 0 to "workflow" at index 5. It is a constant of its
// own because helpCommands hands out a view, which needs an array that outlives the call.
constexpr std::array<std::string_view, kHelps.size()> kCommands = [] {
  std::array<std::string_view, kHelps.size()> names{};
  for (std::size_t i = 0; i < kHelps.size(); ++i)
    names[i] = kHelps[i].command;
  return names;
}();

}  // namespace

// An empty name asks for the program's own help. Names are compared exactly, so "chat" finds its
// text while "Chat" and "cha" give null. A caller has to test for null before printing, and can
// use it to tell an unknown command from a known one.
const char* commandHelp(std::string_view command) {
  if (command.empty()) return kProgramHelp;
  for (const Entry& entry : kHelps)
    if (entry.command == command) return entry.help;
  return nullptr;
}

// A view of kCommands without a copy, valid for the whole run and in the order of kHelps.
std::span<const std::string_view> helpCommands() {
  return kCommands;
}

// An empty name gives "Try 'kivotra --help' for more information."; "chat" gives "Try 'kivotra
// chat --help' for more information." The space is added together with the name, so the first form
// has no double blank. The name is not looked up, so a caller passes only one that has help, and
// the line break is left to the caller.
std::string helpHint(std::string_view command) {
  std::string hint = "Try 'kivotra ";
  if (!command.empty()) {
    hint += command;
    hint += ' ';
  }
  return hint + "--help' for more information.";
}

}  // namespace kivotra::host
