/*
 * Runs one text model call from request to last callback. streamModel obtains the key if it has to
 * be read, builds the request, opens the stream and ties it to a TextCall, which the lambdas given
 * to the host and the signal keep alive. Data passes through the decoder to onChunk. A completed
 * or failed stream, a decoding error and a cancelled signal each go through finish(), whose
 * `finished` flag turns later events into no-ops; onComplete follows onDone or onError.
 */
#include "core/model/stream_model.h"

#include <chrono>
#include <memory>

#include "core/base/iso_time.h"
#include "core/base/json_util.h"
#include "core/model/api_key_read.h"
#include "core/model/model_request.h"
#include "core/model/request_log.h"
#include "core/model/stream_decoder.h"

namespace kivotra::model {

namespace {

constexpr const char* kDefaultLabel = "Coach-Student";
constexpr const char* kUserAborted = "User Aborted";

// One running call; the stream session's callbacks and the signal's listener share it.
struct TextCall : std::enable_shared_from_this<TextCall> {
  // The format is read from `this->config` because the parameter of the same name has been moved
  // from by then. Members initialise in declaration order, so `config` must stay declared before
  // `decoder`.
  TextCall(HostBridge& host, ModelConfig config, ModelRequest request, std::string label,
           TextStreamCallbacks callbacks, CancelSignal signal)
      : host(host),
        config(std::move(config)),
        request(std::move(request)),
        label(std::move(label)),
        callbacks(std::move(callbacks)),
        signal(std::move(signal)),
        decoder(requestFormatOf(this->config)) {}

  void onData(const std::string& data) {
    if (finished) return;
    for (std::string& piece : decoder.feed(data)) {
      // Appended before onChunk runs, so a cancellation from inside the callback still logs this
      // piece.
      text += piece;
      if (callbacks.onChunk) callbacks.onChunk(piece);
      // The caller may have cancelled from inside onChunk.
      if (finished) return;
    }
    // Text decoded ahead of the error in the same data has already reached onChunk.
    if (decoder.error()) fail(*decoder.error());
  }

  void onEnd(const StreamEnd& end) {
    if (finished) return;  // ended by this call itself (error event or cancellation)
    if (end.completed()) {
      // The decoder may still hold text here: a last line without its line feed, or a whole
      // completion from a server that did not stream.
      StreamDecoder::BodyEnd tail = decoder.finish();
      if (tail.error) {
        finish(CallEnd::Failed, tail.error);
        if (callbacks.onError) callbacks.onError(*tail.error);
        return complete();
      }
      for (std::string& piece : tail.texts) {
        text += piece;
        if (callbacks.onChunk) callbacks.onChunk(piece);
        if (finished) return;  // cancelled from inside onChunk
      }
      finish(CallEnd::Done, std::nullopt);
      if (callbacks.onDone) callbacks.onDone(text);
    } else if (end.failed()) {
      finish(CallEnd::Failed, end.error);
      if (callbacks.onError) callbacks.onError(end.error);
    }
    complete();
  }

  // An error event: the stream is over for us even though the host may still be sending. A line
  // past the limit is still being sent, possibly without end: the host is asked to stop it.
  void fail(const std::string& error) {
    // finish() must come before the handle is cancelled: ending the session can answer the wait,
    // and onEnd() must then find `finished` set, or onComplete would run twice.
    finish(CallEnd::Failed, error);
    handle->cancel(decoder.lineTooLong());
    if (callbacks.onError) callbacks.onError(error);
    complete();
  }

  void cancel() {
    if (finished) return;
    // The non-empty error text makes the log show the call as failed, while the caller gets only
    // onComplete with Cancelled, without onError.
    finish(CallEnd::Cancelled, std::string(kUserAborted));
    handle->cancel(false);
    complete();
  }

