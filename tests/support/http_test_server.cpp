/*
 * Plays scripted HTTP/1.1 answers to a client under test, over blocking sockets on loopback. One
 * thread accepts connections and gives each a thread of its own, which reads a request, records
 * it, picks the answer for its path and sends it, then reads the next unless the answer ends the
 * connection. Scripts, records, gates and open sockets are shared under lock_, and changed_ wakes
 * waiters when a request arrives, a gate opens or the server stops. A script has to be in place
 * before its request arrives, or the fallback answers.
 */
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace kivotra::testsupport {
namespace {

// Checked before each further read, so the buffer can pass it by up to one read of 16,384 bytes.
constexpr std::size_t kMaxHead = 1 << 20;

// Changes ASCII letters only and ignores the locale, which is all that HTTP names need.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// send may take only part of the bytes, so the rest is offered again until none is left. False
// means that the connection is of no more use.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// Buffered reading of one connection.
class Reader {
 public:
  // The reader only borrows the socket; serveConnection closes it.
  explicit Reader(int fd) : fd_(fd) {}

  // Bytes up to and including `delimiter`; nullopt at end of stream or when too long.
  std::optional<std::string> until(std::string_view delimiter, std::size_t limit) {
    for (;;) {
      // The whole buffer is searched again after each read, so a delimiter split between two reads
      // is still found.
      auto at = buffer_.find(delimiter);
      if (at != std::string::npos) {
        std::string out = buffer_.substr(0, at + delimiter.size());
        // What follows the delimiter stays buffered: it is the start of the body or of the next
        // request on this connection.
        buffer_.erase(0, at + delimiter.size());
        return out;
      }
      if (buffer_.size() > limit || !fill()) return std::nullopt;
    }
  }

  // Gives exactly count bytes, or nullopt when the stream ends first. A count of 0 gives an empty
  // string without reading.
  std::optional<std::string> exactly(std::size_t count) {
    while (buffer_.size() < count)
      if (!fill()) return std::nullopt;
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
  }

 private:
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, std::size_t(n));
      return true;
    }
  }

  int fd_;
  std::string buffer_;
};

// The first line with the name wins, and lines without a colon are passed over.
std::optional<std::string> headerOf(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (equalsIgnoringCase(std::string_view(line).substr(0, colon), name))
      return std::string(trimBlanks(std::string_view(line).substr(colon + 1)));
  }
  return std::nullopt;
}

// Reads one request; nullopt when the client closed or sent something unreadable.
std::optional<RecordedRequest> readRequest(Reader& reader, int fd) {
  auto head = reader.until("\r\n\r\n", kMaxHead);
  if (!head) return std::nullopt;
  RecordedRequest request;
  std::string_view rest(*head);
  rest.remove_suffix(2);  // the blank line's CR LF; every line below ends with its own CR LF
  auto requestLineEnd = rest.find("\r\n");
  std::string_view requestLine = rest.substr(0, requestLineEnd);
  // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3 and
  // 6, which leaves "/a". With a single space both searches find the same one and the request is
  // refused.
  auto space1 = requestLine.find(' ');
  auto space2 = requestLine.rfind(' ');
  if (space1 == std::string_view::npos || space2 == space1) return std::nullopt;
  request.method = std::string(requestLine.substr(0, space1));
  request.target = std::string(requestLine.substr(space1 + 1, space2 - space1 - 1));
  rest.remove_prefix(requestLineEnd + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    request.headerLines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
  }

  // A client that asked for this may hold its body back until it is told to go on, so the interim
  // answer must go out before the body is read.
  if (auto expect = headerOf(request.headerLines, "Expect");
      expect && equalsIgnoringCase(*expect, "100-continue"))
    sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");

  auto encoding = headerOf(request.headerLines, "Transfer-Encoding");
  if (encoding && equalsIgnoringCase(*encoding, "chunked")) {
    for (;;) {
      auto sizeLine = reader.until("\r\n", 1024);
      if (!sizeLine) return std::nullopt;
      // Parsing stops at the first character that is not a hex digit, so "1a\r\n" gives 26 and a
      // chunk extension is ignored. Text without a number throws, which serveConnection catches.
      std::size_t size = std::stoul(*sizeLine, nullptr, 16);
      if (size == 0) {
        // Trailers, if any, end with an empty line.
        while (auto line = reader.until("\r\n", kMaxHead))
          if (*line == "\r\n") break;
        break;
      }
      // The two extra bytes are the CR LF that closes each chunk. They must be consumed, or the
      // next size line would start with them, but they are not added to the body.
      auto data = reader.exactly(size + 2);
      if (!data) return std::nullopt;
      request.body.append(*data, 0, size);
    }
  } else if (auto length = headerOf(request.headerLines, "Content-Length")) {
    auto data = reader.exactly(std::stoul(*length));
    if (!data) return std::nullopt;
    request.body = std::move(*data);
  }
  return request;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return headerOf(headerLines, name);
}

