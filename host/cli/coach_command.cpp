/*
 * Runs a prompt optimization task on the GLib main loop and reports its rounds on stdout.
 * parseCoachArguments allows two forms, a stored task's id or a task file with a model file.
 * runCoachCommand brings both to the same point, a task id known to the core's store, and runTask
 * does the rest with that id alone. The runner's callbacks print the rounds and end the loop; the
 * exit status is then read from the task in the store.
 */
#include "host/cli/coach_command.h"

#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/base/json_util.h"
#include "core/base/web_json.h"
#include "core/coach/coach_normalize.h"
#include "core/coach/coach_prompts.h"
#include "core/runtime/app_core.h"
#include "host/cli/model_config_file.h"
#include "host/core_host_port.h"
#include "host/glib_event_loop.h"
#include "host/host_context.h"

namespace kivotra::host {
namespace {

constexpr int kFailed = 1;
constexpr int kUnusable = 2;
// The shell's number for a process ended by Ctrl-C, 128 plus signal 2. It is returned for a
// "stopped" task, so SIGTERM leads to it too.
constexpr int kInterrupted = 130;

// Hands the status back so that a caller can report and return in one statement.
int complain(const std::string& message, int status) {
  std::fprintf(stderr, "kivotra coach: %s\n", message.c_str());
  return status;
}

// Flushed line by line: stdout into a pipe is buffered in blocks, and a reader would otherwise see
// the rounds late.
void line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// The task of a --task-file, normalised as the store normalises an edited task.
std::variant<coach::OptimizationTask, std::string> readTaskFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "cannot read " + path;
  std::stringstream text;
  text << file.rdbuf();
  std::optional<Json> parsed = base::parseJson(text.str());
  // An array or a bare value is valid JSON but no task, so it is refused like text that does not
  // parse.
  if (!parsed || !parsed->is_object()) return path + " is not a JSON object (an optimization task)";
  return coach::normalizeTask(*parsed);
}

// Puts the files' task and models into the core, whose stores are in memory: the task's id, or
// why the files cannot be used.
std::variant<coach::OptimizationTaskPtr, std::string> useFiles(const CoachCommandOptions& options,
                                                               runtime::AppCore& core) {
  // Both files are read before the core is touched, so a bad one leaves its stores unchanged. The
  // two options are dereferenced unchecked: parseCoachArguments lets them through only as a pair.
  auto models = readModelConfigFile(*options.modelConfigFile);
  if (auto* failure = std::get_if<std::string>(&models)) return *failure;
  auto read = readTaskFile(*options.taskFile);
  if (auto* failure = std::get_if<std::string>(&read)) return *failure;

  Json fields = Json::object();
  fields["configs"] = std::get<std::vector<Json>>(models);
  core.config().setState(
      std::make_shared<const app::ConfigState>(app::ConfigStore::fromFields(fields)));
  auto task = std::make_shared<const coach::OptimizationTask>(
      std::move(std::get<coach::OptimizationTask>(read)));
  // The new state holds this one task and makes it the current one. The runner later finds it by
  // its id, as it would a stored task.
  auto state = std::make_shared<coach::CoachState>();
  state->sessions.push_back(task);
  state->currentSessionId = task->id;
  core.coach().setState(std::move(state));
  return task;
}

// For round 2 with 4 of 5 cases passed and the best score so far, the line starts with "round 2"
// and ends with "4/5 passed · best".
std::string roundLine(const coach::OptimizationIteration& round) {
  std::string text = "round " + std::to_string(round.iterationNumber) + " · mean " +
                     coach::fixedDecimals(round.score, 3) + " · " +
                     std::to_string(round.passedCount) + "/" + std::to_string(round.totalCount) +
                     " passed";
  if (round.isBest) text += " · best";
  return text;
}

void printEnd(const coach::OptimizationTask& task, bool json) {
  if (json) return line(base::webJsonText(coach::toJson(task)));
  std::printf("%s", task.status.c_str());
  // A negative index means that no round is the best yet; the first line then holds the status
  // alone. The prompt is printed in either case.
  if (task.bestIteration >= 0)
    std::printf(" · best: round %lld, mean %s", static_cast<long long>(task.bestIteration),
                coach::fixedDecimals(task.bestScore, 3).c_str());
  std::printf("\n%s\n", task.bestPrompt.c_str());
  std::fflush(stdout);
}

// Lives on runTask's stack while GLib holds a pointer to it, so both signal sources have to be
// removed before runTask returns.
struct StopOnSignal {
  coach::OptimizationRunner* runner = nullptr;
  std::string taskId;
  bool interrupted = false;
};

// Asks the runner to stop but leaves the loop running; onEnded is what quits it. The handler stays
// installed, so a further signal does not kill the process while the run winds down.
gboolean stopOnSignal(gpointer data) {
  auto* state = static_cast<StopOnSignal*>(data);
  state->interrupted = true;
  state->runner->stop(state->taskId);
  return G_SOURCE_CONTINUE;
}

int runTask(const CoachCommandOptions& options, runtime::AppCore& core, const std::string& id) {
  coach::OptimizationRunner& runner = *core.coachRunner();
  GMainLoop* mainLoop = g_main_loop_new(nullptr, FALSE);
  bool ended = false;
  coach::OptimizationRunner::RunCallbacks callbacks;
  // Text and JSON hang on different events: the text line needs only the score and comes at once,
  // while the JSON line waits for the round's end to hold the finished round.
  callbacks.onRoundScored = [&options](const coach::OptimizationIteration& round) {
    if (!options.json) line(roundLine(round));
  };
  callbacks.onRoundEnded = [&options](const coach::OptimizationIteration& round) {
    if (options.json) line(base::webJsonText(coach::toJson(round)));
  };
  callbacks.onEnded = [&] {
    ended = true;
    g_main_loop_quit(mainLoop);
  };
  StopOnSignal stop{&runner, id};
  // Caught from before the start: the first round begins while start() runs.
  guint interrupt = g_unix_signal_add(SIGINT, stopOnSignal, &stop);
  guint terminate = g_unix_signal_add(SIGTERM, stopOnSignal, &stop);
  auto outcome = runner.start(id, std::move(callbacks));
  // The run may have ended inside start(). Quitting a loop that is not yet running has no effect,
  // so without the flag this would wait forever; a run that did not start would never call
  // onEnded.
  if (outcome == coach::OptimizationRunner::StartOutcome::Started && !ended)
    g_main_loop_run(mainLoop);
  g_source_remove(interrupt);
  g_source_remove(terminate);
  g_main_loop_unref(mainLoop);

  core.flush();
  // Read again from the store, because the task objects are constant and one obtained before the
  // run would not show its result.
  coach::OptimizationTaskPtr task = core.coach().findSession(id);
  if (!task) return complain("the task is gone", kFailed);
  // A task that could not start has no result to show, so only its error goes to stderr.
  if (outcome != coach::OptimizationRunner::StartOutcome::Invalid) printEnd(*task, options.json);
  if (task->status == "done") return 0;
  if (task->status == "stopped") return kInterrupted;
  return complain(task->error.value_or("the run ended as " + task->status), kFailed);
}

}  // namespace

