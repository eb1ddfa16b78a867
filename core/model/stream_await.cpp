/*
 * Adapts a callback-driven stream session to an awaitable: one lambda opens the session and waits
 * for its end, the other ends it on cancellation, and both reach the handle through a shared
 * pointer.
 */
#include "core/model/stream_await.h"

#include <memory>
#include <utility>

namespace kivotra::model {

base::CallbackAwaiter<StreamEnd> awaitStream(HostBridge& host, StreamRequest request,
                                             StreamDataHandler onData,
                                             std::optional<StreamHandle>* opened) {
  // Stays empty until the first lambda has opened the session, which is why the cancelling one
  // tests it.
  auto session = std::make_shared<std::optional<StreamHandle>>();
  return base::awaitCallback<StreamEnd>(
      [&host, request = std::move(request), onData = std::move(onData), session,
       opened](base::Resume<StreamEnd> resume) mutable {
        *session = host.openStream(std::move(request), std::move(onData));
        if (opened) *opened = *session;
        (*session)->wait([resume](const StreamEnd& end) { resume(end); });
      },
      [session](base::Resume<StreamEnd> resume) {
        // Ending the session answers the wait with "cancelled" (and nothing when the task is
        // gone).
        if (*session) (*session)->cancel(true);
        resume(StreamEnd{StreamEnd::Kind::Cancelled, {}});
      });
}

}  // namespace kivotra::model
