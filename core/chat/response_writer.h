#pragma once
// The store operations of one streamed answer, addressed once: a stream changes only its own
// response. When the session, round or response is gone (the session was deleted meanwhile),
// every operation changes nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/answer_figures.h"
#include "core/chat/session_records.h"
#include "core/chat/session_store.h"

namespace kivotra::chat {

class ResponseWriter {
 public:
  // `store` must outlive the writer. Main thread.
  ResponseWriter(SessionStore& store, std::string sessionId, std::string roundId,
                 std::string llmId);

  // The stream begins: "pending", no time to first token yet.
  void start();
  // The first text arrived `ttft` ms after the start; written at once, not once per frame.
  void setFirstTokenTime(std::int64_t ttft);
  // The first piece of any kind (reasoning included) and the first answer piece arrived these
  // many ms after the start (each given when it just came); written at once, in one change.
  void setFirstTimes(std::optional<std::int64_t> anyTtft, std::optional<std::int64_t> ttft);
  // Streamed text (or a tool line) and reasoning with its dots and the latest measurements:
  // "streaming".
  void append(std::string_view text, const std::vector<SpeedDot>& dots, std::int64_t tps,
              std::int64_t tokens, std::string_view reasoning = {});
  // The answer is complete: "done" with its total time, average speed and figures; the token
  // count becomes the provider's when it gave one.
  void finalize(const AnswerSummary& figures);
  // The answer failed (or was stopped): "error" with `message`; text and measurements stay, and
  // the figures measured so far (`figures`, when given) are added.
  void fail(std::string message, const std::optional<AnswerSummary>& figures = std::nullopt);

  const std::string& sessionId() const { return sessionId_; }
  const std::string& roundId() const { return roundId_; }
  const std::string& llmId() const { return llmId_; }

 private:
  SessionStore& store_;
  std::string sessionId_;
  std::string roundId_;
  std::string llmId_;
};

}  // namespace kivotra::chat
