#pragma once
// Where the application keeps its data: "$XDG_DATA_HOME/com.kivotra.app", else
// "~/.local/share/com.kivotra.app", or the folder given with --data-dir.
#include <filesystem>
#include <optional>
#include <string>

namespace kivotra::host {

// Replaces the data folder (the --data-dir option); nullopt goes back to the XDG rule.
// Main thread, before any command runs.
void setDataDirOverride(std::optional<std::filesystem::path> dir);

// The data folder, or nullopt when neither $XDG_DATA_HOME nor a home folder is known.
std::optional<std::filesystem::path> dataDir();

// The data folder's "logs" folder.
std::optional<std::filesystem::path> logDir();

// Creates `dir` and its missing parents; nullopt on success, else the system's description.
// The data folder itself is created private (0700); other folders 0777 less the umask.
std::optional<std::string> ensureDir(const std::filesystem::path& dir);

// The failure text when no data folder can be found.
inline constexpr const char* kUnknownPath = "unknown path";

}  // namespace kivotra::host
