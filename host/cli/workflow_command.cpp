/*
 * Carries out the workflow actions of the command line. The parser turns the words into checked
 * options; runWorkflowCommand builds the host, the event loop and the core, then hands over to one
 * function per action, whose return value is the exit status. A run is driven by callbacks: engine
 * events reach RunPrinter through a sink while the GLib main loop runs, and a finish callback ends
 * that loop. These callbacks refer to locals of runFile, so it detaches the sink and the signal
 * sources before it returns.
 */
#include "host/cli/workflow_command.h"

#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "core/agent/agent_spec.h"
#include "core/agent/workflow_agent.h"
#include "core/base/json_util.h"
#include "core/base/placeholder.h"
#include "core/base/web_json.h"
#include "core/runtime/app_core.h"
#include "core/workflow/sorvane_format.h"
#include "core/workflow/workflow_files.h"
#include "core/workflow/workflow_validation.h"
#include "host/cli/model_config_file.h"
#include "host/core_host_port.h"
#include "host/glib_event_loop.h"
#include "host/host_context.h"

namespace kivotra::host {
namespace {

constexpr int kFailed = 1;
constexpr int kUnusable = 2;
// The shell's convention for a process ended by Ctrl-C: 128 plus signal number 2.
constexpr int kInterrupted = 130;

int complain(const std::string& message, int status) {
  std::fprintf(stderr, "kivotra workflow: %s\n", message.c_str());
  return status;
}

// No value means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A workflow file as import reads it, and whether it was an agent document.
struct WorkflowFile {
  workflow::WorkflowGraph graph;
  // Set only for an agent document, so that a run can use the agent described there instead of a
  // stored one.
  std::optional<Json> agentDocument;
};

std::variant<WorkflowFile, std::string> readWorkflowFile(const std::string& path) {
  std::optional<std::string> text = readFile(path);
  if (!text) return "cannot read " + path;
  std::optional<workflow::WorkflowGraph> graph = workflow::readWorkflowDocument(*text);
  if (!graph) return path + ": " + workflow::kImportFailedAlert;
  WorkflowFile file{std::move(*graph), std::nullopt};
  std::optional<Json> document = base::parseJson(*text);
  // An agent document is recognised by exclusion: a JSON object that is neither a Sorvane document
  // nor has both "nodes" and "edges" at its top level. `contains` is false for JSON that is not an
  // object, so arrays and plain values are no own graph either.
  bool ownGraph = document && document->contains("nodes") && document->contains("edges");
  if (document && document->is_object() && !workflow::isSorvaneDocument(*document) && !ownGraph)
    file.agentDocument = std::move(document);
  return file;
}

// The models of a run: the file's, or the stored ones.
std::variant<std::vector<model::ModelConfig>, std::string> runModels(
    const WorkflowCommandOptions& options, runtime::AppCore& core) {
  std::vector<model::ModelConfig> models;
  // The file replaces the stored configurations; the two are never merged.
  if (options.modelConfigFile) {
    auto read = readModelConfigFile(*options.modelConfigFile);
    if (auto* failure = std::get_if<std::string>(&read)) return *failure;
    for (const Json& entry : std::get<std::vector<Json>>(read))
      models.push_back(model::modelConfigFromJson(entry));
  } else {
    // The stored list can hold null entries, which are skipped. The others are copied, so the run
    // has its own list.
    for (const auto& config : core.config().state()->configs)
      if (config) models.push_back(*config);
  }
  return models;
}

// The model of nodes that name none: --model, else the first enabled one, else the first.
std::variant<std::optional<model::ModelConfig>, std::string> runModel(
    const WorkflowCommandOptions& options, const std::vector<model::ModelConfig>& models) {
  // An id that was asked for is taken even if that model is disabled, and an unknown one is an
  // error instead of a fallback. With "a" disabled and "b" enabled, `--model a` gives "a" and no
  // option gives "b"; with both disabled, no option gives "a".
  if (options.modelId) {
    for (const model::ModelConfig& config : models)
      if (config.id == *options.modelId) return std::optional<model::ModelConfig>(config);
    return "no model configuration with id " + *options.modelId;
  }
  for (const model::ModelConfig& config : models)
    if (config.enabled) return std::optional<model::ModelConfig>(config);
  if (!models.empty()) return std::optional<model::ModelConfig>(models.front());
  // Having no models at all is not a failure here: the run then starts without a default model.
  return std::optional<model::ModelConfig>();
}

// The run's input: JSON when the text is JSON, else the text itself (the trial run's rule).
Json runInput(const std::optional<std::string>& given) {
  // A run without --input gets the empty string, not null. With it, `{"a":1}` becomes an object,
  // while `hello` does not parse and stays text.
  if (!given) return "";
  std::optional<Json> parsed = base::parseJson(*given);
  return parsed ? std::move(*parsed) : Json(*given);
}

// A string is printed bare, without the quotes and escapes JSON would add.
std::string outputText(const Json& output) {
  return output.is_string() ? output.get<std::string>() : base::webJsonTextIndented(output, 2);
}

// Prints a run as it goes: each node's start, its streamed text as it arrives, its end.
class RunPrinter {
 public:
  RunPrinter(const workflow::WorkflowGraph& graph, bool json) : json_(json) {
    for (const workflow::WorkflowNode& node : graph.nodes)
      labels_.emplace(node.id, node.label);
  }

