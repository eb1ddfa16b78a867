// kivotra_mock_llm: the mock LLM server as a program, for end-to-end tests and benchmarks that
// drive the application from outside.
//
//   kivotra_mock_llm --scenario FILE [--port N] [--record FILE]
//
// Prints its base URL ("http://127.0.0.1:{port}") as the first line on standard output once it
// listens, then serves until SIGINT or SIGTERM. With --record, the recorded requests are written
// to FILE (as JSON, replaced whole) after every request; GET /__mock/requests gives the same.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/mock_llm_scenario.h"
#include "tests/support/mock_llm_server.h"

namespace {

int usage(const char* message) {
  std::cerr << "kivotra_mock_llm: " << message << "\n"
            << "usage: kivotra_mock_llm --scenario FILE [--port N] [--record FILE]\n";
  return 2;
}

void writeRecord(const std::filesystem::path& path, const std::string& text) {
  // Replaced by a rename, so a reader never sees half a file.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
  }
  std::error_code ignored;
  std::filesystem::rename(temporary, path, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> scenarioPath;
  std::optional<std::string> recordPath;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--scenario") {
      scenarioPath = value;
    } else if (arg == "--record") {
      recordPath = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage("--port takes 0 to 65535");
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (!scenarioPath) return usage("--scenario is required");

  // Handled by sigwait below, in this thread only: block them before any server thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Before the server: its threads may be inside the record hook until it is destroyed.
  std::mutex recordLock;
  try {
    kivotra::testsupport::MockLlmServer server(
        kivotra::testsupport::readScenarioFile(*scenarioPath), static_cast<std::uint16_t>(port));
    if (recordPath) {
      writeRecord(*recordPath, "[]");
      server.onRecorded([&](const kivotra::testsupport::MockLlmServer& self) {
        std::lock_guard guard(recordLock);
        writeRecord(*recordPath, self.requestsJson().dump(2));
      });
    }
    std::cout << server.url() << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
  } catch (const std::exception& error) {
    std::cerr << "kivotra_mock_llm: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
