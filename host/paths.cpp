/*
 * Works out where the program's data lives and creates folders. An override is made absolute at
 * construction, so a later change of working directory does not move it; otherwise the environment
 * is read at each call. Failures come back as values, not exceptions: nullopt for an unknown
 * folder, the system's text for one that could not be made.
 */
#include "host/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/identity.h"

namespace kivotra::host {
namespace {

std::optional<std::filesystem::path> homeDir() {
  // An empty HOME counts as unset, and the password database is asked instead.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> dataHome() {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    return std::filesystem::path(xdg);
  if (auto home = homeDir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::string> makeDir(const std::filesystem::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return std::nullopt;
  // Saved at once, since stat() may overwrite errno. An existing folder, or a link to one, is
  // success; an existing plain file keeps the EEXIST text.
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return std::string(std::strerror(err));
}

}  // namespace

std::optional<std::filesystem::path> defaultDataDir() {
  if (auto home = dataHome()) return *home / kIdentifier;
  return std::nullopt;
}

DataPaths::DataPaths(std::optional<std::filesystem::path> dataDirOverride)
    : override_(dataDirOverride ? std::optional(std::filesystem::absolute(*dataDirOverride))
                                : std::nullopt) {}

std::optional<std::filesystem::path> DataPaths::dataDir() const {
  return override_ ? override_ : defaultDataDir();
}

std::optional<std::filesystem::path> DataPaths::logDir() const {
  if (auto data = dataDir()) return *data / "logs";
  return std::nullopt;
}

std::optional<std::string> DataPaths::ensureDir(const std::filesystem::path& dir) const {
  auto data = dataDir();
  std::filesystem::path partial;
  // Goes from the top down, since mkdir makes one level at a time: /a/b tries /a, then /a/b. A
  // folder that already exists keeps its mode.
  for (const auto& part : dir.lexically_normal()) {
    if (part.empty()) continue;
    partial /= part;
    if (partial == partial.root_path()) continue;
    mode_t mode = (data && partial == *data) ? 0700 : 0777;
    if (auto failure = makeDir(partial, mode)) return failure;
  }
  return std::nullopt;
}

}  // namespace kivotra::host