  // A "node-output" event carries the node's whole text so far, not just the new piece, so
  // `printed_` remembers how many bytes are already on screen. After "Hel", an event with "Hello"
  // prints only "lo" and sets the count to 5. With --json the events go out as they are, one a
  // line, before any of this counting.
  void event(const Json& data) {
    std::string type = base::stringOr(data, "type", "");
    if (type == "end") return;  // the result follows
    if (json_) return line(base::webJsonText(data));
    std::string label = labelOf(base::stringOr(data, "nodeId", ""));
    if (type == "node-start") {
      std::printf("▶ %s\n", label.c_str());
      // The next node's text starts from its beginning, so a count left from another node would
      // cut it off.
      printed_ = 0;
    } else if (type == "node-output") {
      std::string text = base::stringOr(data, "value", "");
      if (text.size() > printed_) std::fputs(text.c_str() + printed_, stdout);
      printed_ = text.size();
      endsLine_ = text.empty() || text.back() == '\n';
    } else if (type == "node-success" || type == "node-error") {
      // Streamed text may stop in the middle of a line; the end mark must start on its own.
      // Nothing is added when the node streamed no text or its text ended with a newline.
      if (printed_ > 0 && !endsLine_) std::printf("\n");
      const Json* run = base::findMember(data, "run");
      long long duration = run ? base::integerOr(*run, "duration", 0) : 0;
      if (type == "node-success")
        std::printf("✓ %s · %lld ms\n", label.c_str(), duration);
      else
        std::printf("✗ %s · %lld ms: %s\n", label.c_str(), duration,
                    base::stringOr(data, "value", "").c_str());
      printed_ = 0;
    }
    std::fflush(stdout);
  }

  // With --json this prints one last object: status, output, variables and node runs on success,
  // or status and error message otherwise. In plain mode a failed run prints nothing here, because
  // runFile puts its message on stderr.
  void result(const workflow::Result<workflow::WorkflowRunResult>& result) {
    if (json_) {
      Json out = {{"status", result                     ? "success"
                             : result.error().cancelled ? "cancelled"
                                                        : "error"}};
      if (result) {
        out["output"] = result->output;
        out["variables"] = result->variables;
        Json runs = Json::array();
        for (const workflow::NodeRunRecord& record : result->runs)
          runs.push_back(workflow::toJson(record));
        out["runs"] = std::move(runs);
      } else {
        out["error"] = result.error().message;
      }
      return line(base::webJsonText(out));
    }
    if (result) std::printf("\noutput:\n%s\n", outputText(result->output).c_str());
    std::fflush(stdout);
  }

 private:
  void line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
  std::string labelOf(const std::string& id) const {
    // An id that the graph does not have is shown as it is.
    auto found = labels_.find(id);
    return found == labels_.end() ? id : found->second;
  }

