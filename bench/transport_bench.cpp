// Transport benchmark: many long streams relayed at once, against the curl command-line tool.
//
// A forked server process sends every stream as a chunked HTTP body made of pieces of 50 to 500
// bytes. Two phases, each run once through `stream_llm` (transport thread -> main loop ->
// "stream-chunk" listeners) and once through concurrent `curl -N` processes:
//   burst  - the pieces as fast as the server can write them: CPU seconds per MB relayed;
//   paced  - one piece every 2 ms per stream, each stamped with the server's monotonic clock:
//            delay from the piece leaving the server to its arrival (main-loop event for us,
//            the read of curl's stdout for curl), median and p99.
//
// Usage: transport_bench [--streams N] [--mb M] [--paced-seconds S]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/host_context.h"

namespace {

using kivotra::Json;

// CLOCK_MONOTONIC is one clock for the whole machine, so a stamp taken in the forked server can be
// subtracted from a time read in the parent.
int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double cpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// ---- the server (a child process) ----

struct StreamPlan {
  bool paced = false;
  size_t bytes = 0;  // burst: total body size
  int pieces = 0;    // paced: number of pieces
  unsigned seed = 1;
};

StreamPlan parsePlan(const std::string& target) {
  // /burst/<bytes>/<seed> or /paced/<pieces>/<seed>
  StreamPlan plan;
  char kind[16] = {};
  unsigned long long amount = 0;
  unsigned seed = 1;
  // The width 15 leaves room for the terminator in `kind`. A target that doesn't match keeps the
  // defaults, a burst of 0 bytes, which is answered with an empty body.
  if (std::sscanf(target.c_str(), "/%15[a-z]/%llu/%u", kind, &amount, &seed) == 3) {
    plan.paced = std::string(kind) == "paced";
    if (plan.paced)
      plan.pieces = int(amount);
    else
      plan.bytes = amount;
    plan.seed = seed;
  }
  return plan;
}

// Loops because a socket may accept only part of the data. Returns false once a write fails for a
// reason other than an interrupting signal, and the senders then stop their stream.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Frames one HTTP chunk: size in hex, CRLF, data, CRLF, so 500 bytes start with "1f4". It goes out
// in a single write, since with TCP_NODELAY separate writes could become separate packets. An
// empty piece must not be passed: a zero size ends the body.
bool sendChunk(int fd, const std::string& piece) {
  char head[32];
  int headLen = std::snprintf(head, sizeof head, "%zx\r\n", piece.size());
  std::string frame;
  frame.reserve(piece.size() + 40);
  frame.append(head, size_t(headLen)).append(piece).append("\r\n");
  return writeAll(fd, frame.data(), frame.size());
}

// A piece: "@" + 16 hex digits of the send time + "|" + filler, 50 to 500 bytes in all.
std::string stampedPiece(size_t size, int64_t now) {
  std::string piece(size, 'x');
  char stamp[20];
  std::snprintf(stamp, sizeof stamp, "@%016" PRIx64 "|", uint64_t(now));
  // Copies the 18 stamp characters without snprintf's terminator. `size` must therefore be at
  // least 18; the caller's minimum of 50 ensures it.
  std::memcpy(piece.data(), stamp, 18);
  return piece;
}

// Runs on its own thread and owns `fd`. It reads the request head, derives the plan from the
// request target alone, and ignores the request's body.
void serveConnection(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return (void)::close(fd);
    request.append(buf, size_t(n));
  }
  auto firstSpace = request.find(' ');
  auto secondSpace = request.find(' ', firstSpace + 1);
  StreamPlan plan = parsePlan(request.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  const char* head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  writeAll(fd, head, std::strlen(head));
  // Without this, Nagle's algorithm could hold a small piece back until earlier data is
  // acknowledged, which would show up as relay delay in the paced phase.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::mt19937 random(plan.seed);
  std::uniform_int_distribution<size_t> pieceSize(50, 500);
  if (plan.paced) {
    int64_t next = monotonicNs();
    for (int i = 0; i < plan.pieces; ++i) {
      // Deadlines are absolute and advance by exactly 2 ms, so a late wake-up doesn't shift the
      // later ones; a thread that has fallen behind sends at once until it catches up.
      next += 2'000'000;
      timespec at{time_t(next / 1000000000), long(next % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      // The stamp is taken after the sleep, just before sending, so the server's own wake-up
      // lateness isn't counted as delay.
      if (!sendChunk(fd, stampedPiece(pieceSize(random), monotonicNs()))) break;
    }
  } else {
    // The filler contains no '@', so burst text yields no delay samples.
    std::string filler(500, 'y');
    for (size_t sent = 0; sent < plan.bytes;) {
      // The last piece is cut to what remains, so the body is exactly `plan.bytes` long: with 30
      // bytes left, a drawn size of 200 becomes 30.
      size_t size = std::min(pieceSize(random), plan.bytes - sent);
      if (!sendChunk(fd, filler.substr(0, size))) break;
      sent += size;
    }
  }
  writeAll(fd, "0\r\n\r\n", 5);
  ::shutdown(fd, SHUT_WR);
  // Reads until the client closes. Closing a socket that still holds unread input, such as the
  // request's body, can reset the connection and lose the end of the response.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

[[noreturn]] void runServer(int listenFd) {
  for (;;) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serveConnection, fd).detach();
  }
}

struct Server {
  pid_t pid = -1;
  int port = 0;
};

// Binds to port 0 so that the kernel picks a free port, which getsockname then reads back. The
// socket is already listening before the fork, so clients may connect at once: their connections
// queue until the child accepts them.
Server startServer() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    std::perror("bench server");
    std::exit(1);
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Server server;
  server.port = ntohs(addr.sin_port);
  server.pid = ::fork();
  if (server.pid == 0) runServer(fd);
  ::close(fd);
  return server;
}

// ---- measuring ----

struct DelayLog {
  std::vector<double> delaysMs;
  // Finds every stamp in a received text and records how long ago it was sent.
  void scan(const char* data, size_t size, int64_t now) {
    const char* end = data + size;
    for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '@', size_t(end - p))));
         ++p) {
      // Skips an '@' that doesn't begin a full stamp, including one cut off by the end of this
      // buffer; such a piece adds no sample, though its bytes are still counted by the caller.
      if (end - p < 18 || p[17] != '|') continue;
      uint64_t sent = std::strtoull(std::string(p + 1, 16).c_str(), nullptr, 16);
      delaysMs.push_back(double(now - int64_t(sent)) / 1e6);
    }
  }
  // Sorts the samples in place, so arrival order is lost. The index is q times the count, rounded
  // down: for 4 samples q = 0.5 gives index 2. The clamp matters for q = 1, which would otherwise
  // point past the end.
  double percentile(double q) {
    if (delaysMs.empty()) return 0;
    std::sort(delaysMs.begin(), delaysMs.end());
    return delaysMs[std::min(delaysMs.size() - 1, size_t(q * double(delaysMs.size())))];
  }
};

