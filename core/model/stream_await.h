#pragma once
// A stream session as a step of a Task: `co_await awaitStream(host, request, onData)` opens it,
// hands each data piece to `onData` as it comes, and goes on with how it ended.
#include <optional>

#include "core/base/task.h"
#include "core/model/host_bridge.h"

namespace kivotra::model {

// Awaits one stream session (HostBridge::openStream) to its end. `opened`, when given, receives
// the session's handle, through which the caller may end it early (a broken event in the
// stream). The task's cancellation ends the session at once and asks the host to stop sending
// (`cancel_stream`); it then ends as cancelled. Main thread.
base::CallbackAwaiter<StreamEnd> awaitStream(HostBridge& host, StreamRequest request,
                                             StreamDataHandler onData,
                                             std::optional<StreamHandle>* opened = nullptr);

}  // namespace kivotra::model
