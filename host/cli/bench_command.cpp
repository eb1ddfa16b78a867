/*
 * Benchmarks model endpoints from the command line: the prompts and models are settled first, then
 * each model's requests run on a GLib main loop, and the results are reduced to percentiles and
 * printed. BenchRunner keeps up to `concurrency_` requests in flight; a request that ends posts
 * the start of the next, and the last result posts the callback that quits the loop. The state of
 * a request lives in a Flight owned by `flights_`, while the stream callbacks hold weak pointers.
 * One runner serves the models in turn, so measure may be called again only after the previous
 * model's callback has run.
 */
#include "host/cli/bench_command.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <set>

#include "core/base/text.h"
#include "core/base/utf16.h"
#include "core/base/uuid.h"
#include "core/model/chat_message.h"
#include "core/model/host_bridge.h"
#include "core/model/model_request.h"
#include "core/model/stream_decoder.h"
#include "core/runtime/app_core.h"
#include "host/cli/model_config_file.h"
#include "host/core_host_port.h"
#include "host/glib_event_loop.h"
#include "host/host_context.h"
#include "host/paths.h"

namespace kivotra::host {
namespace {

// The whole text must be a number: "12" gives 12, while "", "5x", "+5", "0" and a value too large
// for 64 bits give nullopt. The runner relies on the lower bound of 1.
std::optional<std::int64_t> positiveNumber(const std::string& text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// The messages of --prompts FILE, or why they cannot be used.
std::variant<std::vector<std::string>, std::string> readPrompts(const std::string& path) {
  std::ifstream file(path);
  if (!file) return "cannot read " + path;
  std::vector<std::string> prompts;
  for (std::string line; std::getline(file, line);) {
    std::string_view trimmed = base::trimWhitespace(line);
    // `trimmed` is a view into `line`, which the next getline overwrites, so the prompt is copied
    // here.
    if (!trimmed.empty()) prompts.emplace_back(trimmed);
  }
  if (prompts.empty()) return path + " holds no prompt";
  return prompts;
}

// The models to measure: the named ones (enabled or not), else every enabled one.
std::variant<std::vector<model::ModelConfig>, std::string> chooseModels(
    const std::vector<model::ModelConfig>& all, const std::vector<std::string>& ids) {
  std::vector<model::ModelConfig> chosen;
  if (ids.empty()) {
    for (const model::ModelConfig& config : all)
      if (config.enabled) chosen.push_back(config);
    return chosen;
  }
  // A repeated id is measured once, at its first place: "b,a,b" gives b, then a. One unknown id
  // fails the whole choice, before any request is sent.
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) continue;
    auto found = std::find_if(all.begin(), all.end(),
                              [&](const model::ModelConfig& config) { return config.id == id; });
    if (found == all.end()) return "no model configuration with id " + id;
    chosen.push_back(*found);
  }
  return chosen;
}

// Rounds to one decimal: 12.34 becomes 123.4, then 123, then 12.3. An unmeasured value stays empty
// instead of turning into 0.
std::optional<double> rounded(std::optional<double> value) {
  if (!value) return value;
  return std::round(*value * 10.0) / 10.0;
}

Spread spreadOf(const std::vector<double>& values) {
  return {rounded(chat::quantile(values, 0.5)), rounded(chat::quantile(values, 0.9)),
          rounded(chat::quantile(values, 0.99))};
}

Json spreadJson(const Spread& spread) {
  auto value = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  Json object = Json::object();
  object["p50"] = value(spread.p50);
  object["p90"] = value(spread.p90);
  object["p99"] = value(spread.p99);
  return object;
}

// The status is known here only from the start of the error text, so the retry in onEnd depends on
// that wording.
bool isHttp400(const std::string& error) {
  return error.starts_with("HTTP 400");
}

// Runs every request of every model on the main loop, model after model.
class BenchRunner {
 public:
  BenchRunner(model::HostPort& port, base::EventLoop& loop, std::vector<std::string> prompts,
              std::int64_t runs, std::int64_t concurrency)
      : bridge_(port),
        loop_(loop),
        prompts_(std::move(prompts)),
        runs_(runs),
        concurrency_(concurrency) {}

