#pragma once
// One `stream_llm` call after its request has been sent: reads the status, relays the body as
// UTF-8 text chunks, stops at a cancellation mark, and turns failures into the caller's texts.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/app_state.h"
#include "host/transport/curl_transfer.h"
#include "host/transport/main_delivery.h"
#include "host/transport/utf8_stream_decoder.h"

namespace kivotra::host {

struct StreamLlmRequest {
  std::string url;
  HeaderList headers;
  std::string body;
  std::string roundId;
  std::string llmId;
};

// The payload of a "stream-chunk" event: a data chunk (text, not done, no error), the end chunk
// (done) or the error chunk (error set).
struct StreamChunk {
  std::string roundId;
  std::string llmId;
  std::string data;
  bool done = false;
  std::optional<std::string> error;
};

// Both run on the main thread: the chunks in body order, then onFinish exactly once with nullopt
// (the stream ended; the end chunk came first) or the failure text (the error chunk came first).
struct StreamCallbacks {
  std::function<void(const StreamChunk&)> onChunk;
  std::function<void(std::optional<std::string> failure)> onFinish;
};

// The failure texts of a stream.
std::string sendFailureText(const std::string& description);             // "请求失败: …"
std::string statusFailureText(long status, std::string_view errorBody);  // "HTTP 404: …"
std::string readFailureText(const std::string& description);             // "流传输错误: …"

// How many bytes of a provider's error body a status failure keeps.
inline constexpr std::size_t kErrorBodyLimit = 300;
// How many bytes of it are kept to find them: more than enough, since decoding never makes a
// byte shorter than it was.
inline constexpr std::size_t kErrorBodyKept = 1024;

// How many bytes of one stream may wait on the main loop, posted but not yet delivered. A server
// that sends faster than the main loop takes the text fills its socket instead: the transfer is
// held above this and goes on once the main loop has taken half of it.
inline constexpr std::size_t kStreamBacklogLimit = 4u << 20;

// The bytes of one stream that wait on the main loop. Free-threaded.
class DeliveryBacklog {
 public:
  // `wake` makes the transport thread look at held transfers; it is called on the main thread.
  explicit DeliveryBacklog(std::function<void()> wake) : wake_(std::move(wake)) {}
  // Transport thread.
  void posted(std::size_t bytes) { queued_ += bytes; }
  // Transport thread: true when the transfer must hold its next piece; the main loop then wakes
  // the transport once it has taken enough.
  bool hold();
  // Transport thread: whether a held transfer may go on.
  bool drained() const { return queued_.load() < kStreamBacklogLimit; }
  // Main thread, once posted bytes have been delivered.
  void delivered(std::size_t bytes);

 private:
  std::function<void()> wake_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> waiting_{false};  // a held transfer waits for the wake
};

// Posts one stream's chunks and its finish to the main loop. Free-threaded.
class StreamEmitter {
 public:
  StreamEmitter(
      std::string roundId, std::string llmId, MainDelivery delivery, StreamCallbacks callbacks,
      std::function<void()> wake = [] {});
  void data(std::string text) const;
  void end() const;
  void fail(std::string text) const;
  DeliveryBacklog& backlog() const { return *backlog_; }

 private:
  std::string roundId_;
  std::string llmId_;
  MainDelivery delivery_;
  // Shared with the posted work: the job may be gone by the time the main loop runs it.
  std::shared_ptr<const StreamCallbacks> callbacks_;
  std::shared_ptr<DeliveryBacklog> backlog_;
};

class StreamJob final : public TransferHandler {
 public:
  StreamJob(std::string key, AppState& appState, StreamEmitter emitter);

  void onHead(const ResponseHead& head) override;
  bool onBody(std::string_view piece) override;
  void onComplete(const TransferOutcome& outcome) override;
  bool holdBody() override;
  bool mayResume() override;

 private:
  // The kept start of the error page as the failure shows it.
  std::string errorBodyStart() const;

  std::string key_;
  AppState& appState_;
  StreamEmitter emitter_;
  long status_ = 0;
  bool streaming_ = false;  // a 2xx head arrived: pieces are relayed
  bool finished_ = false;   // the end or error chunk has been posted
  std::string errorBody_;   // the start of the body of a non-2xx answer
  std::size_t errorBodySize_ = 0;
  Utf8StreamDecoder decoder_;
};

}  // namespace kivotra::host
