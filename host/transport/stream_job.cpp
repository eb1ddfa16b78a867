#include "host/transport/stream_job.h"

namespace kivotra::host {

std::string sendFailureText(const std::string& description) {
  return "请求失败: " + description;
}

std::string statusFailureText(long status, std::string_view errorBody) {
  return "HTTP " + std::to_string(status) + ": " + std::string(errorBody);
}

std::string readFailureText(const std::string& description) {
  return "流传输错误: " + description;
}

bool DeliveryBacklog::hold() {
  if (drained()) return false;
  waiting_.store(true);
  // The main loop may have taken the bytes between the test and the flag without seeing the
  // flag: test again, or the transfer could wait for a wake that never comes.
  if (drained()) {
    waiting_.store(false);
    return false;
  }
  return true;
}

void DeliveryBacklog::delivered(std::size_t bytes) {
  std::size_t left = queued_.fetch_sub(bytes) - bytes;
  if (left < kStreamBacklogLimit / 2 && waiting_.exchange(false)) wake_();
}

StreamEmitter::StreamEmitter(std::string roundId, std::string llmId, MainDelivery delivery,
                             StreamCallbacks callbacks, std::function<void()> wake)
    : roundId_(std::move(roundId)),
      llmId_(std::move(llmId)),
      delivery_(std::move(delivery)),
      callbacks_(std::make_shared<const StreamCallbacks>(std::move(callbacks))),
      backlog_(std::make_shared<DeliveryBacklog>(std::move(wake))) {}

void StreamEmitter::data(std::string text) const {
  std::size_t bytes = text.size();
  backlog_->posted(bytes);
  StreamChunk chunk{roundId_, llmId_, std::move(text), false, std::nullopt};
  delivery_.post([callbacks = callbacks_, backlog = backlog_, chunk = std::move(chunk), bytes] {
    callbacks->onChunk(chunk);
    backlog->delivered(bytes);
  });
}

void StreamEmitter::end() const {
  StreamChunk chunk{roundId_, llmId_, "", true, std::nullopt};
  delivery_.post([callbacks = callbacks_, chunk = std::move(chunk)] {
    callbacks->onChunk(chunk);
    callbacks->onFinish(std::nullopt);
  });
}

void StreamEmitter::fail(std::string text) const {
  StreamChunk chunk{roundId_, llmId_, "", false, text};
  delivery_.post([callbacks = callbacks_, chunk = std::move(chunk), text = std::move(text)] {
    callbacks->onChunk(chunk);
    callbacks->onFinish(text);
  });
}

StreamJob::StreamJob(std::string key, AppState& appState, StreamEmitter emitter)
    : key_(std::move(key)), appState_(appState), emitter_(std::move(emitter)) {}

void StreamJob::onHead(const ResponseHead& head) {
  status_ = head.status;
  streaming_ = status_ >= 200 && status_ <= 299;
}

bool StreamJob::onBody(std::string_view piece) {
  if (finished_) return false;
  if (!streaming_) {
    // A provider's error page is read whole before it is judged, but only its start is shown:
    // only that is kept, and a page past the body limit is not read to its end.
    errorBodySize_ += piece.size();
    if (errorBody_.size() < kErrorBodyKept)
      errorBody_.append(piece.substr(0, kErrorBodyKept - errorBody_.size()));
    if (errorBodySize_ <= kResponseBodyLimit) return true;
    finished_ = true;
    emitter_.fail(statusFailureText(status_, errorBodyStart()));
    return false;
  }
  // One lock per piece: a mark stops the stream here, and the piece that found it is dropped.
  if (appState_.takeMark(key_)) {
    finished_ = true;
    emitter_.end();
    return false;
  }
  std::string text = decoder_.decode(piece);
  if (!text.empty()) emitter_.data(std::move(text));
  return true;
}

void StreamJob::onComplete(const TransferOutcome& outcome) {
  if (finished_) return;
  finished_ = true;
  if (!outcome.headReceived) return emitter_.fail(sendFailureText(outcome.error));
  if (!streaming_) {
    // A body that could not be read whole is not shown at all: half an error page misleads.
    return emitter_.fail(statusFailureText(status_, outcome.ok ? errorBodyStart() : ""));
  }
  if (!outcome.ok) {
    // A failed read is a piece too: a mark turns it into an ordinary end.
    if (appState_.takeMark(key_)) return emitter_.end();
    return emitter_.fail(readFailureText(outcome.error));
  }
  // Bytes of a character the body never finished are dropped; the normal end checks no mark.
  emitter_.end();
}

bool StreamJob::holdBody() {
  return streaming_ && !finished_ && emitter_.backlog().hold();
}

bool StreamJob::mayResume() {
  return emitter_.backlog().drained();
}

std::string StreamJob::errorBodyStart() const {
  return std::string(utf8PrefixWithin(decodeUtf8Lossy(errorBody_), kErrorBodyLimit));
}

}  // namespace kivotra::host