  // Measures `config`; `done` runs once all its requests have ended.
  void measure(const model::ModelConfig& config, std::function<void()> done) {
    // Everything that belongs to one model is reset here; `stopped_` is not, so a stop holds for
    // the models that follow.
    config_ = config;
    usageOff_ = false;
    // One slot per request, filled by index: the results keep the sending order even when requests
    // end in another.
    results_.assign(std::size_t(runs_), BenchRun{});
    next_ = 0;
    finished_ = 0;
    done_ = std::move(done);
    // With 5 runs and a concurrency of 2, requests 0 and 1 start here and the other three follow
    // from end(). A concurrency above the number of runs is cut off by the second condition.
    for (std::int64_t i = 0; i < concurrency_ && next_ < runs_; ++i)
      startNext();
  }

  // Ctrl-C: the requests in flight end as stopped, no new one starts.
  void stop() {
    // Set before cancelling, so that a request ending because of it starts no successor.
    stopped_ = true;
    // end() erases from `flights_`, so the loop walks a copy; its shared pointers also keep each
    // flight alive during the cancel.
    std::vector<std::shared_ptr<Flight>> flights(flights_.begin(), flights_.end());
    for (const auto& flight : flights)
      if (flight->handle) flight->handle->cancel(true);
  }

  bool stopped() const { return stopped_; }
  const std::vector<BenchRun>& results() const { return results_; }

 private:
  // One request from its start to its result, including a possible second attempt. `index` selects
  // both the prompt and the result slot, and `streamError` holds a decoding error until the stream
  // has ended.
  struct Flight {
    std::int64_t index = 0;
    std::optional<model::StreamHandle> handle;
    std::optional<model::StreamDecoder> decoder;
    std::optional<chat::AnswerFigures> figures;
    std::optional<std::string> streamError;
    bool askedUsage = false;
    bool retried = false;
  };

  void startNext() {
    // Two requests that end before the loop starts the next one each post a start: the second
    // finds every request already sent.
    if (next_ >= runs_ || stopped_) return;
    auto flight = std::make_shared<Flight>();
    flight->index = next_++;
    flights_.insert(flight);
    send(flight);
  }

  void send(const std::shared_ptr<Flight>& flight) {
    // Matters for a retry after a stop, since startNext has already checked the flag for a first
    // attempt.
    if (stopped_) return end(flight, "stopped");
    model::RequestOptions options;
    options.mergeExtraBody = true;
    options.streamUsage = config_.streamUsage && !usageOff_;
    // False for the Anthropic format, which makes an HTTP 400 from such a model final instead of a
    // reason to retry.
    flight->askedUsage = options.streamUsage && !model::usesAnthropicFormat(config_);
    // With 3 prompts, request 4 sends prompt 1. The list must not be empty, which runBench ensures
    // by refusing a file without prompts.
    const std::string& prompt = prompts_[std::size_t(flight->index) % prompts_.size()];
    model::ModelRequest request =
        model::buildModelRequest(config_, {model::ChatMessage::user(prompt)}, options);
    // Decoder, error and figures are all replaced here, so a retry carries nothing over from the
    // refused attempt.
    flight->decoder.emplace(model::requestFormatOf(config_));
    flight->decoder->collectReasoning();
    flight->streamError.reset();
    model::StreamRequest stream;
    stream.url = request.url;
    stream.headers = request.headers;
    stream.body = model::requestBodyText(request.body);
    // Requests of one model share `llmId`; the fresh round id is what tells those in flight apart.
    stream.roundId = "bench-" + base::newUuid();
    stream.llmId = config_.id;
    // The clock starts once the request is built, so building it is not measured; a retry is timed
    // from its own start.
    flight->figures.emplace(loop_.nowMs());
    // The flight owns the handle, so callbacks holding it strongly could keep it alive in a cycle.
    // After end() has erased the flight, a late callback finds nothing to lock and is ignored. The
    // runner itself is captured raw and must outlive its streams.
    std::weak_ptr<Flight> weak = flight;
    flight->handle = bridge_.openStream(std::move(stream), [this, weak](const std::string& data) {
      if (auto f = weak.lock()) onData(*f, data);
    });
    flight->handle->wait([this, weak](const model::StreamEnd& ended) {
      if (auto f = weak.lock()) onEnd(f, ended);
    });
  }

