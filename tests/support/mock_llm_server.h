#pragma once
// The mock LLM server: a loopback HTTP/1.1 server that answers model requests from a scenario
// (tests/support/README.md, "Mock LLM server") and records what it was sent. Tests use it
// in-process; the program kivotra_mock_llm runs it for end-to-end tests and benchmarks.
//
// Besides the scenario's answers it serves control requests under "/__mock/", which are never
// recorded: GET /__mock/requests (the recorded requests as JSON), DELETE /__mock/requests
// (forget them), PUT /__mock/scenario (replace the scenario; 400 with the reason when it is
// wrong) and POST /__mock/gates/{name} (open a gate).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/support/http_test_server.h"
#include "tests/support/mock_llm_scenario.h"

namespace kivotra::testsupport {

class MockLlmServer {
 public:
  // Listens on 127.0.0.1 (`port` 0: one the kernel picks) and answers by `scenario`. Throws
  // std::invalid_argument for a wrong scenario.
  explicit MockLlmServer(const Json& scenario = Json::array(), std::uint16_t port = 0);

  // Replaces the scenario; use counts start again. Throws std::invalid_argument for a wrong one.
  // Free-threaded.
  void setScenario(const Json& scenario);

  // Called after every recorded request, on the connection's thread (the program writes its
  // record file here). Set it before requests arrive.
  void onRecorded(std::function<void(const MockLlmServer&)> hook) {
    recordedHook_ = std::move(hook);
  }

  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:{port}{path}".
  std::string url(std::string_view path = "") const { return server_.url(path); }

  // The recorded model requests, in arrival order. Free-threaded.
  std::vector<RecordedRequest> requests() const;
  // The same as JSON: [{"method", "path", "target", "headers": {lower-case name: value},
  // "headerLines": [raw lines], "body": text, "json": the body parsed, or null}]. Free-threaded.
  Json requestsJson() const;
  // Waits until `count` model requests have been recorded, at most `timeout`. Free-threaded.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Lets the pieces waiting for `gate` go. Free-threaded.
  void openGate(const std::string& gate) { server_.openGate(gate); }

 private:
  ScriptedResponse answer(const RecordedRequest& request);
  ScriptedResponse control(const RecordedRequest& request);

  mutable std::mutex lock_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  std::shared_ptr<MockLlmScenario> scenario_;
  std::function<void(const MockLlmServer&)> recordedHook_;
  // Last, so that it stops (and joins its threads) before the state above goes away.
  HttpTestServer server_;
};

// The JSON form of one recorded request (see requestsJson). Free-threaded.
Json recordedRequestJson(const RecordedRequest& request);

}  // namespace kivotra::testsupport
