/*
 * Sends one message to a set of models and prints what each answers, as text or as one JSON
 * object. parseChatArguments turns the arguments into options, or into a text saying what is wrong
 * with them. runChat builds a core on the GLib main loop, picks the models, sends, and blocks in
 * the loop until the engine's callback ends the wait. It then reads the round back from the
 * session store, joins its responses with their configurations and ranks, and hands them to one of
 * the two printers. The exit status comes from the responses' states.
 */
#include "host/cli/chat_command.h"

#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <memory>
#include <set>

#include "core/base/text.h"
#include "core/chat/chat_engine.h"
#include "core/chat/response_rank.h"
#include "core/runtime/app_core.h"
#include "host/cli/model_config_file.h"
#include "host/core_host_port.h"
#include "host/glib_event_loop.h"
#include "host/host_context.h"
#include "host/paths.h"

namespace kivotra::host {
namespace {

// The configuration state the engine sends with: `stored` with exactly the named models
// enabled (all stored flags kept when no names are given).
std::variant<std::shared_ptr<const app::ConfigState>, std::string> chooseModels(
    const app::ConfigState& stored, const std::vector<std::string>& ids) {
  // Works on a copy, so the flags in `stored` stay as they are. With ids a and c given out of a, b
  // and c, the result has a and c on and b off, whatever was on before.
  auto chosen = std::make_shared<app::ConfigState>(stored);
  if (ids.empty()) return std::shared_ptr<const app::ConfigState>(std::move(chosen));
  // The set drops repeats, so `a,a` counts as one model. Unknown ids are reported before any flag
  // changes; of several, the one that sorts first is named.
  std::set<std::string> wanted(ids.begin(), ids.end());
  for (const std::string& id : wanted) {
    bool known = false;
    for (const auto& config : stored.configs)
      known = known || (config && config->id == id);
    if (!known) return "no model configuration with id " + id;
  }
  for (auto& config : chosen->configs) {
    auto copy = std::make_shared<model::ModelConfig>(*config);
    copy->enabled = wanted.count(copy->id) > 0;
    config = std::move(copy);
  }
  return std::shared_ptr<const app::ConfigState>(std::move(chosen));
}

// A duration as the cards write it: "—" unmeasured, "14ms" below a second, else "4.9s".
std::string duration(std::int64_t ms) {
  // Zero and below count as unmeasured. 999 gives "999ms", 1000 gives "1.0s" and 75000 gives
  // "75.0s": there is no step to minutes.
  if (ms <= 0) return "—";
  if (ms < 1000) return std::to_string(ms) + "ms";
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(ms) / 1000.0);
  return text;
}

const char* statusName(const chat::ModelResponse& response) {
  // A stop is no failure: it has a name of its own (the exit status still says not everything
  // was answered).
  if (chat::isStopped(response)) return "stopped";
  switch (response.status) {
    case chat::ResponseStatus::Pending:
      return "pending";
    case chat::ResponseStatus::Streaming:
      return "streaming";
    case chat::ResponseStatus::Done:
      return "done";
    case chat::ResponseStatus::Error:
      return "error";
  }
  // A status that no case names reads as pending.
  return "pending";
}

struct Answer {
  std::shared_ptr<const model::ModelConfig> config;  // null: the model was deleted meanwhile
  chat::ResponsePtr response;
  int rank = 0;
};

// Keeps the order of the round's responses: the rank is carried along and does not sort them.
// Ranks are read by the same index, so rankResponses has to give one for each response.
std::vector<Answer> answersOf(const chat::ChatRound& round, const app::ConfigState& configs) {
  std::vector<Answer> answers;
  std::vector<int> ranks = chat::rankResponses(round.responses);
  for (std::size_t i = 0; i < round.responses.size(); ++i) {
    Answer answer{nullptr, round.responses[i], ranks[i]};
    for (const auto& config : configs.configs)
      if (config && config->id == answer.response->llmId) answer.config = config;
    answers.push_back(std::move(answer));
  }
  return answers;
}

// Keeps an unmeasured value apart from a measured 0: the first becomes null, the second the
// number.
Json optionalJson(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The figures beside the speed: inter-token latency, where the counts come from, reasoning.
std::string figuresLine(const chat::ModelResponse& r) {
  std::string line;
  // The separator goes before each part but the first, so an absent figure leaves no stray dot. A
  // response without any figures gives an empty line, which printText leaves out.
  auto add = [&](const std::string& part) { line += (line.empty() ? "" : " · ") + part; };
  if (r.anyTtft && *r.anyTtft != r.ttft) add("first token of any kind " + duration(*r.anyTtft));
  if (r.itlP50 && r.itlP99)
    add("inter-token p50 " + std::to_string(*r.itlP50) + "ms p99 " + std::to_string(*r.itlP99) +
        "ms");
  if (r.usageSource) {
    // With 12 prompt and 40 completion tokens from "provider" and no reasoning count, the part
    // reads "tokens counted by the provider, prompt 12, completion 40". Any other source reads as
    // estimated.
    std::string counts = *r.usageSource == "provider" ? "counted by the provider" : "estimated";
    if (r.promptTokens) counts += ", prompt " + std::to_string(*r.promptTokens);
    if (r.completionTokens) counts += ", completion " + std::to_string(*r.completionTokens);
    if (r.reasoningTokens) counts += ", reasoning " + std::to_string(*r.reasoningTokens);
    add("tokens " + counts);
  }
  if (r.shortMeasure.value_or(false)) add("speed measured over less than 0.3 s");
  return line;
}

void printText(const std::vector<Answer>& answers) {
  for (const Answer& answer : answers) {
    const chat::ModelResponse& r = *answer.response;
    std::string name = answer.config ? answer.config->name : r.llmId;
    std::string model = answer.config ? answer.config->model : "";
    std::printf("== %s (%s) — #%d, %s\n", name.c_str(), model.c_str(), answer.rank, statusName(r));
    std::printf("first token %s · %lld tokens · %lld tokens/s average · total %s\n",
                duration(r.ttft).c_str(), static_cast<long long>(r.totalTokens),
                static_cast<long long>(r.avgTps), duration(r.totalTime).c_str());
    std::string figures = figuresLine(r);
    if (!figures.empty()) std::printf("%s\n", figures.c_str());
    // The two labels appear only when there is reasoning to set apart; a plain answer is printed
    // bare. An error follows whatever content had arrived, so a partial answer is still shown.
    if (!r.reasoning.empty()) std::printf("[reasoning]\n%s\n[answer]\n", r.reasoning.c_str());
    if (!r.content.empty()) std::printf("%s\n", r.content.c_str());
    if (r.error) std::printf("error: %s\n", r.error->c_str());
    std::printf("\n");
  }
}

void printJson(const chat::ChatRound& round, const std::vector<Answer>& answers) {
  Json models = Json::array();
  for (const Answer& answer : answers) {
    const chat::ModelResponse& r = *answer.response;
    Json entry = Json::object();
    entry["id"] = r.llmId;
    entry["name"] = answer.config ? Json(answer.config->name) : Json(nullptr);
    entry["status"] = statusName(r);
    entry["content"] = r.content;
    entry["error"] = r.error ? Json(*r.error) : Json(nullptr);
    entry["ttft"] = r.ttft;
    entry["totalTokens"] = r.totalTokens;
    entry["avgTps"] = r.avgTps;
    entry["totalTime"] = r.totalTime;
    entry["rank"] = answer.rank;
    // An absent value becomes 0 here and for the reasoning tokens, but null in the fields built by
    // optionalJson. A reader of the JSON cannot tell a missing figure from a real 0 in these two.
    entry["anyTtft"] = r.anyTtft.value_or(0);
    entry["itlP50"] = optionalJson(r.itlP50);
    entry["itlP99"] = optionalJson(r.itlP99);
    entry["promptTokens"] = optionalJson(r.promptTokens);
    entry["completionTokens"] = optionalJson(r.completionTokens);
    entry["reasoningTokens"] = r.reasoningTokens.value_or(0);
    entry["usageSource"] = r.usageSource ? Json(*r.usageSource) : Json(nullptr);
    entry["shortMeasure"] = r.shortMeasure.value_or(false);
    entry["reasoning"] = r.reasoning;
    models.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["roundId"] = round.id;
  out["models"] = std::move(models);
  // `replace` puts a replacement character where a model's text is not valid UTF-8; the default
  // handler would throw and lose the whole output.
  std::printf("%s\n", out.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

// Gives the keyring up to `limitMs` to answer what this run handed it (keys moved there from the
// record): a short run would otherwise end before the keyring confirms, leaving the move to the
// next start. Nothing is lost either way.
void letKeyringAnswer(runtime::AppCore& core, guint limitMs) {
  // Shared with the idle callback, which may run after the time limit has ended this function; the
  // loop it quits must still exist then.
  struct Wait {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool done = false;
    ~Wait() { g_main_loop_unref(loop); }
  };
  auto wait = std::make_shared<Wait>();
  core.apiKeys().whenIdle([wait] {
    wait->done = true;
    g_main_loop_quit(wait->loop);
  });
  // The callback may already have run inside whenIdle. Its quit had no running loop to end, so
  // entering the loop now would wait out the full limit.
  if (wait->done) return;
  guint timer = g_timeout_add(
      limitMs,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      wait->loop);
  g_main_loop_run(wait->loop);
  // After a timeout the timer has removed itself by its return value; only an early answer leaves
  // one to remove.
  if (wait->done) g_source_remove(timer);
}

// GLib calls this from the main loop, not in signal context, so ordinary code may run here. It
// does not quit the loop: the engine's callback does. Staying installed lets a second Ctrl-C stop
// again instead of killing the process, and leaves the source for runChat to remove.
gboolean stopOnSignal(gpointer engine) {
  static_cast<chat::ChatEngine*>(engine)->stop();
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::variant<ChatCommandOptions, std::string> parseChatArguments(
    const std::vector<std::string>& args) {
  ChatCommandOptions options;
  bool haveMessage = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves `i` onto the value, so the loop does not take it for the message. A repeated option
    // overwrites the earlier one.
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (arg == "--models") {
      const std::string* list = value();
      if (!list || splitModelIds(*list).empty())
        return "--models needs model ids separated by commas";
      options.modelIds = splitModelIds(*list);
    } else if (arg == "--model-config") {
      const std::string* file = value();
      if (!file || file->empty()) return "--model-config needs a JSON file";
      options.modelConfigFile = *file;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg.rfind("--", 0) == 0) {
      // Only a double dash marks an option, so "-5 degrees" is a message, while a message that
      // starts with "--" is refused.
      return "unknown option " + arg + " for chat";
    } else if (haveMessage) {
      return "chat takes one message (quote it)";
    } else {
      options.message = arg;
      haveMessage = true;
    }
  }
  // The message goes out as the input bar sends one: without the white space around it, which
  // would otherwise reach every model and the session's title.
  options.message = std::string(base::trimWhitespace(options.message));
  // Tested after trimming, so a quoted run of blanks is refused like a missing message.
  if (!haveMessage || options.message.empty()) return "chat needs a message";
  return options;
}

int runChat(const ChatCommandOptions& options,
            const std::optional<std::filesystem::path>& dataDir) {
  HostContext host(dataDir);
  GlibEventLoop loop;
  CoreHostPort port(host.registry, windowPermissions());

  // The stores: the data folder's, or all in memory for a --model-config run.
  std::optional<std::filesystem::path> folder = host.paths.dataDir();
  if (options.modelConfigFile) folder.reset();
  // The core receives the loop, port and vault by reference or pointer, so it is declared after
  // them and destroyed before them.
  runtime::AppCore core(folder, loop, &port, &host.vault);

  app::ConfigState configState = *core.config().state();
  if (options.modelConfigFile) {
    auto read = readModelConfigFile(*options.modelConfigFile);
    if (auto* failure = std::get_if<std::string>(&read)) {
      std::fprintf(stderr, "kivotra chat: %s\n", failure->c_str());
      return 2;
    }
    // The file's list takes the place of the stored state as its "configs" field, and no other
    // field is given.
    Json fields = Json::object();
    fields["configs"] = std::get<std::vector<Json>>(read);
    configState = app::ConfigStore::fromFields(fields);
  }
  auto chosen = chooseModels(configState, options.modelIds);
  if (auto* failure = std::get_if<std::string>(&chosen)) {
    std::fprintf(stderr, "kivotra chat: %s\n", failure->c_str());
    return 2;
  }
  // Choosing models for one run must not change which ones the window has switched on.
  std::shared_ptr<const app::ConfigState> models =
      std::get<std::shared_ptr<const app::ConfigState>>(chosen);
  core.useChatModels(models);
  // Also catches a run without --models when all the stored models are switched off.
  std::size_t enabled = 0;
  for (const auto& config : models->configs)
    enabled += config && config->enabled;
  if (enabled == 0) {
    std::fprintf(stderr,
                 "kivotra chat: no model is enabled (add one in the window, or give "
                 "--model-config FILE)\n");
    return 1;
  }

  // The current session's id is read without a check when the round is looked up below, so one has
  // to exist before sending.
  if (!core.sessions().state()->currentSessionId) core.sessions().createSession();
  GMainLoop* mainLoop = g_main_loop_new(nullptr, FALSE);
  std::optional<std::string> roundId;
  bool finished = false;
  {
    chat::ChatEngine& engine = *core.chat();
    // The callback writes to locals of this function, which therefore has to stay in the loop
    // until it has run.
    roundId = engine.send(options.message, [&] {
      finished = true;
      g_main_loop_quit(mainLoop);
    });
    if (roundId) {
      guint interrupt = g_unix_signal_add(SIGINT, stopOnSignal, &engine);
      guint terminate = g_unix_signal_add(SIGTERM, stopOnSignal, &engine);
      // The callback may have run before this point; its quit would then be lost and the loop
      // would never end, hence the flag.
      if (!finished) g_main_loop_run(mainLoop);
      g_source_remove(interrupt);
      g_source_remove(terminate);
    }
  }
  g_main_loop_unref(mainLoop);
  if (!roundId) {
    std::fprintf(stderr, "kivotra chat: the message could not be sent\n");
    return 1;
  }

  // `round` is a bare pointer into the session, so `session` has to be held until the printing is
  // done.
  auto session = core.sessions().findSession(*core.sessions().state()->currentSessionId);
  const chat::ChatRound* round = nullptr;
  if (session)
    for (const auto& candidate : session->rounds)
      if (candidate->id == *roundId) round = candidate.get();
  if (!round) {
    std::fprintf(stderr, "kivotra chat: the round is gone\n");
    return 1;
  }
  std::vector<Answer> answers = answersOf(*round, *models);
  if (options.json)
    printJson(*round, answers);
  else
    printText(answers);
  // One response that is not Done is enough for status 1: two answered and one stopped gives 1,
  // though all three are printed.
  bool allAnswered = true;
  for (const Answer& answer : answers)
    allAnswered = allAnswered && answer.response->status == chat::ResponseStatus::Done;
  // Comes after the printing, so the answers are not held back by a wait of up to five seconds.
  letKeyringAnswer(core, 5000);
  return allAnswered ? 0 : 1;
}

}  // namespace kivotra::host