struct RunResult {
  double cpuSeconds = 0;
  double wallSeconds = 0;
  size_t bytes = 0;
  DelayLog delays;
};

std::string streamPath(const StreamPlan& plan) {
  return plan.paced ? "/paced/" + std::to_string(plan.pieces) + "/" + std::to_string(plan.seed)
                    : "/burst/" + std::to_string(plan.bytes) + "/" + std::to_string(plan.seed);
}

// Starts every stream, then runs the main loop until each has reported its outcome. The callbacks
// capture locals by reference, so the function must not return earlier. `plans` must not be empty,
// because only an outcome quits the loop.
RunResult runThroughHost(kivotra::host::HostContext& host, int port,
                         const std::vector<StreamPlan>& plans) {
  RunResult result;
  rusage before{}, after{};
  // RUSAGE_SELF covers all threads of this process, so the transport thread's work is included,
  // while the server child's is not.
  getrusage(RUSAGE_SELF, &before);
  int64_t start = monotonicNs();
  size_t open = plans.size();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Registered before the first invoke so that no early chunk is missed.
  auto listener = host.registry.listen("stream-chunk", [&](const Json& chunk) {
    const auto& data = chunk["data"].get_ref<const std::string&>();
    result.bytes += data.size();
    result.delays.scan(data.data(), data.size(), monotonicNs());
  });
  for (size_t i = 0; i < plans.size(); ++i) {
    Json args = {{"url", "http://127.0.0.1:" + std::to_string(port) + streamPath(plans[i])},
                 {"headers", {{"Content-Type", "application/json"}}},
                 {"body", "{}"},
                 {"roundId", "bench"},
                 {"llmId", "s" + std::to_string(i)}};
    host.registry.invoke("stream_llm", args, kivotra::host::windowPermissions(),
                         [&](kivotra::host::CommandOutcome outcome) {
                           if (!outcome.ok)
                             std::fprintf(stderr, "stream: %s\n", outcome.error.c_str());
                           // A failed stream counts down too; otherwise the loop would never quit
                           // after an error.
                           if (--open == 0) g_main_loop_quit(loop);
                         });
  }
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  host.registry.unlisten(listener);
  result.wallSeconds = double(monotonicNs() - start) / 1e9;
  getrusage(RUSAGE_SELF, &after);
  result.cpuSeconds = cpuSeconds(after) - cpuSeconds(before);
  return result;
}

