#pragma once
// Scenario files of the mock LLM server: which answer each request gets. The format is described
// in tests/support/README.md ("Mock LLM server"). A scenario is checked once when it is loaded;
// answering a request only picks an entry and writes out its pieces.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/support/http_test_server.h"

namespace kivotra::testsupport {

// A loaded scenario. Free-threaded: connection threads pick answers concurrently.
class MockLlmScenario {
 public:
  // An empty scenario: every request gets 404 "no scenario entry matches this request".
  MockLlmScenario() = default;
  // Loads `scenario` ({"scenarios": [entry, …]} or the list itself). Throws std::invalid_argument
  // naming the first entry and member that are wrong.
  explicit MockLlmScenario(const Json& scenario);

  // The answer to `request`: the first entry that matches it and is not used up (each use of an
  // entry with "times" counts), with its pieces written out. Free-threaded.
  ScriptedResponse answer(const RecordedRequest& request);

 private:
  struct Entry {
    Json definition;
    std::optional<std::int64_t> times;
    std::int64_t used = 0;
  };
  std::mutex lock_;
  std::vector<Entry> entries_;
};

// Reads a scenario file; throws std::invalid_argument when it is unreadable or not JSON.
Json readScenarioFile(const std::string& path);

}  // namespace kivotra::testsupport
