#pragma once
// The interface's side of the host boundary: host commands, host events, and stream sessions
// over `stream_llm` whose body arrives as "stream-chunk" events. Everything here runs on the
// main thread; callbacks are called there too, in the order the host delivered the events.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/cancel_signal.h"
#include "core/base/json.h"
#include "core/model/host_port.h"

namespace kivotra::model {

// Model calls take the interface thread's cancellation.
using base::CancelListenerId;
using base::CancelSignal;
using base::CancelSource;

// Header fields in the order they were written; the host sends them in no particular order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The JSON object of `headers` as host commands take it (text to text, in list order).
Json headersJson(const HeaderList& headers);

// What one stream session sends with `stream_llm`.
struct StreamRequest {
  std::string url;
  HeaderList headers;
  std::string body;  // the request body's JSON text, sent as it is
  std::string roundId;
  std::string llmId;
};

// How a stream session ended.
struct StreamEnd {
  enum class Kind { Completed, Failed, Cancelled };
  Kind kind = Kind::Completed;
  std::string error;  // the failure text, when Failed

  bool completed() const { return kind == Kind::Completed; }
  bool failed() const { return kind == Kind::Failed; }
  bool cancelled() const { return kind == Kind::Cancelled; }
};

// Receives each non-empty data piece of the session's stream, in body order.
using StreamDataHandler = std::function<void(const std::string& data)>;
using StreamEndHandler = std::function<void(const StreamEnd& end)>;

namespace detail {
class StreamSession;
}

// The caller's handle on one stream session. Copies refer to the same session. Main thread.
class StreamHandle {
 public:
  // Calls `onEnd` once when the session is over; at once when it already is. A later call
  // replaces a handler that has not run yet.
  void wait(StreamEndHandler onEnd) const;
  // Stops listening and ends the session as cancelled (when it has not ended yet). With
  // `sendCancel`, also asks the host to stop the stream (`cancel_stream`), not waiting for it.
  void cancel(bool sendCancel) const;
  // True once the session has ended (completed, failed or cancelled).
  bool ended() const;

 private:
  friend class HostBridge;
  explicit StreamHandle(std::shared_ptr<detail::StreamSession> session)
      : session_(std::move(session)) {}
  std::shared_ptr<detail::StreamSession> session_;
};

// Removes one event subscription; calling it again does nothing.
using Unlisten = std::function<void()>;

class HostBridge {
 public:
  // `port` must outlive the bridge and every session it opened.
  explicit HostBridge(HostPort& port) : port_(port) {}

  // True when the interface runs inside the host; an in-process bridge always does.
  bool isHostPresent() const { return true; }

  // Calls a host command; `reply` gets its JSON result or its failure text. Main thread.
  void invoke(std::string_view command, const Json& args, HostReply reply);

  // Subscribes to a host event; the subscription is in place when this returns. Main thread.
  Unlisten listen(std::string event, HostEventHandler handler);

  // Runs one stream session: subscribes to "stream-chunk" first, then calls `stream_llm`.
  // Chunks of other streams are ignored; an error chunk or a failed call ends it as failed, and
  // it completes once both the end chunk has arrived and the call has answered. When `signal`
  // has already fired, nothing is sent and the session is over at once, cancelled. Main thread.
  StreamHandle openStream(StreamRequest request, StreamDataHandler onData,
                          const CancelSignal& signal = CancelSignal());

 private:
  HostPort& port_;
};

// The stream key "{roundId}-{llmId}" that `cancel_stream` takes.
std::string streamKey(const std::string& roundId, const std::string& llmId);

}  // namespace kivotra::model