  bool json_;
  std::map<std::string, std::string> labels_;
  // Bytes of the current node's text already printed; `endsLine_` tells whether that text ended
  // with a newline.
  std::size_t printed_ = 0;
  bool endsLine_ = true;
};

// What the signal callbacks share with runFile. `id` stays empty until startRun has returned, and
// `interrupted` later picks the exit status.
struct RunState {
  workflow::WorkflowRuns* runs = nullptr;
  std::string id;
  bool interrupted = false;
};

// GLib calls this from the main loop, not in the signal handler itself, so it may use the engine
// like other code. A signal that arrives while startRun works is normally dispatched once the loop
// runs, when the id is known. The source is kept, so a second Ctrl-C comes here too and runFile
// still has a source to remove.
gboolean cancelOnSignal(gpointer data) {
  auto* state = static_cast<RunState*>(data);
  state->interrupted = true;
  if (!state->id.empty()) state->runs->cancel(state->id);
  return G_SOURCE_CONTINUE;
}

// The problems are the result of the command and go to stdout; only a file or model list that
// cannot be used is reported on stderr.
int validateFile(const WorkflowCommandOptions& options, runtime::AppCore& core) {
  auto file = readWorkflowFile(options.target);
  if (auto* failure = std::get_if<std::string>(&file)) return complain(*failure, kUnusable);
  auto models = runModels(options, core);
  if (auto* failure = std::get_if<std::string>(&models)) return complain(*failure, kUnusable);
  const workflow::WorkflowGraph& graph = std::get<WorkflowFile>(file).graph;
  std::vector<std::string> problems = workflow::validateWorkflow(
      graph.nodes, graph.edges, std::get<std::vector<model::ModelConfig>>(models));
  for (const std::string& problem : problems)
    std::printf("%s\n", problem.c_str());
  return problems.empty() ? 0 : kFailed;
}

int runFile(const WorkflowCommandOptions& options, runtime::AppCore& core) {
  auto read = readWorkflowFile(options.target);
  if (auto* failure = std::get_if<std::string>(&read)) return complain(*failure, kUnusable);
  WorkflowFile file = std::move(std::get<WorkflowFile>(read));
  auto models = runModels(options, core);
  if (auto* failure = std::get_if<std::string>(&models)) return complain(*failure, kUnusable);
  // Everything that can make the options unusable is checked before the engine is touched, so
  // those cases end with status 2 and no events.
  workflow::RunSetup setup;
  setup.models = std::move(std::get<std::vector<model::ModelConfig>>(models));
  auto chosen = runModel(options, setup.models);
  if (auto* failure = std::get_if<std::string>(&chosen)) return complain(*failure, kUnusable);
  setup.model = std::get<std::optional<model::ModelConfig>>(chosen);

  agent::AgentSpec spec;
  // The agent comes from the document itself if it is one, else from the current stored agent,
  // else from defaults. With --model-config the stored agent is passed over even if there is one.
  if (file.agentDocument) {
    spec = agent::normalizeAgentSpec(*file.agentDocument);
  } else if (agent::AgentEntryPtr current = core.agents().currentAgent();
             current && !options.modelConfigFile) {
    spec = current->spec;
  } else {
    spec = agent::createAgentSpec();
  }
  setup.agent = agent::workflowRunAgent(spec, file.graph);

  RunPrinter printer(file.graph, options.json);
  // The sink holds a reference to `printer`, while `core` belongs to the caller and outlives this
  // function. It is therefore replaced by an empty one before returning.
  core.setEngineEventSink(
      [&printer](const base::EngineEvent& event) { printer.event(event.data); });
  GMainLoop* mainLoop = g_main_loop_new(nullptr, FALSE);
  bool finished = false;
  bool succeeded = false;
  RunState state;
  state.runs = core.workflowRuns();
  // Caught from before the run starts: its first events are printed while startRun runs, and a
  // Ctrl-C right after them must still end it cleanly.
  guint interrupt = g_unix_signal_add(SIGINT, cancelOnSignal, &state);
  guint terminate = g_unix_signal_add(SIGTERM, cancelOnSignal, &state);
  // The finish callback can run before startRun returns. It then sets `finished`, and the loop
  // below is not entered, since a quit sent to a loop not yet running is lost. The locals it
  // captures by reference stay alive because this function waits for it.
  state.id = state.runs->startRun(std::move(setup), runInput(options.input),
                                  [&](const workflow::Result<workflow::WorkflowRunResult>& result) {
                                    printer.result(result);
                                    // With --json the message is already in the printed result,
                                    // and a cancelled run is no error to report.
                                    if (!result && !result.error().cancelled && !options.json)
                                      complain(result.error().message, kFailed);
                                    succeeded = static_cast<bool>(result);
                                    finished = true;
                                    g_main_loop_quit(mainLoop);
                                  });
  if (!finished) g_main_loop_run(mainLoop);
  // Both sources hold a pointer to `state`, so they must go before it does.
  g_source_remove(interrupt);
  g_source_remove(terminate);
  g_main_loop_unref(mainLoop);
  core.setEngineEventSink({});
  // A signal that came too late to stop the run does not count: a run that succeeded still yields
  // 0. SIGTERM leads to the same status as Ctrl-C.
  if (state.interrupted && !succeeded) return kInterrupted;
  return succeeded ? 0 : kFailed;
}

int importFile(const WorkflowCommandOptions& options, runtime::AppCore& core) {
  auto read = readWorkflowFile(options.target);
  if (auto* failure = std::get_if<std::string>(&read)) return complain(*failure, kFailed);
  std::string id = core.workflows().importWorkflow(std::move(std::get<WorkflowFile>(read).graph));
  // The pending writes are flushed before the store is asked whether it persists, so an id is
  // printed only after that check.
  core.flush();
  if (!core.persistent()) return complain("the workflow could not be stored", kFailed);
  std::printf("%s\n", id.c_str());
  return 0;
}

int exportRecord(const WorkflowCommandOptions& options, runtime::AppCore& core) {
  workflow::WorkflowRecordPtr record = core.workflows().findWorkflow(options.target);
  if (!record) return complain("no workflow with id " + options.target, kFailed);
  workflow::ExportedWorkflow file = options.format == "sorvane"
                                        ? workflow::exportSorvaneFormat(record->graph)
                                        : workflow::exportOwnFormat(record->graph);
  // On stdout a newline follows the text; a file gets exactly the text.
  if (!options.outputFile) {
    std::printf("%s\n", file.text.c_str());
    return 0;
  }
  std::ofstream out(*options.outputFile, std::ios::binary | std::ios::trunc);
  out << file.text;
  // Closing writes out what is still buffered, so an error such as a full disk may show only now.
  // The stream is checked after it for that reason.
  out.close();
  if (!out) return complain("cannot write " + *options.outputFile, kFailed);
  return 0;
}

}  // namespace

std::variant<WorkflowCommandOptions, std::string> parseWorkflowArguments(
    const std::vector<std::string>& args) {
  WorkflowCommandOptions options;
  std::vector<std::string> positional;
  // Options and positional words may be mixed: `--json run f` and `run f --json` give the same
  // result. Which options suit the action is checked after the loop, when the action is known.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next word and moves `i` past it, even if it starts with a dash, so `--input -5`
    // passes "-5".
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    // An option's value, which must not be empty.
    auto needs = [&]() -> std::optional<std::string> {
      const std::string* given = value();
      if (!given || given->empty()) return std::nullopt;
      return *given;
    };
    if (arg == "--input") {
      // Uses `value` and not `needs`, because an empty text is a valid input.
      const std::string* given = value();
      if (!given) return "--input needs a text or JSON";
      options.input = *given;
    } else if (arg == "--model") {
      options.modelId = needs();
      if (!options.modelId) return "--model needs a model id";
    } else if (arg == "--model-config") {
      options.modelConfigFile = needs();
      if (!options.modelConfigFile) return "--model-config needs a JSON file";
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--format") {
      std::optional<std::string> format = needs();
      if (!format || (*format != "own" && *format != "sorvane"))
        return "--format needs own or sorvane";
      options.format = *format;
    } else if (arg == "-o" || arg == "--output") {
      options.outputFile = needs();
      if (!options.outputFile) return "-o needs a file name";
    } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
      // A lone "-" does not end up here; it counts as a positional word.
      return "unknown option " + arg + " for workflow";
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) return "workflow needs an action: validate, run, import or export";
  options.action = positional[0];
  if (options.action != "validate" && options.action != "run" && options.action != "import" &&
      options.action != "export")
    return "unknown workflow action " + options.action;
  if (positional.size() != 2)
    return "workflow " + options.action +
           (options.action == "export" ? " needs one id" : " needs one file");
  options.target = positional[1];
  // `input` is tested for being given, not for its content, so `--input ""` is refused for other
  // actions as well.
  bool runOnly = options.input || options.modelId || options.json;
  if (runOnly && options.action != "run") return "--input, --model and --json are for workflow run";
  if (options.modelConfigFile && options.action != "run" && options.action != "validate")
    return "--model-config is for workflow run and validate";
  if ((options.outputFile || options.format != "own") && options.action != "export")
    return "--format and -o are for workflow export";
  return options;
}

int runWorkflowCommand(const WorkflowCommandOptions& options,
                       const std::optional<std::filesystem::path>& dataDir) {
  HostContext host(dataDir);
  GlibEventLoop loop;
  // The core is given the loop, the port and the vault, so it is declared after them: locals are
  // destroyed in reverse order, and the core goes first.
  CoreHostPort port(host.registry, windowPermissions());
  // A run with --model-config keeps nothing: every store in memory.
  std::optional<std::filesystem::path> folder = host.paths.dataDir();
  if (options.modelConfigFile) folder.reset();
  runtime::AppCore core(folder, loop, &port, &host.vault);
  if (options.action == "validate") return validateFile(options, core);
  if (options.action == "run") return runFile(options, core);
  if (options.action == "import") return importFile(options, core);
  // Only "export" is left, given options that came from parseWorkflowArguments.
  return exportRecord(options, core);
}

}  // namespace kivotra::host