// Starts one curl per plan, reads all their pipes from a single poll loop, then reaps them. CPU
// time is that of the curl processes, start-up included; the reading done here isn't charged to
// them.
RunResult runThroughCurl(int port, const std::vector<StreamPlan>& plans) {
  RunResult result;
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  int64_t start = monotonicNs();
  for (const auto& plan : plans) {
    int pipeFds[2];
    // O_CLOEXEC keeps later curls from inheriting this pipe. The descriptor that dup2 makes in the
    // child doesn't carry the flag, so curl's stdout survives the exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) std::exit(1);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + streamPath(plan);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipeFds[1], 1);
      // -N turns off curl's output buffering, which would otherwise hold pieces back and inflate
      // the measured delay.
      execlp("curl", "curl", "-sN", "--http1.1", "--noproxy", "*", "-H",
             "Content-Type: application/json", "--data-binary", "{}", url.c_str(), nullptr);
      // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers copied
      // from the parent, and status 127 is reported when the child is reaped.
      _exit(127);
    }
    ::close(pipeFds[1]);
    children.push_back({pid, pipeFds[0]});
  }
  std::vector<char> buf(1 << 16);
  // Read every curl's stdout as it comes, stamping arrivals like the main loop does for us.
  std::vector<pollfd> fds;
  for (const auto& c : children)
    fds.push_back({c.out, POLLIN, 0});
  size_t open = fds.size();
  while (open > 0) {
    ::poll(fds.data(), fds.size(), -1);
    for (auto& p : fds) {
      // POLLHUP can arrive while data is still in the pipe, so the descriptor is read until read
      // returns no more data.
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(p.fd, buf.data(), buf.size());
      if (n > 0) {
        result.bytes += size_t(n);
        result.delays.scan(buf.data(), size_t(n), monotonicNs());
      } else {
        ::close(p.fd);
        // poll ignores negative descriptors, so a finished entry can stay in the array.
        p.fd = -1;
        --open;
      }
    }
  }
  // wait4 returns the usage of that one child, which keeps the server and the curls of the other
  // phase out of the sum.
  for (const auto& c : children) {
    int status = 0;
    rusage usage{};
    ::wait4(c.pid, &status, 0, &usage);
    result.cpuSeconds += cpuSeconds(usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::fprintf(stderr, "curl ended with status %d\n", status);
  }
  result.wallSeconds = double(monotonicNs() - start) / 1e9;
  return result;
}

// Takes `r` by non-const reference because computing a percentile sorts its samples. The delay
// columns appear only when stamps were found.
void report(const char* who, const char* phase, RunResult& r) {
  double mb = double(r.bytes) / (1024.0 * 1024.0);
  std::printf("%-8s %-6s %9.1f MB  wall %6.2f s  cpu %6.3f s  cpu/MB %7.3f ms", who, phase, mb,
              r.wallSeconds, r.cpuSeconds, mb > 0 ? r.cpuSeconds * 1000.0 / mb : 0.0);
  if (!r.delays.delaysMs.empty())
    std::printf("  delay median %6.3f ms  p99 %6.3f ms  (%zu pieces)", r.delays.percentile(0.5),
                r.delays.percentile(0.99), r.delays.delaysMs.size());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 16;
  size_t megabytes = 10;
  int pacedSeconds = 3;
  // Arguments are read in flag and value pairs; a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--streams") streams = std::atoi(argv[i + 1]);
    if (name == "--mb") megabytes = size_t(std::atoi(argv[i + 1]));
    if (name == "--paced-seconds") pacedSeconds = std::atoi(argv[i + 1]);
  }
  // Proxy settings in the environment could send the loopback requests through a proxy and distort
  // the comparison.
  for (const char* var :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(var);

  Server server = startServer();  // forked before any thread exists
  std::vector<StreamPlan> burst, paced;
  for (int i = 0; i < streams; ++i) {
    burst.push_back({false, megabytes * 1024 * 1024, 0, unsigned(i + 1)});
    // One piece every 2 ms is 500 a second, so the default 3 seconds make 1500 pieces per stream.
    paced.push_back({true, 0, pacedSeconds * 500, unsigned(i + 1)});
  }

  std::printf(
      "%d streams; burst: %zu MB each in pieces of 50-500 bytes; paced: a piece every "
      "2 ms for %d s\n",
      streams, megabytes, pacedSeconds);
  {
    // The inner block destroys the host before the server is killed. The four runs follow one
    // another, so the two clients never compete for the processor.
    kivotra::host::HostContext host;
    RunResult hostBurst = runThroughHost(host, server.port, burst);
    RunResult curlBurst = runThroughCurl(server.port, burst);
    RunResult hostPaced = runThroughHost(host, server.port, paced);
    RunResult curlPaced = runThroughCurl(server.port, paced);
    report("kivotra", "burst", hostBurst);
    report("curl", "burst", curlBurst);
    report("kivotra", "paced", hostPaced);
    report("curl", "paced", curlPaced);
    // Dividing each side by its own byte count keeps the ratio comparable even if the two totals
    // differ.
    if (curlBurst.cpuSeconds > 0)
      std::printf("cpu/MB ratio kivotra:curl = %.2f\n",
                  (hostBurst.cpuSeconds / double(hostBurst.bytes)) /
                      (curlBurst.cpuSeconds / double(curlBurst.bytes)));
  }
  ::kill(server.pid, SIGKILL);
  ::waitpid(server.pid, nullptr, 0);
  return 0;
}