std::variant<CoachCommandOptions, std::string> parseCoachArguments(
    const std::vector<std::string>& args) {
  CoachCommandOptions options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Steps over the value only when there is one. An empty value counts as missing, so
    // `--task-file ""` is refused.
    auto needs = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--task-file") {
      options.taskFile = needs();
      if (!options.taskFile) return "--task-file needs a JSON file";
    } else if (arg == "--model-config") {
      options.modelConfigFile = needs();
      if (!options.modelConfigFile) return "--model-config needs a JSON file";
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
      return "unknown option " + arg + " for coach";
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) return "coach needs an action: run";
  if (positional[0] != "run") return "unknown coach action " + positional[0];
  // Without the task file the models would come from the store, and without the model file the
  // task would have none, so one alone is an error.
  if (options.taskFile.has_value() != options.modelConfigFile.has_value())
    return "--task-file and --model-config go together";
  if (options.taskFile) {
    // The positional arguments still include "run": one is right with a task file, two with a
    // stored task.
    if (positional.size() != 1) return "coach run takes a task id or --task-file, not both";
    return options;
  }
  if (positional.size() != 2) return "coach run needs one task id (or --task-file FILE)";
  options.taskId = positional[1];
  return options;
}

int runCoachCommand(const CoachCommandOptions& options,
                    const std::optional<std::filesystem::path>& dataDir) {
  HostContext host(dataDir);
  GlibEventLoop loop;
  CoreHostPort port(host.registry, windowPermissions());
  // A run of files keeps nothing: every store in memory.
  std::optional<std::filesystem::path> folder = host.paths.dataDir();
  if (options.taskFile) folder.reset();
  runtime::AppCore core(folder, loop, &port, &host.vault);

  std::string id = options.taskId;
  if (options.taskFile) {
    auto used = useFiles(options, core);
    if (auto* failure = std::get_if<std::string>(&used)) return complain(*failure, kUnusable);
    id = std::get<coach::OptimizationTaskPtr>(used)->id;
  } else if (!core.coach().findSession(id)) {
    return complain("no optimization task with id " + id, kUnusable);
  }
  return runTask(options, core, id);
}

}  // namespace kivotra::host
