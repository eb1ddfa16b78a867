// What the transport holds of a body it cannot hand on: a stream whose main loop does not keep
// up is held at the socket instead of in memory (and stays cancellable), and bodies read whole
// stop at the body limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/transport/http_request.h"
#include "host/transport/http_request_job.h"
#include "host/transport/stream_job.h"
#include "tests/support/http_test_server.h"
#include "tests/support/transport_harness.h"

namespace kivotra::testsupport {
namespace {

// Answers one request with an event stream that never ends, written as fast as the socket takes
// it, and counts the bytes the client has let it write. HttpTestServer's bodies are finite
// lists, which is why this one is separate.
class EndlessStreamServer {
 public:
  EndlessStreamServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessStreamServer() {
    // Unblocks accept and a send that waits for the client.
    ::shutdown(listenFd_, SHUT_RDWR);
    if (int fd = connectionFd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::size_t sent() const { return sent_.load(); }
  bool clientGone() const { return clientGone_.load(); }

 private:
  void serve() {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    connectionFd_ = fd;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, std::size_t(n));
    }
    std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
    std::string events;
    while (events.size() < 60000)
      events += event;
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", events.size());
    std::string chunk = size + events + "\r\n";
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (writeAll(fd, head))
      while (writeAll(fd, chunk)) {
      }
    clientGone_ = true;
    ::close(fd);
  }

  bool writeAll(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += std::size_t(n);
      sent_ += std::size_t(n);
    }
    return true;
  }

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connectionFd_{-1};
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> clientGone_{false};
  std::thread thread_;
};

// Waits until the server has written something and then nothing more for a while: the client
// has stopped reading. Gives up after a generous bound, for a client that never stops.
std::size_t sentOnceSettled(const EndlessStreamServer& server) {
  using namespace std::chrono_literals;
  std::size_t last = 0;
  int unchanged = 0;
  for (int i = 0; i < 300 && unchanged < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    std::size_t now = server.sent();
    unchanged = now > 0 && now == last ? unchanged + 1 : 0;
    last = now;
  }
  return last;
}

TEST(StreamBacklog, AMainLoopThatDoesNotKeepUpHoldsTheServerAtTheSocket) {
  EndlessStreamServer server;
  TransportHarness host;
  CommandCall call = host.invoke("stream_llm", streamArgs(server.url()));
  // The main loop does not run: nothing is delivered, so the backlog fills and the transfer is
  // held. What the server got out is that backlog plus what the socket buffers hold.
  std::size_t sent = sentOnceSettled(server);
  EXPECT_GT(sent, host::kStreamBacklogLimit);
  EXPECT_LT(sent, 4 * host::kStreamBacklogLimit + (16u << 20))
      << "the transport read on while nothing was delivered";

  // Held, it still ends at a cancellation: the backlog drains, the transfer goes on and its next
  // piece meets the mark.
  ASSERT_TRUE(host.invoke("cancel_stream", Json{{"key", "round-1-model-a"}}).wait());
  ASSERT_TRUE(call.wait());
  EXPECT_TRUE(call.outcome().ok);
  std::vector<Json> chunks = host.chunks.of("round-1", "model-a");
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back(), endChunk("round-1", "model-a"));
  EXPECT_TRUE(runMainLoopUntil([&] { return server.clientGone(); }));
}

TEST(StreamBacklog, AHeldStreamGoesOnOnceTheMainLoopTakesItsText) {
  // A finite stream several times the backlog: every byte arrives, in order, though the
  // transfer is held and resumed many times on the way.
  HttpTestServer server;
  std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
  std::string piece;
  while (piece.size() < (1u << 20))
    piece += event;
  ScriptedResponse stream = ScriptedResponse::stream();
  const int pieces = 3 * int(host::kStreamBacklogLimit >> 20);
  for (int i = 0; i < pieces; ++i)
    stream.piece(piece);
  server.respond("/v1", stream);
  TransportHarness host;
  CommandCall call = host.invoke("stream_llm", streamArgs(server.url("/v1")));
  ASSERT_TRUE(call.wait());
  ASSERT_TRUE(call.outcome().ok) << call.outcome().error;
  EXPECT_EQ(host.chunks.textOf("round-1", "model-a").size(), piece.size() * pieces);
}

TEST(ResponseBodyLimit, AWorkflowBodyPastTheLimitFailsAndIsNotKept) {
  HttpTestServer server;
  std::string mebibyte(1u << 20, 'z');
  ScriptedResponse big = ScriptedResponse::text(200, "OK", "");
  for (std::size_t i = 0; i <= (host::kResponseBodyLimit >> 20); ++i)
    big.piece(mebibyte);
  server.respond("/big", big);
  server.respond("/small", ScriptedResponse::text(200, "OK", mebibyte));
  TransportHarness host;

  CommandCall tooBig = host.invoke("workflow_http_request", httpArgs(server.url("/big"), "GET"));
  ASSERT_TRUE(tooBig.wait());
  EXPECT_FALSE(tooBig.outcome().ok);
  EXPECT_EQ(tooBig.outcome().error, "the response body is larger than 64 MiB");

  CommandCall small = host.invoke("workflow_http_request", httpArgs(server.url("/small"), "GET"));
  ASSERT_TRUE(small.wait());
  ASSERT_TRUE(small.outcome().ok) << small.outcome().error;
  EXPECT_EQ(small.outcome().value["body"].get_ref<const std::string&>().size(), mebibyte.size());
}

TEST(ResponseBodyLimit, AStreamsErrorPagePastTheLimitFailsWithItsStart) {
  HttpTestServer server;
  std::string mebibyte(1u << 20, 'e');
  ScriptedResponse page = ScriptedResponse::text(503, "Service Unavailable", "overloaded: ");
  for (std::size_t i = 0; i <= (host::kResponseBodyLimit >> 20); ++i)
    page.piece(mebibyte);
  server.respond("/v1", page);
  TransportHarness host;
  CommandCall call = host.invoke("stream_llm", streamArgs(server.url("/v1")));
  ASSERT_TRUE(call.wait());
  std::string expected = "HTTP 503: overloaded: " + std::string(300 - 12, 'e');
  EXPECT_EQ(call.outcome().error, expected);
  EXPECT_EQ(host.chunks.of("round-1", "model-a"),
            std::vector<Json>{errorChunk("round-1", "model-a", expected)});
}

}  // namespace
}  // namespace kivotra::testsupport
