/*
 * Turns the stages of one answer into store updates, each addressed by the same session, round and
 * model ids. An answer is first marked pending, then grows by appended text and measurements, and
 * ends as done or as an error. No progress is kept here, so the caller must keep the calls in
 * order.
 */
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

// When reasoning comes first, the chat streamer passes anyTtft alone and ttft later, with the
// first answer piece; an answer that opens with text passes both at once.
void ResponseWriter::setFirstTimes(std::optional<std::int64_t> anyTtft,
                                   std::optional<std::int64_t> ttft) {
  ModelResponsePatch patch;
  patch.anyTtft = anyTtft;
  patch.ttft = ttft;
  store_.updateResponse(sessionId_, roundId_, llmId_, patch);
}

void ResponseWriter::append(std::string_view text, const std::vector<SpeedDot>& dots,
                            std::int64_t tps, std::int64_t tokens, std::string_view reasoning) {
  store_.appendContent(sessionId_, roundId_, llmId_, text, dots, tps, tokens, {}, reasoning);
}

namespace {

// The figures of an answer as response fields; `settled` adds those only a complete answer has.
ModelResponsePatch figuresPatch(const AnswerSummary& figures, bool complete) {
  ModelResponsePatch patch;
  if (figures.anyTtft > 0) patch.anyTtft = figures.anyTtft;
  patch.itlP50 = figures.itlP50;
  patch.itlP99 = figures.itlP99;
  patch.promptTokens = figures.promptTokens;
  patch.completionTokens = figures.completionTokens;
  patch.reasoningTokens = figures.reasoningTokens;
  patch.usageSource = usageSourceText(figures.usageSource);
  // A failed answer keeps its latencies and token counts but gets no total time, average speed or
  // total tokens from here.
  if (complete) {
    patch.status = ResponseStatus::Done;
    patch.totalTime = figures.totalTime;
    patch.avgTps = figures.avgTps;
    // Prompt tokens are not part of the total: 900 prompt and 120 completion tokens give 120.
    patch.totalTokens = figures.completionTokens;
    if (figures.shortMeasure) patch.shortMeasure = true;
  }
  return patch;
}

}  // namespace

void ResponseWriter::finalize(const AnswerSummary& figures) {
  store_.updateResponse(sessionId_, roundId_, llmId_, figuresPatch(figures, true));
}

void ResponseWriter::fail(std::string message, const std::optional<AnswerSummary>& figures) {
  // The chat streamer passes no figures when the answer ended before any request was sent.
  if (!figures) return store_.setResponseError(sessionId_, roundId_, llmId_, std::move(message));
  // One change: the figures with the error.
  ModelResponsePatch patch = figuresPatch(*figures, false);
  patch.status = ResponseStatus::Error;
  patch.error = std::move(message);
  store_.updateResponse(sessionId_, roundId_, llmId_, patch);
}

}  // namespace kivotra::chat