  void onData(Flight& flight, const std::string& data) {
    // After a decoding error, data that still arrives before the cancelled stream ends is dropped.
    if (flight.streamError) return;
    std::vector<std::string> texts = flight.decoder->feed(data);
    std::vector<std::string> thoughts = flight.decoder->takeReasoning();
    // One time stamp serves all pieces of a delivery, because they arrived together.
    std::int64_t now = loop_.nowMs();
    for (const std::string& piece : thoughts)
      flight.figures->piece(now, base::utf16Length(piece), true);
    for (const std::string& piece : texts)
      flight.figures->piece(now, base::utf16Length(piece), false);
    if (flight.decoder->error()) {
      // Stored before the cancel, because onEnd must find it to report the decoding error rather
      // than "stopped".
      flight.streamError = flight.decoder->error();
      model::StreamHandle handle = *flight.handle;
      handle.cancel(true);
    }
  }

  void onEnd(const std::shared_ptr<Flight>& flight, const model::StreamEnd& ended) {
    // Comes before the cancelled check: the stream was cancelled by onData in this case, not by
    // the user.
    if (flight->streamError) return end(flight, *flight->streamError);
    if (ended.cancelled()) return end(flight, "stopped");
    if (ended.failed()) {
      // Asked once more without `stream_options`, and not asked again for this model's run.
      if (flight->askedUsage && !flight->retried && isHttp400(ended.error) &&
          !flight->figures->hasPiece()) {
        // The mark is per flight, so with several requests in the air each refused one may be sent
        // again once. `usageOff_` has to be set before send, which reads it to leave the option
        // out.
        flight->retried = true;
        usageOff_ = true;
        return send(flight);
      }
      return end(flight, ended.error);
    }
    // Finishing the decoder can still yield text or an error, so a stream that closed normally may
    // yet count as failed.
    model::StreamDecoder::BodyEnd tail = flight->decoder->finish();
    if (tail.error) return end(flight, *tail.error);
    std::int64_t now = loop_.nowMs();
    for (const std::string& piece : tail.texts)
      flight->figures->piece(now, base::utf16Length(piece), false);
    // Usage has to be handed over before end(), where the figures are settled.
    flight->figures->requestUsage(flight->decoder->usage());
    end(flight, std::nullopt);
  }

  // `flight` must refer to a pointer the caller holds, not to the element in `flights_`, since the
  // erase below would destroy that one.
  void end(const std::shared_ptr<Flight>& flight, std::optional<std::string> error) {
    BenchRun& run = results_[std::size_t(flight->index)];
    run.error = std::move(error);
    if (flight->figures) {
      // Failed requests are settled too, but summarizeBench skips their figures.
      run.figures = flight->figures->settle(loop_.nowMs());
      run.gaps = flight->figures->gaps();
    }
    flights_.erase(flight);
    ++finished_;
    // The next request starts from the main loop, not inside this one's end.
    if (next_ < runs_ && !stopped_) {
      loop_.post([this] { startNext(); });
    } else if (next_ < runs_) {
      // Stopped: the requests never sent count as stopped too.
      while (next_ < runs_) {
        // Say 10 runs were asked for, 4 were sent and 2 are still open. The first of those to end
        // raises `finished_` to 3 and then to 9 by marking requests 4 to 9; the second brings it
        // to 10.
        results_[std::size_t(next_++)].error = "stopped";
        ++finished_;
      }
    }
    // Posted, not called: a callback run while measure is still on the stack would quit a main
    // loop that has not started, and that quit would be lost. The exchange empties `done_`, so it
    // is posted once.
    if (finished_ == runs_ && done_) loop_.post(std::exchange(done_, {}));
  }