// Keeps the order and the repeats of the names as the client sent them.
std::vector<std::string> RecordedRequest::headerNames() const {
  std::vector<std::string> names;
  for (const std::string& line : headerLines)
    names.push_back(line.substr(0, line.find(':')));
  return names;
}

std::string RecordedRequest::path() const {
  // "/a?b=1" gives "/a"; without a question mark find returns npos and the whole target is kept.
  return target.substr(0, target.find('?'));
}

ScriptedResponse ScriptedResponse::text(int status, std::string reason, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.body.push_back(BodyPiece{std::move(body), {}, {}});
  return response;
}

ScriptedResponse ScriptedResponse::stream() {
  ScriptedResponse response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  response.framing = Framing::Chunked;
  return response;
}

ScriptedResponse ScriptedResponse::hangUp() {
  ScriptedResponse response;
  response.closeWithoutAnswer = true;
  return response;
}

ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

ScriptedResponse& ScriptedResponse::piece(std::string bytes,
                                          std::chrono::milliseconds pauseBefore) {
  body.push_back(BodyPiece{std::move(bytes), pauseBefore, {}});
  return *this;
}

ScriptedResponse& ScriptedResponse::pieceAfterGate(std::string gate, std::string bytes) {
  body.push_back(BodyPiece{std::move(bytes), {}, std::move(gate)});
  return *this;
}

ScriptedResponse& ScriptedResponse::framed(Framing how) {
  framing = how;
  return *this;
}

// The count is compared before each piece, so cutAfter(2) ends the connection only if a third
// piece follows; with just two the answer completes normally. Zero cuts right after the head.
ScriptedResponse& ScriptedResponse::cutAfter(std::size_t pieces) {
  cutAfterPieces = pieces;
  return *this;
}

