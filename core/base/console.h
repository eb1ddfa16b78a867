#pragma once
// The developer console of the native program: standard error. Messages that the interface
// writes for developers only (no user ever sees them) go through here, so tests can read them.
#include <functional>
#include <string>
#include <string_view>

namespace kivotra::base {

enum class ConsoleLevel { Log, Warn, Error };

// Receives every console message; replaces the default (one line on stderr).
using ConsoleSink = std::function<void(ConsoleLevel level, std::string_view message)>;

// Writes `message` as a plain line. Free-threaded.
void consoleLog(std::string_view message);

// Writes `message` as a warning. Free-threaded.
void consoleWarn(std::string_view message);

// Writes `message` as an error. Free-threaded.
void consoleError(std::string_view message);

// Installs `sink` (an empty one restores stderr) and returns the one it replaced. Tests only;
// free-threaded.
ConsoleSink setConsoleSink(ConsoleSink sink);

}  // namespace kivotra::base
