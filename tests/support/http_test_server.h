#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests and benchmarks. Each response is a script:
// status line, header lines exactly as given (repeated names and raw non-ASCII bytes allowed),
// and a body made of raw byte pieces that are written one by one, with pauses or gates between
// them, framed by Content-Length, chunked coding or the end of the connection, optionally cut
// off mid-body. Every request is recorded for assertions. See tests/support/README.md.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kivotra::testsupport {

// A request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string target;                    // as on the request line ("/v1/x?y", "http://h/p" …)
  std::vector<std::string> headerLines;  // raw lines without CR LF, in arrival order
  std::string body;                      // de-chunked when it came chunked

  // The value of the first header of that name (any letter case), without surrounding blanks.
  std::optional<std::string> header(std::string_view name) const;
  // The names of all header lines, in arrival order.
  std::vector<std::string> headerNames() const;
  // `target` without its query.
  std::string path() const;
};

enum class Framing {
  ContentLength,   // "Content-Length: {sum of all pieces}" (a cut body then falls short)
  Chunked,         // one chunk per non-empty piece, then the last chunk (unless cut)
  CloseDelimited,  // "Connection: close"; the body ends when the server closes
};

// One write of body bytes, after an optional gate and pause.
struct BodyPiece {
  std::string bytes;
  std::chrono::milliseconds pauseBefore{0};
  std::string gate;  // when not empty: written only after openGate(gate)
};

struct ScriptedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::vector<BodyPiece> body;
  Framing framing = Framing::ContentLength;
  // Close the connection after this many pieces (when the next piece has a gate, once it opens).
  std::optional<std::size_t> cutAfterPieces;
  std::string headGate;             // when not empty: the head waits for openGate(headGate)
  bool closeWithoutAnswer = false;  // close the connection instead of answering

  // A complete answer with one body piece, e.g. text(404, "no such model").
  static ScriptedResponse text(int status, std::string reason, std::string body);
  // A chunked 200 answer of "text/event-stream" whose pieces are added with piece().
  static ScriptedResponse stream();
  static ScriptedResponse hangUp();

  ScriptedResponse& header(std::string name, std::string value);
  ScriptedResponse& piece(std::string bytes, std::chrono::milliseconds pauseBefore = {});
  // A piece that is written only once the test opens `gate`.
  ScriptedResponse& pieceAfterGate(std::string gate, std::string bytes);
  ScriptedResponse& framed(Framing framing);
  ScriptedResponse& cutAfter(std::size_t pieces);
};

using Responder = std::function<ScriptedResponse(const RecordedRequest&)>;

class HttpTestServer {
 public:
  // Listens on 127.0.0.1 at a port of its own (or at `port` when not 0: the mock LLM server's
  // command line can be told one) and serves on its own threads.
  explicit HttpTestServer(std::uint16_t port = 0);
  // Stops at once: open gates, closes every connection and joins every thread.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}".
  std::string url(std::string_view path = "/") const;

  // The answer to every request for `path` (the target without its query).
  void respond(const std::string& path, ScriptedResponse response);
  // A computed answer for every request for `path`: the hook for scenario-driven servers.
  void respond(const std::string& path, Responder responder);
  // The answer to the next request for `path` only; queued answers come before respond().
  void respondOnce(const std::string& path, ScriptedResponse response);
  // The answer when nothing else matches (by default 404 "no script for this path").
  void respondToOthers(Responder responder);

  // Lets pieces waiting for `gate` go. Free-threaded; a gate stays open.
  void openGate(const std::string& gate);

  // Free-threaded.
  std::vector<RecordedRequest> requests() const;
  std::size_t connectionCount() const;
  // Waits until `count` requests have arrived, at most `timeout`. Free-threaded.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serveConnection(int fd);
  ScriptedResponse answerFor(const RecordedRequest& request);
  bool sendResponse(int fd, const RecordedRequest& request, const ScriptedResponse& response);
  // Waits for the gate or a stop; false on stop.
  bool waitGate(const std::string& gate);
  bool pause(std::chrono::milliseconds duration);

  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::set<std::string> openGates_;
  std::map<std::string, Responder> responders_;
  std::map<std::string, std::deque<ScriptedResponse>> queued_;
  Responder fallback_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::set<int> liveFds_;
  std::vector<std::thread> connectionThreads_;
  std::thread acceptThread_;
};

}  // namespace kivotra::testsupport