HttpTestServer::HttpTestServer(std::uint16_t port) {
  fallback_ = [](const RecordedRequest&) {
    return ScriptedResponse::text(404, "Not Found", "no script for this path");
  };
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("test server: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (port != 0) {
    // A fixed port must be usable again right after an earlier run left it in TIME_WAIT.
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  // With port 0 the system chooses the port at bind, and getsockname then reads back the number
  // that url() needs.
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Lets the destructor wake the accept loop, which otherwise sleeps in poll without a time limit.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because the loop uses both descriptors at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  {
    // stopping_ and the shutdowns belong under one lock: a connection accepted meanwhile is either
    // in liveFds_ already or sees stopping_ and is closed by the accept loop.
    std::lock_guard guard(lock_);
    stopping_ = true;
    // Wakes connection threads blocked in recv or send; they close their own sockets.
    for (int fd : liveFds_)
      ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the threads that wait at a gate or in a pause; these are not inside a socket call, so
  // the shutdowns alone would not reach them.
  changed_.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  acceptThread_.join();
  // No thread is added after the accept loop has ended.
  for (std::thread& thread : connectionThreads_)
    thread.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

std::string HttpTestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpTestServer::respond(const std::string& path, ScriptedResponse response) {
  // The stored function keeps the response and returns a copy, so the same script answers any
  // number of requests.
  respond(path, [response = std::move(response)](const RecordedRequest&) { return response; });
}

void HttpTestServer::respond(const std::string& path, Responder responder) {
  std::lock_guard guard(lock_);
  responders_[path] = std::move(responder);
}

void HttpTestServer::respondOnce(const std::string& path, ScriptedResponse response) {
  std::lock_guard guard(lock_);
  // Queued answers go first, in the order added, each for one request. When they run out, the
  // path's lasting responder or the fallback takes over.
  queued_[path].push_back(std::move(response));
}

void HttpTestServer::respondToOthers(Responder responder) {
  std::lock_guard guard(lock_);
  fallback_ = std::move(responder);
}

void HttpTestServer::openGate(const std::string& gate) {
  {
    std::lock_guard guard(lock_);
    // A gate never closes again, so one opened before the answer reaches it lets that answer pass
    // without waiting.
    openGates_.insert(gate);
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::size_t HttpTestServer::connectionCount() const {
  std::lock_guard guard(lock_);
  // Counts the connections accepted so far, including closed ones, so a test can tell whether a
  // client reused one.
  return connections_;
}

bool HttpTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  // Counts from the server's start and not from this call, so it returns at once when enough
  // requests came earlier.
  return changed_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

bool HttpTestServer::waitGate(const std::string& gate) {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return stopping_ || openGates_.count(gate) > 0; });
  // False when the server is stopping, even if the gate is open, so that the connection thread
  // ends and can be joined.
  return !stopping_;
}

bool HttpTestServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock guard(lock_);
  // A wait on changed_ and not a sleep, so that the destructor can cut a long pause short. Other
  // notifications do not end it, as the condition looks at stopping_ alone.
  changed_.wait_for(guard, duration, [&] { return stopping_; });
  return !stopping_;
}

void HttpTestServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Looked at before the listening socket, so a stop wins over a connection that is waiting. The
    // eventfd is never read and therefore stays readable.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held from the check of stopping_ until the thread is stored, so the destructor cannot miss a
    // socket or a thread that is just being added.
    std::lock_guard guard(lock_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    liveFds_.insert(fd);
    connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

void HttpTestServer::serveConnection(int fd) {
  Reader reader(fd);
  for (;;) {
    std::optional<RecordedRequest> request;
    try {
      request = readRequest(reader, fd);
    } catch (const std::exception&) {
      // A malformed length: the test's client is broken; the connection just ends.
    }
    if (!request) break;
    {
      std::lock_guard guard(lock_);
      // Recorded before the answer is chosen, so a test can wait for a request whose answer is
      // still held at a gate.
      requests_.push_back(*request);
    }
    changed_.notify_all();
    ScriptedResponse response = answerFor(*request);
    // False means that the connection must end here; true lets the client send its next request on
    // it.
    if (!sendResponse(fd, *request, response)) break;
  }
  // Removal and close happen under one lock. Otherwise the system could reuse the number while it
  // is still listed, and the destructor would shut down a foreign descriptor.
  std::lock_guard guard(lock_);
  liveFds_.erase(fd);
  ::close(fd);
}

ScriptedResponse HttpTestServer::answerFor(const RecordedRequest& request) {
  Responder responder;
  {
    std::lock_guard guard(lock_);
    std::string path = request.path();
    if (auto queue = queued_.find(path); queue != queued_.end() && !queue->second.empty()) {
      ScriptedResponse next = std::move(queue->second.front());
      queue->second.pop_front();
      return next;
    }
    auto found = responders_.find(path);
    // Copied under the lock but called after it is released, so a responder may itself call the
    // server's methods, and a test may replace it meanwhile.
    responder = found != responders_.end() ? found->second : fallback_;
  }
  return responder(request);
}

bool HttpTestServer::sendResponse(int fd, const RecordedRequest& request,
                                  const ScriptedResponse& response) {
  // Comes before the hang-up check, so a test can also choose the moment at which the connection
  // is dropped.
  if (!response.headGate.empty() && !waitGate(response.headGate)) return false;
  if (response.closeWithoutAnswer) return false;

  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers)
    head += name + ": " + value + "\r\n";
  // Adds up every piece, including those that a cut will leave out, so the client of a cut answer
  // sees fewer bytes than Content-Length promised.
  std::size_t total = 0;
  for (const BodyPiece& piece : response.body)
    total += piece.bytes.size();
  switch (response.framing) {
    case Framing::ContentLength:
      head += "Content-Length: " + std::to_string(total) + "\r\n";
      break;
    case Framing::Chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::CloseDelimited:
      head += "Connection: close\r\n";
      break;
  }
  head += "\r\n";
  if (!sendAll(fd, head)) return false;
  // An answer to HEAD has the same headers but no body; any bytes sent here would be read as the
  // start of the next answer.
  if (request.method == "HEAD") return response.framing != Framing::CloseDelimited;

  std::size_t sent = 0;
  for (const BodyPiece& piece : response.body) {
    // The gate comes first, so a test can choose the moment of a cut too.
    if (!piece.gate.empty() && !waitGate(piece.gate)) return false;
    // Returning here skips the closing chunk too, so a chunked answer is left visibly incomplete.
    if (response.cutAfterPieces && sent == *response.cutAfterPieces) return false;
    if (piece.pauseBefore.count() > 0 && !pause(piece.pauseBefore)) return false;
    bool ok = true;
    if (response.framing == Framing::Chunked) {
      // A chunk of size 0 marks the end of the body, so an empty piece sends nothing. It still
      // counts as sent, and its gate and pause still apply.
      if (!piece.bytes.empty()) {
        char size[24];
        // The size is written in hex: a piece of 26 bytes is announced as "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", piece.bytes.size());
        ok = sendAll(fd, std::string(size) + piece.bytes + "\r\n");
      }
    } else {
      ok = sendAll(fd, piece.bytes);
    }
    if (!ok) return false;
    ++sent;
  }
  if (response.framing == Framing::Chunked && !sendAll(fd, "0\r\n\r\n")) return false;
  // Without a length or chunks only the close tells the client that the body is over, so such a
  // connection cannot be reused.
  return response.framing != Framing::CloseDelimited;
}

}  // namespace kivotra::testsupport
