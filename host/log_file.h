#pragma once
// The append-only log of model calls: "<data folder>/logs/app.log".
#include <optional>
#include <string>
#include <string_view>

#include "host/paths.h"

namespace kivotra::host {

// Appends `line` and one line feed, opening and closing the file for this one write.
// nullopt on success, else the failure text. Main thread.
std::optional<std::string> appendLogLine(const DataPaths& paths, std::string_view line);

// Makes sure the log folder exists and starts the desktop's opener on it. Main thread.
std::optional<std::string> openLogFolder(const DataPaths& paths);

}  // namespace kivotra::host
