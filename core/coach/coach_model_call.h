#pragma once
// One model call of an optimization run, as a step of its task: the text client with exactly the
// given messages (neither the global nor the model's own system prompt), the model's extra
// parameters and then the call's own laid over the request body, and a log entry under the
// call's label. Each call gets a stream round id of its own, so concurrent calls to one model do
// not mix.
#include <functional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/task.h"
#include "core/coach/run_pool.h"
#include "core/model/chat_message.h"
#include "core/model/host_bridge.h"
#include "core/model/model_config.h"

namespace kivotra::coach {

inline constexpr const char* kStudentLabel = "Coach-Student";  // run-model calls
inline constexpr const char* kSelfLabel = "Coach-Self";        // judge and optimizer calls

// The whole answer (the client's, or the pieces collected when it reports none), the client's
// failure message, or RunFailure::stopped() when the task's cancellation fires: then the call
// ends at once and the rest of its stream is ignored. `onChunk` hears each text piece as it
// arrives. Main thread, within a task; `host` must outlive the call.
base::Task<Outcome<std::string>> callModelText(model::HostBridge& host, model::ModelConfig model,
                                               std::vector<model::ChatMessage> messages,
                                               std::string label,
                                               std::function<void(const std::string&)> onChunk = {},
                                               Json extraBody = Json::object());

}  // namespace kivotra::coach
