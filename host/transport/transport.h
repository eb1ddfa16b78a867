#pragma once
// Every HTTP exchange of the host runs here: one thread drives one curl multi handle, and every
// call still has its own easy handle and its own connection, so streams never wait for each
// other and never share a socket. Results reach the main loop only through postToMain, in order
// per call. Usable without a window: a registry, this and a GLib main loop are enough.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/app_state.h"
#include "host/transport/curl_transfer.h"
#include "host/transport/http_request_job.h"
#include "host/transport/main_delivery.h"
#include "host/transport/stream_job.h"

namespace kivotra::host {

class Transport {
 public:
  // Starts the transport thread. Main thread.
  explicit Transport(AppState& appState);
  // Stops the thread: running transfers are abandoned, and neither their chunks nor their
  // answers are delivered afterwards, even those already queued on the main loop. Main thread.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // `stream_llm`. Main thread. The stream key's mark is cleared before this returns, so a
  // cancellation sent right after it is never lost. Callbacks run on the main thread, never
  // before this returns.
  void streamLlm(StreamLlmRequest request, StreamCallbacks callbacks);

  // `workflow_http_request`. Main thread. `onDone` runs on the main thread, never before this
  // returns.
  void httpRequest(HttpCallRequest request, HttpCallback onDone);

  // Sends `request` and reports to `handler` on the transport thread. Free-threaded. The request
  // must already be checked (see request_check.h).
  void start(HttpRequest request, std::unique_ptr<TransferHandler> handler);

  // Posts to the main loop behind this transport's gate. Free-threaded.
  const MainDelivery& delivery() const { return delivery_; }

 private:
  struct Pending {
    HttpRequest request;
    std::unique_ptr<TransferHandler> handler;
  };
  void run();

  AppState& appState_;
  MainDelivery delivery_;
  CURLM* multi_ = nullptr;
  std::mutex queueLock_;
  std::vector<Pending> pending_;  // guarded by queueLock_
  bool stopping_ = false;         // guarded by queueLock_
  std::thread thread_;
};

}  // namespace kivotra::host