  model::HostBridge bridge_;
  base::EventLoop& loop_;
  std::vector<std::string> prompts_;
  std::int64_t runs_;
  std::int64_t concurrency_;
  model::ModelConfig config_;
  bool usageOff_ = false;
  bool stopped_ = false;
  std::vector<BenchRun> results_;
  // The owning references of the open requests; erasing one here lets the flight go once its
  // current callback returns.
  std::set<std::shared_ptr<Flight>> flights_;
  // Index of the next request to send. `next_ - finished_` is the number of requests in flight, so
  // both advance together for requests that are never sent.
  std::int64_t next_ = 0;
  std::int64_t finished_ = 0;
  std::function<void()> done_;
};

std::string figureText(const std::optional<double>& value) {
  if (!value) return "—";
  char text[32];
  // Three digits are precise enough without a decimal: 250.4 prints as "250", 12.3 as "12.3".
  if (*value >= 100)
    std::snprintf(text, sizeof text, "%.0f", *value);
  else
    std::snprintf(text, sizeof text, "%.1f", *value);
  return text;
}

std::string spreadText(const Spread& spread) {
  return figureText(spread.p50) + "/" + figureText(spread.p90) + "/" + figureText(spread.p99);
}

// Pads `text` to `width` columns (counting characters, not bytes: the dash is one).
std::string padded(std::string text, std::size_t width) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "—" counts as one column
  // despite its three bytes. Text as wide as the column gets no space after it.
  std::size_t columns = 0;
  for (unsigned char c : text)
    columns += (c & 0xC0) != 0x80;
  if (columns < width) text.append(width - columns, ' ');
  return text;
}

void printTableHead() {
  std::printf("%s%s%s%s%s%s%s\n", padded("MODEL", 24).c_str(), padded("OK/RUNS", 9).c_str(),
              padded("TTFT ms p50/p90/p99", 22).c_str(), padded("ITL ms p50/p90/p99", 22).c_str(),
              padded("OUT tok/s p50/p90/p99", 24).c_str(), padded("E2E ms p50/p90/p99", 22).c_str(),
              "TOKENS");
}

void printTableRow(const model::ModelConfig& config, const BenchSummary& summary) {
  std::string name = config.name.empty() ? config.id : config.name;
  // A longer name is cut to 21 units plus the ellipsis, which leaves a gap in the 24-column field.
  if (base::utf16Length(name) > 22) name = base::utf16Prefix(name, 21) + "…";
  std::string counts = std::to_string(summary.ok) + "/" + std::to_string(summary.runs);
  char tokens[64];
  // "≈" marks every count that is not wholly the provider's, so a mixed one gets it too: a mean of
  // 120.4 prints as "≈120".
  std::snprintf(tokens, sizeof tokens, "%s%.0f", summary.usageSource == "provider" ? "" : "≈",
                summary.completionTokens);
  std::printf("%s%s%s%s%s%s%s\n", padded(name, 24).c_str(), padded(counts, 9).c_str(),
              padded(spreadText(summary.ttftMs), 22).c_str(),
              padded(spreadText(summary.itlMs), 22).c_str(),
              padded(spreadText(summary.outputTps), 24).c_str(),
              padded(spreadText(summary.e2eMs), 22).c_str(), summary.ok ? tokens : "—");
}

