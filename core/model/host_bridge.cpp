#include "core/model/host_bridge.h"

#include <optional>

namespace kivotra::model {

Json headersJson(const HeaderList& headers) {
  Json object = Json::object();
  for (const auto& [name, value] : headers)
    object[name] = value;
  return object;
}

std::string streamKey(const std::string& roundId, const std::string& llmId) {
  return roundId + "-" + llmId;
}

namespace detail {

// One session's state. While it runs, the "stream-chunk" subscription and the pending answer
// of `stream_llm` keep it alive, so a caller may drop its handle; ending it releases both.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(HostPort& port, StreamRequest request, StreamDataHandler onData)
      : port_(port), request_(std::move(request)), onData_(std::move(onData)) {}

  void start() {
    // Subscribed before the call is sent, so not even the first chunk can be missed.
    auto self = shared_from_this();
    listener_ =
        port_.listen("stream-chunk", [self](const Json& payload) { self->onChunk(payload); });
    Json args = Json::object();
    args["url"] = request_.url;
    args["headers"] = headersJson(request_.headers);
    args["body"] = request_.body;
    args["roundId"] = request_.roundId;
    args["llmId"] = request_.llmId;
    port_.invoke("stream_llm", args, [self](HostOutcome outcome) { self->onAnswer(outcome); });
  }

  void endWithoutStarting() { end_ = StreamEnd{StreamEnd::Kind::Cancelled, {}}; }

  void wait(StreamEndHandler onEnd) {
    if (end_) {
      onEnd(*end_);
      return;
    }
    onEnd_ = std::move(onEnd);
  }

  void cancel(bool sendCancel) {
    if (end_) return;
    unsubscribe();
    if (sendCancel) {
      Json args = Json::object();
      args["key"] = streamKey(request_.roundId, request_.llmId);
      port_.invoke("cancel_stream", args, [](HostOutcome) {});
    }
    finish(StreamEnd{StreamEnd::Kind::Cancelled, {}});
  }

  bool ended() const { return end_.has_value(); }

 private:
  static bool isText(const Json& payload, const char* member, const std::string& expected) {
    auto found = payload.find(member);
    return found != payload.end() && found->is_string() &&
           found->get_ref<const std::string&>() == expected;
  }

  void onChunk(const Json& payload) {
    if (end_ || !listener_ || !payload.is_object()) return;
    if (!isText(payload, "roundId", request_.roundId) || !isText(payload, "llmId", request_.llmId))
      return;
    // Error before done before data: a chunk is only ever one of them, but a malformed one
    // must not be read as two.
    if (auto error = payload.find("error"); error != payload.end() && error->is_string() &&
                                            !error->get_ref<const std::string&>().empty()) {
      finish(StreamEnd{StreamEnd::Kind::Failed, error->get<std::string>()});
      return;
    }
    if (auto done = payload.find("done"); done != payload.end() && done->is_boolean() && *done) {
      unsubscribe();
      endSeen_ = true;
      if (answered_) finish(StreamEnd{StreamEnd::Kind::Completed, {}});
      return;
    }
    if (auto data = payload.find("data"); data != payload.end() && data->is_string() &&
                                          !data->get_ref<const std::string&>().empty()) {
      // A copy: the handler may end the session, which lets go of the original.
      StreamDataHandler handler = onData_;
      handler(data->get_ref<const std::string&>());
    }
  }

  void onAnswer(const HostOutcome& outcome) {
    if (end_) return;  // a late answer after an error chunk or a cancellation
    answered_ = true;
    if (!outcome.ok)
      finish(StreamEnd{StreamEnd::Kind::Failed, outcome.error});
    else if (endSeen_)
      finish(StreamEnd{StreamEnd::Kind::Completed, {}});
  }

  void unsubscribe() {
    if (!listener_) return;
    port_.unlisten(*listener_);
    listener_.reset();
  }

  void finish(StreamEnd end) {
    if (end_) return;
    end_ = std::move(end);
    unsubscribe();
    // The caller's handlers often hold the caller, which holds this session: let go of them.
    onData_ = nullptr;
    // The handler may drop the last handle: keep this alive until it returns.
    auto keep = shared_from_this();
    if (auto handler = std::move(onEnd_)) {
      onEnd_ = nullptr;
      handler(*end_);
    }
  }

  HostPort& port_;
  StreamRequest request_;
  StreamDataHandler onData_;
  StreamEndHandler onEnd_;
  std::optional<StreamEnd> end_;
  std::optional<HostListenerId> listener_;
  bool endSeen_ = false;
  bool answered_ = false;
};

}  // namespace detail

void StreamHandle::wait(StreamEndHandler onEnd) const {
  session_->wait(std::move(onEnd));
}

void StreamHandle::cancel(bool sendCancel) const {
  session_->cancel(sendCancel);
}

bool StreamHandle::ended() const {
  return session_->ended();
}

void HostBridge::invoke(std::string_view command, const Json& args, HostReply reply) {
  port_.invoke(command, args, std::move(reply));
}

Unlisten HostBridge::listen(std::string event, HostEventHandler handler) {
  HostListenerId id = port_.listen(std::move(event), std::move(handler));
  auto active = std::make_shared<bool>(true);
  return [&port = port_, id, active] {
    if (!*active) return;
    *active = false;
    port.unlisten(id);
  };
}

StreamHandle HostBridge::openStream(StreamRequest request, StreamDataHandler onData,
                                    const CancelSignal& signal) {
  auto session =
      std::make_shared<detail::StreamSession>(port_, std::move(request), std::move(onData));
  if (signal.cancelled())
    session->endWithoutStarting();
  else
    session->start();
  return StreamHandle(session);
}

}  // namespace kivotra::model
