#pragma once
// `kivotra bench [--models ID,…] [--model-config FILE] [--runs N] [--concurrency C] [--json]
// MESSAGE | --prompts FILE`: measures endpoints the way benchmark tools do. Each model gets the
// message N times, C requests at once (models one after another, so they do not compete), and
// its figures are printed as median, p90 and p99: time to first token, inter-token latency,
// output tokens per second and end-to-end time; failed requests are counted apart. Nothing is
// stored. The requests are the chat's (same request building, stream decoding and measurement,
// answer_figures.h), with the user message alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/json.h"
#include "core/chat/answer_figures.h"

namespace kivotra::host {

inline constexpr const char* kBenchHelp =
    "Usage: kivotra bench [OPTION]... MESSAGE\n"
    "  or:  kivotra bench [OPTION]... --prompts FILE\n"
    "Send MESSAGE to each model several times and print how fast the endpoint answers, as\n"
    "benchmark tools measure it: median, p90 and p99 of each figure per model.\n"
    "\n"
    "  --models ID,...       the models to measure (default: every enabled model; a model\n"
    "                        named here is measured even when it is switched off)\n"
    "  --model-config FILE   take the models from FILE, a JSON list of model\n"
    "                        configurations, instead of the stored ones\n"
    "  --runs N              requests per model (default 5)\n"
    "  --concurrency C       requests of one model in flight at once (default 1); the\n"
    "                        models are measured one after another\n"
    "  --prompts FILE        the messages, one per non-blank line of FILE, used in turn\n"
    "                        (request i sends line i modulo their number)\n"
    "  --json                print one JSON object per model (a JSON line) instead of a table\n"
    "  --data-dir DIR        read the stored models from DIR\n"
    "  --help                show this help and exit\n"
    "\n"
    "Figures, per request (failed requests are counted apart and left out of them):\n"
    "  TTFT        time from sending to the first token of any kind (reasoning included)\n"
    "  ITL         gaps between delivered pieces, pooled over every request\n"
    "  OUT tok/s   output tokens per second of end-to-end time; tokens as the provider\n"
    "              counts them when it reports usage, else estimated as characters / 4\n"
    "  E2E         time from sending to the end of the stream\n"
    "An OpenAI-compatible model with streamUsage on asks for usage in the stream; an\n"
    "endpoint that refuses that (HTTP 400) is asked again without it, once for the run.\n"
    "Nothing is stored: no chat, no log entry, no change to the models.\n"
    "\n"
    "Exit status: 0 when every request was answered, 1 when one failed (or was stopped\n"
    "with Ctrl-C), 2 when the arguments, the model list or a file cannot be used.\n";

struct BenchCommandOptions {
  std::vector<std::string> modelIds;  // empty: every enabled model
  std::optional<std::string> modelConfigFile;
  std::optional<std::string> promptsFile;
  std::int64_t runs = 5;
  std::int64_t concurrency = 1;
  bool json = false;
  std::string message;
};

// Reads the arguments after "bench"; a text says what is wrong with them.
std::variant<BenchCommandOptions, std::string> parseBenchArguments(
    const std::vector<std::string>& args);

// One request's outcome.
struct BenchRun {
  std::optional<std::string> error;  // set when it failed
  chat::AnswerSummary figures;
  chat::LatencyStats gaps;
};

// A figure over the requests of one model.
struct Spread {
  std::optional<double> p50, p90, p99;
};

// One model's figures over its runs. Pure: the percentile math of the command.
struct BenchSummary {
  std::size_t runs = 0;
  std::size_t ok = 0;
  std::vector<std::string> errors;  // each failure's text, in run order
  std::string usageSource;          // "provider", "estimate", "mixed" or "" (no answer)
  Spread ttftMs, itlMs, outputTps, e2eMs;
  double completionTokens = 0;  // mean over the answered requests
};
BenchSummary summarizeBench(const std::vector<BenchRun>& runs);

// The JSON line of one model: {"id", "name", "model", "runs", "ok", "errors", "errorTexts",
// "usageSource", "ttftMs", "itlMs", "outputTps", "e2eMs" (each {"p50", "p90", "p99"}, ms and
// tokens per second rounded to 0.1, null when unmeasured), "completionTokens"}.
Json benchSummaryJson(const std::string& id, const std::string& name, const std::string& model,
                      const BenchSummary& summary);

// Runs the benchmark and prints it. Main thread. `dataDir`: the --data-dir option.
int runBench(const BenchCommandOptions& options,
             const std::optional<std::filesystem::path>& dataDir = std::nullopt);

}  // namespace kivotra::host
