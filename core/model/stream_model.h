#pragma once
// The text client: one streamed model call with text pieces, a final outcome, cancellation and a
// log entry. Used by the optimization loop and by the workflow's plain model calls.
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/base/cancel_signal.h"
#include "core/base/json.h"
#include "core/model/chat_message.h"
#include "core/model/host_bridge.h"
#include "core/model/model_config.h"

namespace kivotra::model {

// How a call ended.
enum class CallEnd { Done, Failed, Cancelled };

// All run on the main thread, in stream order.
struct TextStreamCallbacks {
  std::function<void(const std::string& piece)> onChunk;  // each non-empty text piece
  std::function<void(const std::string& text)> onDone;    // the whole text
  std::function<void(const std::string& error)> onError;  // the failure text
  // Last, exactly once: after onDone, after onError, or alone when the call was cancelled.
  std::function<void(CallEnd end)> onComplete;
};

struct StreamModelOptions {
  std::optional<std::string> label;  // the log entry's label; "Coach-Student" when none
  Json overrides = Json::object();   // members laid over the request body last
};

// Streams one answer of `config` to `messages`: the extra request parameters are merged, no
// tools are offered, tool-call fragments are ignored. Exactly one of onDone and onError is
// called unless `signal` fires first; then neither is, the host stream is left to run on (no
// `cancel_stream`) and its chunks are ignored. Every call that sent its request writes one log
// entry; a call whose signal had fired before it began sends nothing, logs nothing and completes
// as cancelled at once. A stream that carries an error event fails with "流传输错误: {message}".
// Main thread; `host` must outlive the call.
void streamModel(HostBridge& host, const ModelConfig& config,
                 const std::vector<ChatMessage>& messages, TextStreamCallbacks callbacks,
                 const CancelSignal& signal = CancelSignal(), StreamModelOptions options = {});

// A stream round id of the text client: "coach-raw-{epochMs}-{four characters of 0-9a-z}".
// Main thread.
std::string textClientRoundId(std::int64_t epochMs);

}  // namespace kivotra::model
