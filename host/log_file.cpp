/*
 * Appends entries to the log file and opens its folder. Both entry points first resolve the folder
 * and make sure it exists, and stop with a failure text if either step fails.
 */
#include "host/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/desktop_open.h"
#include "host/paths.h"

namespace kivotra::host {
namespace {

std::optional<std::string> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
    // remaining 6. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> appendLogLine(const DataPaths& paths, std::string_view line) {
  auto dir = paths.logDir();
  if (!dir) return std::string(kUnknownPath);
  if (auto failure = paths.ensureDir(*dir)) return failure;
  const std::string file = (*dir / "app.log").string();
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(std::strerror(errno));
  // One write call for line and line feed keeps an entry whole for readers tailing the file.
  std::string entry;
  entry.reserve(line.size() + 1);
  entry.append(line).push_back('\n');
  auto failure = writeAll(fd, entry);
  // The file is closed even after a failed write, and a close error is reported only when no
  // earlier failure would be hidden by it.
  if (::close(fd) != 0 && !failure) failure = std::string(std::strerror(errno));
  return failure;
}

std::optional<std::string> openLogFolder(const DataPaths& paths) {
  auto dir = paths.logDir();
  if (!dir) return std::string(kUnknownPath);
  if (auto failure = paths.ensureDir(*dir)) return failure;
  return startDesktopOpener(dir->string());
}

}  // namespace kivotra::host