// GLib dispatches this from the main loop, not inside the signal handler, so it may allocate and
// cancel streams. Continuing keeps the source installed, so its id is still valid when runBench
// removes it.
gboolean stopOnSignal(gpointer runner) {
  static_cast<BenchRunner*>(runner)->stop();
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::variant<BenchCommandOptions, std::string> parseBenchArguments(
    const std::vector<std::string>& args) {
  BenchCommandOptions options;
  bool haveMessage = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves `i` past the value, so the loop does not read it again as an argument; it must be
    // called once per option. Nothing is left to take when the option comes last, hence the null.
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
    } else if (arg == "--prompts") {
      const std::string* file = value();
      if (!file || file->empty()) return "--prompts needs a file of prompts, one per line";
      options.promptsFile = *file;
    } else if (arg == "--runs" || arg == "--concurrency") {
      const std::string* text = value();
      std::optional<std::int64_t> number = text ? positiveNumber(*text) : std::nullopt;
      if (!number) return arg + " needs a whole number from 1";
      (arg == "--runs" ? options.runs : options.concurrency) = *number;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg.rfind("--", 0) == 0) {
      return "unknown option " + arg + " for bench";
    } else if (haveMessage) {
      return "bench takes one message (quote it)";
    } else {
      // `haveMessage` is set even for a blank argument: alone it is refused below as missing, and
      // together with --prompts as one source too many.
      options.message = std::string(base::trimWhitespace(arg));
      haveMessage = true;
    }
  }
  if (haveMessage && options.promptsFile) return "bench takes a message or --prompts, not both";
  if (!options.promptsFile && options.message.empty())
    return "bench needs a message or --prompts FILE";
  return options;
}

BenchSummary summarizeBench(const std::vector<BenchRun>& runs) {
  BenchSummary summary;
  summary.runs = runs.size();
  std::vector<double> ttft, tps, e2e;
  chat::LatencyStats gaps;
  std::set<chat::UsageSource> sources;
  double tokens = 0;
  for (const BenchRun& run : runs) {
    if (run.error) {
      summary.errors.push_back(*run.error);
      continue;
    }
    ++summary.ok;
    const chat::AnswerSummary& f = run.figures;
    // A time of 0 counts as unmeasured, so the TTFT percentiles may rest on fewer requests than
    // the end-to-end ones.
    if (f.anyTtft > 0) ttft.push_back(double(f.anyTtft));
    e2e.push_back(double(f.totalTime));
    // Without elapsed time there is no meaningful rate, so such a run is left out.
    if (f.totalTime > 0) tps.push_back(f.outputTps);
    // Gaps are pooled, not averaged per run: an answer with 200 gaps weighs more than one with 20.
    gaps.merge(run.gaps);
    sources.insert(f.usageSource);
    tokens += double(f.completionTokens);
  }
  summary.ttftMs = spreadOf(ttft);
  summary.e2eMs = spreadOf(e2e);
  summary.outputTps = spreadOf(tps);
  summary.itlMs = {rounded(gaps.quantile(0.5)), rounded(gaps.quantile(0.9)),
                   rounded(gaps.quantile(0.99))};
  // One run counted by the provider and one estimated make "mixed"; with no answered run the text
  // stays empty and becomes null in the JSON.
  if (sources.size() > 1)
    summary.usageSource = "mixed";
  else if (sources.size() == 1)
    summary.usageSource = chat::usageSourceText(*sources.begin());
  // Guards the division when every run failed. Two answers of 100 and 150 tokens give 125.
  if (summary.ok > 0) summary.completionTokens = tokens / double(summary.ok);
  return summary;
}

Json benchSummaryJson(const std::string& id, const std::string& name, const std::string& model,
                      const BenchSummary& summary) {
  Json object = Json::object();
  object["id"] = id;
  object["name"] = name;
  object["model"] = model;
  object["runs"] = summary.runs;
  object["ok"] = summary.ok;
  object["errors"] = summary.errors.size();
  object["errorTexts"] = summary.errors;
  object["usageSource"] = summary.usageSource.empty() ? Json(nullptr) : Json(summary.usageSource);
  object["ttftMs"] = spreadJson(summary.ttftMs);
  object["itlMs"] = spreadJson(summary.itlMs);
  object["outputTps"] = spreadJson(summary.outputTps);
  object["e2eMs"] = spreadJson(summary.e2eMs);
  // Stays 0 when nothing was answered, unlike the percentiles, which become null.
  object["completionTokens"] = std::round(summary.completionTokens * 10.0) / 10.0;
  return object;
}