  // Marks the end, stops listening to the signal and writes the one log entry.
  void finish(CallEnd how, std::optional<std::string> error) {
    finished = true;
    end = how;
    signal.removeListener(cancelListener);
    ModelCallRecord record;
    record.label = label;
    record.url = request.url;
    record.headers = request.headers;
    record.body = request.body;
    record.response = text;
    record.error = std::move(error);
    record.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    logModelCall(host, config, record);
  }

  void complete() {
    if (callbacks.onComplete) callbacks.onComplete(end);
  }

  HostBridge& host;
  ModelConfig config;
  ModelRequest request;
  std::string label;
  TextStreamCallbacks callbacks;
  CancelSignal signal;
  StreamDecoder decoder;
  // Taken when the call object is built, so the logged duration leaves out the wait for the key.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Set once openStream returns. fail() and cancel() dereference it unchecked, so neither may run
  // earlier.
  std::optional<StreamHandle> handle;
  CancelListenerId cancelListener = 0;
  std::string text;
  bool finished = false;
  CallEnd end = CallEnd::Done;
};

}  // namespace

// Gives, for example, "coach-raw-1700000000000-k3x9"; the four random digits tell apart rounds
// started in the same millisecond. The generator is shared between calls without a lock, so calls
// must not overlap on different threads.
std::string textClientRoundId(std::int64_t epochMs) {
  static std::mt19937 random{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<int> pick(0, 35);
  std::string suffix;
  for (int i = 0; i < 4; ++i)
    suffix.push_back(kDigits[pick(random)]);
  return "coach-raw-" + std::to_string(epochMs) + "-" + suffix;
}

void streamModel(HostBridge& host, const ModelConfig& config,
                 const std::vector<ChatMessage>& messages, TextStreamCallbacks callbacks,
                 const CancelSignal& signal, StreamModelOptions options) {
  // The key may arrive after this function has returned, so the lambda owns copies of the
  // configuration, messages and signal. `host` is held by reference and must outlive the wait.
  if (config.keyRead) {
    // The key is the keyring's: the request waits for it, and is not sent without it.
    withApiKey(config, [&host, config, messages, callbacks = std::move(callbacks), signal,
                        options = std::move(options)](const ApiKeyResult& key) mutable {
      // The signal may have fired during the wait for the key. No TextCall exists yet, so neither
      // this exit nor the key error below writes a log entry.
      if (signal.cancelled()) {
        if (callbacks.onComplete) callbacks.onComplete(CallEnd::Cancelled);
        return;
      }
      if (key.error) {
        if (callbacks.onError) callbacks.onError(*key.error);
        if (callbacks.onComplete) callbacks.onComplete(CallEnd::Failed);
        return;
      }
      ModelConfig keyed = config;
      keyed.apiKey = key.key;
      // Without this reset the nested call would take the key-reading branch again instead of
      // sending the request.
      keyed.keyRead = nullptr;
      streamModel(host, keyed, messages, std::move(callbacks), signal, std::move(options));
    });
    return;
  }
  RequestOptions requestOptions;
  requestOptions.mergeExtraBody = true;
  requestOptions.overrides = std::move(options.overrides);
  ModelRequest request = buildModelRequest(config, messages, requestOptions);
  if (signal.cancelled()) {
    if (callbacks.onComplete) callbacks.onComplete(CallEnd::Cancelled);
    return;
  }
  auto call = std::make_shared<TextCall>(host, config, std::move(request),
                                         options.label.value_or(kDefaultLabel),
                                         std::move(callbacks), signal);
  StreamRequest stream;
  stream.url = call->request.url;
  stream.headers = call->request.headers;
  stream.body = requestBodyText(call->request.body);
  stream.roundId = textClientRoundId(base::nowEpochMs());
  stream.llmId = config.id;
  call->handle =
      host.openStream(std::move(stream), [call](const std::string& data) { call->onData(data); });
  // Registered after the handle is set, because cancel() uses it.
  call->cancelListener = signal.onCancel([call] { call->cancel(); });
  call->handle->wait([call](const StreamEnd& end) { call->onEnd(end); });
}

}  // namespace kivotra::model
