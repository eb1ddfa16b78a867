#include "host/transport/transport.h"

#include <pthread.h>

#include <mutex>
#include <unordered_map>

#include "host/transport/proxy_env.h"
#include "host/transport/request_check.h"

namespace kivotra::host {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// No deadline of our own: curl_multi_poll wakes earlier for curl's timers and for new work.
constexpr int kPollMs = 1000;

// The thread's name in /proc, top and debuggers (at most 15 bytes), so the transport's share of
// the process can be told apart from the main loop's and the storage writer's.
constexpr const char* kThreadName = "kivotra-net";

}  // namespace

Transport::Transport(AppState& appState) : appState_(appState) {
  initCurlOnce();
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { run(); });
  // Named from here rather than from run(): once the constructor returns the name is in place.
  pthread_setname_np(thread_.native_handle(), kThreadName);
}

Transport::~Transport() {
  delivery_.close();
  {
    std::lock_guard guard(queueLock_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
}

void Transport::streamLlm(StreamLlmRequest request, StreamCallbacks callbacks) {
  std::string key = streamKey(request.roundId, request.llmId);
  // A mark left by an earlier stream with this key must not stop this one.
  appState_.takeMark(key);
  // The wake only ever runs from work behind the delivery gate, so the multi handle is there.
  StreamEmitter emitter(request.roundId, request.llmId, delivery_, std::move(callbacks),
                        [multi = multi_] { curl_multi_wakeup(multi); });
  if (auto problem = findUnsendableHeader(request.headers))
    return emitter.fail(sendFailureText(*problem));
  HttpRequest http;
  http.method = "POST";
  http.proxy = proxySettingsFor(request.url, ProxyEnvironment::fromProcess());
  http.url = std::move(request.url);
  http.headers = std::move(request.headers);
  http.body = std::move(request.body);
  start(std::move(http),
        std::make_unique<StreamJob>(std::move(key), appState_, std::move(emitter)));
}

void Transport::httpRequest(HttpCallRequest request, HttpCallback onDone) {
  auto failNow = [this, &onDone](std::string text) {
    delivery_.post([onDone = std::move(onDone), text = std::move(text)] {
      onDone(HttpOutcome{std::nullopt, text});
    });
  };
  if (!isHttpToken(request.method))
    return failNow(std::string("Invalid HTTP method: ") + kInvalidMethodReason);
  if (auto problem = findUnsendableHeader(request.headers)) return failNow(*problem);
  HttpRequest http;
  http.proxy = proxySettingsFor(request.url, ProxyEnvironment::fromProcess());
  http.method = std::move(request.method);
  http.url = std::move(request.url);
  http.headers = std::move(request.headers);
  http.body = std::move(request.body);
  start(std::move(http), std::make_unique<HttpRequestJob>(delivery_, std::move(onDone)));
}

void Transport::start(HttpRequest request, std::unique_ptr<TransferHandler> handler) {
  {
    std::lock_guard guard(queueLock_);
    if (stopping_) return;
    pending_.push_back(Pending{std::move(request), std::move(handler)});
  }
  curl_multi_wakeup(multi_);
}

void Transport::run() {
  std::unordered_map<CURL*, std::unique_ptr<CurlTransfer>> running;
  for (;;) {
    std::vector<Pending> batch;
    {
      std::lock_guard guard(queueLock_);
      if (stopping_) break;
      batch.swap(pending_);
    }
    for (Pending& item : batch) {
      auto transfer =
          std::make_unique<CurlTransfer>(std::move(item.request), std::move(item.handler));
      CURL* easy = transfer->easy();
      if (!easy || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        transfer->complete(CURLE_FAILED_INIT);
        continue;
      }
      running.emplace(easy, std::move(transfer));
    }

    // A stream whose main-loop backlog has drained wakes this thread; any held transfer that may
    // go on does so here, the only thread that may touch its easy handle.
    for (auto& [easy, transfer] : running)
      transfer->resumeIfDue();
    int active = 0;
    curl_multi_perform(multi_, &active);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message does not outlive remove_handle: copy what is needed first.
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto found = running.find(easy);
      if (found == running.end()) continue;
      std::unique_ptr<CurlTransfer> transfer = std::move(found->second);
      running.erase(found);
      transfer->complete(code);
    }
    curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
  }
  // Abandoned: the handlers go without a word, and the gate is already closed.
  for (auto& [easy, transfer] : running)
    curl_multi_remove_handle(multi_, easy);
}

}  // namespace kivotra::host
