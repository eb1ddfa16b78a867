#pragma once
// The record of every finished model call of the chat and of streamModel: a group in the
// developer console and one entry appended to "app.log" through the host's `write_log_file`.
// Keys never reach either in full.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/model/host_bridge.h"
#include "core/model/model_config.h"

namespace kivotra::model {

// What one call sent and got.
struct ModelCallRecord {
  std::string label;  // "Chat", "Coach-Student", "Coach-Self"
  std::string url;
  HeaderList headers;    // as sent
  Json body;             // as sent (the object, not its text)
  std::string response;  // the whole text, or what had arrived when it failed or was cancelled
  std::optional<std::string> error;  // the failure text, "User Aborted", or none
  std::int64_t durationMs = 0;

  // A call failed when its error is a non-empty text.
  bool failed() const { return error && !error->empty(); }
};

// The masked form of a key header's value: "" for "", "***" (after "Bearer " for a bearer
// value) for at most 8 characters, else the first 4 and last 4 characters around "...".
// Characters are UTF-16 code units. Free-threaded.
std::string maskSecret(std::string_view value);

// `headers` with non-empty "Authorization" and "x-api-key" values masked (names matched exactly).
// Free-threaded.
HeaderList maskHeaders(const HeaderList& headers);

// "[LLM Call] [{label}] Model: {name} ({model}) | ✅ SUCCESS ({ms}ms)" (❌ FAILED). Free-threaded.
std::string logTitle(const ModelConfig& model, const ModelCallRecord& call);

// The entry for "app.log" at time `timestamp` (ISO 8601 UTC with milliseconds): six items, each
// ending with a line feed, the last a row of 80 hyphens. Free-threaded.
std::string formatLogEntry(const ModelConfig& model, const ModelCallRecord& call,
                           std::string_view timestamp);

// The developer-console group: the title, then the labelled URL, masked headers, body and the
// response or error, indented below it. With `colour`, titles and labels carry terminal colours
// (green for success, red for failure, blue for what was sent). Free-threaded.
std::string formatConsoleGroup(const ModelConfig& model, const ModelCallRecord& call, bool colour);

// Writes the console group (in colour only when stderr is a terminal) and sends the file entry
// with `write_log_file`, not waiting for it; a failed write shows as the console error
// "写入日志文件失败: {failure}". Never fails towards the caller. Main thread.
void logModelCall(HostBridge& host, const ModelConfig& model, const ModelCallRecord& call);

}  // namespace kivotra::model
