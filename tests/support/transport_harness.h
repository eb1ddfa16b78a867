#pragma once
// The host's network commands without a window: cancellation marks, a transport thread and a
// registry with `stream_llm`, `cancel_stream` and `workflow_http_request`, plus a recorder of
// every "stream-chunk" event. Main thread.
#include <optional>
#include <string>

#include "host/app_state.h"
#include "host/commands/command_registry.h"
#include "host/transport/transport.h"
#include "tests/support/command_driver.h"

namespace kivotra::testsupport {

class TransportHarness {
 public:
  TransportHarness();
  // Stops the transport first, then delivers what is still queued for the main loop (the
  // transport's own work is dropped by then), so nothing of this harness runs later.
  ~TransportHarness();

  CommandCall invoke(std::string_view command, const Json& args) {
    return CommandCall::invoke(registry, command, args);
  }
  // Destroys the transport now (for tests of what happens to running calls).
  void stopTransport() { transport.reset(); }

  host::AppState appState;
  host::CommandRegistry registry;
  ChunkRecorder chunks{registry};
  std::optional<host::Transport> transport;
};

// `stream_llm` arguments.
Json streamArgs(const std::string& url, const Json& headers = Json::object(),
                const std::string& roundId = "round-1", const std::string& llmId = "model-a",
                const std::string& body = R"({"stream":true})");

// `workflow_http_request` arguments.
Json httpArgs(const std::string& url, const std::string& method,
              const Json& headers = Json::object(), const Json& body = nullptr);

// A data chunk, the end chunk and an error chunk as the host emits them.
Json dataChunk(const std::string& roundId, const std::string& llmId, const std::string& data);
Json endChunk(const std::string& roundId, const std::string& llmId);
Json errorChunk(const std::string& roundId, const std::string& llmId, const std::string& error);

// `text` with curl's elapsed times ("after 0 ms") written as "after N ms", so that failure texts
// can be compared whole.
std::string withoutTimings(const std::string& text);

}  // namespace kivotra::testsupport
