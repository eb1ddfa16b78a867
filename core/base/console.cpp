/*
 * Sends each message to one process-wide sink, or to stderr while none is installed. The public
 * writers differ only in the level they pass to write, and one mutex covers the sink and the
 * output.
 */
#include "core/base/console.h"

#include <cstdio>
#include <mutex>

namespace kivotra::base {
namespace {

std::mutex sinkLock;
ConsoleSink currentSink;

void write(ConsoleLevel level, std::string_view message) {
  // Held while the sink runs, so a sink must not log or call setConsoleSink: the mutex isn't
  // recursive.
  std::lock_guard guard(sinkLock);
  if (currentSink) {
    currentSink(level, message);
    return;
  }
  const char* prefix = level == ConsoleLevel::Warn    ? "warning: "
                       : level == ConsoleLevel::Error ? "error: "
                                                      : "";
  // The view need not end in NUL, hence the explicit length.
  std::fprintf(stderr, "%s%.*s\n", prefix, static_cast<int>(message.size()), message.data());
}

}  // namespace

void consoleLog(std::string_view message) {
  write(ConsoleLevel::Log, message);
}
void consoleWarn(std::string_view message) {
  write(ConsoleLevel::Warn, message);
}
void consoleError(std::string_view message) {
  write(ConsoleLevel::Error, message);
}

ConsoleSink setConsoleSink(ConsoleSink sink) {
  std::lock_guard guard(sinkLock);
  ConsoleSink previous = std::move(currentSink);
  currentSink = std::move(sink);
  return previous;
}

}  // namespace kivotra::base