int runBench(const BenchCommandOptions& options,
             const std::optional<std::filesystem::path>& dataDir) {
  std::vector<std::string> prompts{options.message};
  if (options.promptsFile) {
    auto read = readPrompts(*options.promptsFile);
    if (auto* failure = std::get_if<std::string>(&read)) {
      std::fprintf(stderr, "kivotra bench: %s\n", failure->c_str());
      return 2;
    }
    prompts = std::get<std::vector<std::string>>(read);
  }

  HostContext host(dataDir);
  GlibEventLoop loop;
  CoreHostPort port(host.registry, windowPermissions());

  std::vector<model::ModelConfig> all;
  if (options.modelConfigFile) {
    auto read = readModelConfigFile(*options.modelConfigFile);
    if (auto* failure = std::get_if<std::string>(&read)) {
      std::fprintf(stderr, "kivotra bench: %s\n", failure->c_str());
      return 2;
    }
    for (const Json& object : std::get<std::vector<Json>>(read))
      all.push_back(model::modelConfigFromJson(object));
  } else {
    // Only read: the stores are opened without a host, so no engine runs and nothing changes.
    runtime::AppCore core(host.paths.dataDir(), loop, nullptr);
    // The configurations are copied out because `core` is gone at the end of this block; null
    // entries are skipped.
    for (const auto& config : core.config().state()->configs)
      if (config) all.push_back(*config);
  }
  auto chosen = chooseModels(all, options.modelIds);
  if (auto* failure = std::get_if<std::string>(&chosen)) {
    std::fprintf(stderr, "kivotra bench: %s\n", failure->c_str());
    return 2;
  }
  std::vector<model::ModelConfig> models = std::get<std::vector<model::ModelConfig>>(chosen);
  // Only possible when no id was named, since chooseModels returns an error for an unknown one.
  if (models.empty()) {
    std::fprintf(stderr,
                 "kivotra bench: no model is enabled (add one in the window, or give "
                 "--model-config FILE)\n");
    return 1;
  }

  // Keeps a reference to `loop` and sends through `port`, so it is declared after both and
  // destroyed before them.
  BenchRunner runner(port, loop, prompts, options.runs, options.concurrency);
  GMainLoop* mainLoop = g_main_loop_new(nullptr, FALSE);
  guint interrupt = g_unix_signal_add(SIGINT, stopOnSignal, &runner);
  guint terminate = g_unix_signal_add(SIGTERM, stopOnSignal, &runner);
  if (!options.json) printTableHead();
  bool allAnswered = true;
  for (const model::ModelConfig& config : models) {
    // After a stop startNext sends nothing, so measuring another model would leave the loop below
    // waiting.
    if (runner.stopped()) break;
    runner.measure(config, [&] { g_main_loop_quit(mainLoop); });
    // Blocks until the callback quits the loop, by which time every run has its result and
    // `results()` can be read.
    g_main_loop_run(mainLoop);
    BenchSummary summary = summarizeBench(runner.results());
    allAnswered = allAnswered && summary.ok == summary.runs;
    if (options.json) {
      // Names and error texts may hold invalid UTF-8, on which the default handler would throw;
      // here such bytes are replaced. Indent -1 keeps the object on one line.
      std::printf("%s\n", benchSummaryJson(config.id, config.name, config.model, summary)
                              .dump(-1, ' ', false, Json::error_handler_t::replace)
                              .c_str());
    } else {
      printTableRow(config, summary);
      // The table shows the number of failures and the first text only; the JSON output carries
      // them all.
      if (!summary.errors.empty())
        std::printf("  %zu failed: %s\n", summary.errors.size(), summary.errors.front().c_str());
    }
    // Makes each model's result appear as soon as it is measured, even when stdout is a pipe.
    std::fflush(stdout);
  }
  // Both sources hold the address of `runner`, so they go before it does.
  g_source_remove(interrupt);
  g_source_remove(terminate);
  g_main_loop_unref(mainLoop);
  // The stop is checked separately because models skipped after it leave no failed run behind.
  return allAnswered && !runner.stopped() ? 0 : 1;
}

}  // namespace kivotra::host
