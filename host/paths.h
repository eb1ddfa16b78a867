#pragma once
// Where the application keeps its data: "$XDG_DATA_HOME/com.kivotra.app", else
// "~/.local/share/com.kivotra.app", or the folder given with --data-dir.
#include <filesystem>
#include <optional>
#include <string>

namespace kivotra::host {

// The data folder by the XDG rule, or nullopt when neither $XDG_DATA_HOME nor a home folder is
// known.
std::optional<std::filesystem::path> defaultDataDir();

// The folders of one run of the program: the data folder given with --data-dir, or the XDG
// rule's (read when asked, so the environment of the moment counts).
class DataPaths {
 public:
  explicit DataPaths(std::optional<std::filesystem::path> dataDirOverride = std::nullopt);

  // The data folder, or nullopt when none is known.
  std::optional<std::filesystem::path> dataDir() const;
  // The data folder's "logs" folder.
  std::optional<std::filesystem::path> logDir() const;
  // Creates `dir` and its missing parents; nullopt on success, else the system's description.
  // The data folder itself is created private (0700); other folders 0777 less the umask.
  std::optional<std::string> ensureDir(const std::filesystem::path& dir) const;

 private:
  std::optional<std::filesystem::path> override_;
};

// The failure text when no data folder can be found.
inline constexpr const char* kUnknownPath = "unknown path";

}  // namespace kivotra::host
