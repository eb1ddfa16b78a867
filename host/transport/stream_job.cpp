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

StreamEmitter::StreamEmitter(std::string roundId, std::string llmId, MainDelivery delivery,
                             StreamCallbacks callbacks)
    : roundId_(std::move(roundId)),
      llmId_(std::move(llmId)),
      delivery_(std::move(delivery)),
      callbacks_(std::make_shared<const StreamCallbacks>(std::move(callbacks))) {}

void StreamEmitter::data(std::string text) const {
  StreamChunk chunk{roundId_, llmId_, std::move(text), false, std::nullopt};
  delivery_.post([callbacks = callbacks_, chunk = std::move(chunk)] { callbacks->onChunk(chunk); });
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
    // A provider's error page is read whole before it is judged.
    errorBody_.append(piece);
    return true;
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
    std::string text = outcome.ok ? decodeUtf8Lossy(errorBody_) : std::string();
    return emitter_.fail(statusFailureText(status_, utf8PrefixWithin(text, kErrorBodyLimit)));
  }
  if (!outcome.ok) {
    // A failed read is a piece too: a mark turns it into an ordinary end.
    if (appState_.takeMark(key_)) return emitter_.end();
    return emitter_.fail(readFailureText(outcome.error));
  }
  // Bytes of a character the body never finished are dropped; the normal end checks no mark.
  emitter_.end();
}

}  // namespace kivotra::host
