// What the transport promises about time and order beyond single commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "host/main_dispatch.h"
#include "tests/support/http_test_server.h"
#include "tests/support/transport_harness.h"

namespace kivotra::testsupport {
namespace {

TEST(TransportLifecycle, TheAnswerComesAfterTheLastChunk) {
  HttpTestServer server;
  TransportHarness host;
  server.respond("/ok", ScriptedResponse::stream().piece("x"));
  server.respond("/fail", ScriptedResponse::text(500, "Internal Server Error", "boom"));
  for (const char* path : {"/ok", "/fail"}) {
    // The listener needs the call, but the call exists only after invoke returns. The shared
    // optional bridges this: it is filled before wait runs the main loop, and so before the first
    // chunk is delivered.
    auto call = std::make_shared<std::optional<CommandCall>>();
    std::vector<bool> answeredAtChunk;
    host::ListenerId id = host.registry.listen(
        "stream-chunk", [&, call](const Json&) { answeredAtChunk.push_back((*call)->answered()); });
    *call = host.invoke("stream_llm", streamArgs(server.url(path), {}, "r", path));
    ASSERT_TRUE((*call)->wait()) << path;
    // The listener refers to answeredAtChunk, which ends with this round of the loop, so it has to
    // go before the next round starts.
    host.registry.unlisten(id);
    // Without a chunk the loop below would check nothing and pass. The failing path has to deliver
    // one as well.
    ASSERT_FALSE(answeredAtChunk.empty()) << path;
    for (bool answered : answeredAtChunk)
      EXPECT_FALSE(answered) << path;
  }
}

TEST(TransportLifecycle, DestroyingTheTransportAbandonsRunningCallsSilently) {
  HttpTestServer server;
  TransportHarness host;
  // The gate "never" is not opened in this test: the stream stalls after its first piece, and the
  // other response does not even send its head.
  server.respond("/stream", ScriptedResponse::stream().piece("one").pieceAfterGate("never", "two"));
  ScriptedResponse silent = ScriptedResponse::text(200, "OK", "late");
  silent.headGate = "never";
  server.respond("/silent", silent);

  CommandCall stream = host.invoke("stream_llm", streamArgs(server.url("/stream")));
  CommandCall request =
      host.invoke("workflow_http_request", httpArgs(server.url("/silent"), "GET"));
  // Both calls have to be under way before the transport stops. One chunk delivered and two
  // requests received prove it; stopping earlier would test calls that had hardly begun.
  ASSERT_TRUE(runMainLoopUntil([&] { return host.chunks.all().size() == 1; }));
  ASSERT_TRUE(server.waitForRequests(2, kPatience));

  host.stopTransport();  // must return although neither server will ever finish
  host::drainMainQueue();
  // The second pass runs work that the first may have queued, so a late chunk or answer would
  // still be noticed.
  host::drainMainQueue();
  EXPECT_EQ(host.chunks.all().size(), 1u) << "no chunk after the transport is gone";
  EXPECT_FALSE(stream.answered());
  EXPECT_FALSE(request.answered());
}

// Reports completion to the test thread directly, and to the main loop through the gate.
class SignallingHandler final : public host::TransferHandler {
 public:
  SignallingHandler(host::MainDelivery delivery, std::promise<void> done, bool& ranOnMain)
      : delivery_(std::move(delivery)), done_(std::move(done)), ranOnMain_(ranOnMain) {}
  void onHead(const host::ResponseHead&) override {}
  bool onBody(std::string_view) override { return true; }
  void onComplete(const host::TransferOutcome&) override {
    // The work is posted before the promise is set, so it is already queued when the test thread
    // wakes up. The capture refers to the test's flag and not to the handler, which may be gone by
    // the time queued work runs.
    delivery_.post([&ran = ranOnMain_] { ran = true; });
    done_.set_value();
  }

 private:
  host::MainDelivery delivery_;
  std::promise<void> done_;
  bool& ranOnMain_;
};

TEST(TransportLifecycle, WorkQueuedBeforeDestructionIsDroppedToo) {
  HttpTestServer server;
  server.respond("/v1", ScriptedResponse::text(200, "OK", "done"));
  host::AppState appState;
  std::optional<host::Transport> transport(std::in_place, appState);
  bool ranOnMain = false;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  host::HttpRequest request;
  request.method = "GET";
  request.url = server.url("/v1");
  transport->start(request, std::make_unique<SignallingHandler>(transport->delivery(),
                                                                std::move(done), ranOnMain));
  // Waiting on the future does not run the main loop. The posted work is therefore still in the
  // queue when the transport is destroyed, and the drain afterwards is its first chance to run.
  ASSERT_EQ(finished.wait_for(kPatience), std::future_status::ready);
  transport.reset();
  host::drainMainQueue();
  EXPECT_FALSE(ranOnMain) << "the work was queued before the transport went away";
}

// How many threads of this process carry `name` (as /proc shows it to top and to benchmarks).
int threadsNamed(const std::string& name) {
  // A thread that ends during the walk has no readable comm file left and is not counted. Linux
  // cuts these names to 15 characters, so a longer name would never match.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST(TransportLifecycle, TheTransportThreadIsNamedOnceConstructed) {
  host::AppState appState;
  host::Transport transport(appState);
  // Nothing waits between construction and this count, so the constructor may return only after
  // the thread has its name. Exactly one also means that no transport thread from an earlier test
  // is still running.
  EXPECT_EQ(threadsNamed("kivotra-net"), 1);
}

}  // namespace
}  // namespace kivotra::testsupport
