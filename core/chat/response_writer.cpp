#include "core/chat/response_writer.h"

#include <utility>

namespace kivotra::chat {

ResponseWriter::ResponseWriter(SessionStore& store, std::string sessionId, std::string roundId,
                               std::string llmId)
    : store_(store),
      sessionId_(std::move(sessionId)),
      roundId_(std::move(roundId)),
      llmId_(std::move(llmId)) {}

void ResponseWriter::start() {
  ModelResponsePatch patch;
  patch.status = ResponseStatus::Pending;
  patch.ttft = 0;
  store_.updateResponse(sessionId_, roundId_, llmId_, patch);
}

void ResponseWriter::setFirstTokenTime(std::int64_t ttft) {
  ModelResponsePatch patch;
  patch.ttft = ttft;
  store_.updateResponse(sessionId_, roundId_, llmId_, patch);
}

void ResponseWriter::append(std::string_view text, const std::vector<SpeedDot>& dots,
                            std::int64_t tps, std::int64_t tokens) {
  store_.appendContent(sessionId_, roundId_, llmId_, text, dots, tps, tokens);
}

void ResponseWriter::finalize(std::int64_t totalTime, std::int64_t avgTps) {
  store_.finalizeResponse(sessionId_, roundId_, llmId_, totalTime, avgTps);
}

void ResponseWriter::fail(std::string message) {
  store_.setResponseError(sessionId_, roundId_, llmId_, std::move(message));
}

}  // namespace kivotra::chat
