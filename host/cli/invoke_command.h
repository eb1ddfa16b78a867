#pragma once
// `kivotra invoke COMMAND 'JSON-ARGS'`: one host command without a window.
#include <filesystem>
#include <optional>
#include <string>

namespace kivotra::host {

// Prints every "stream-chunk" event as one JSON line on stdout, then the command's result as
// JSON. A failing command prints its text on stderr and yields 1; unreadable arguments yield 2.
// `dataDir`: the --data-dir option.
int runInvoke(const std::string& command, const std::string& argsText,
              const std::optional<std::filesystem::path>& dataDir = std::nullopt);

}  // namespace kivotra::host
