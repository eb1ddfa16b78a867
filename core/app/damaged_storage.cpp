#include "core/app/damaged_storage.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kivotra::app {
namespace {

namespace fs = std::filesystem;

fs::path walOf(const fs::path& file) {
  return fs::path(file.string() + "-wal");
}

// Whether two files (either of which may be missing) hold the same bytes.
bool sameBytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // An empty log is as good as none.
  bool hasA = fs::exists(a, ec) && fs::file_size(a, ec) > 0;
  bool hasB = fs::exists(b, ec) && fs::file_size(b, ec) > 0;
  if (hasA != hasB) return false;
  if (!hasA) return true;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream inA(a, std::ios::binary);
  std::ifstream inB(b, std::ios::binary);
  std::istreambuf_iterator<char> endA, endB;
  return std::equal(std::istreambuf_iterator<char>(inA), endA, std::istreambuf_iterator<char>(inB),
                    endB);
}

fs::path whyOf(const fs::path& copy) {
  return fs::path(copy.string() + ".txt");
}

std::string textOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An earlier copy of the same file as it is now, or made for the same reason.
std::optional<fs::path> earlierCopy(const fs::path& file, const std::string& why) {
  std::error_code ec;
  const std::string prefix = file.filename().string() + ".damaged-";
  for (const fs::directory_entry& entry : fs::directory_iterator(file.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.ends_with("-wal") || name.ends_with(".part") ||
        name.ends_with(".txt"))
      continue;
    if (fs::exists(whyOf(entry.path()), ec) && textOf(whyOf(entry.path())) == why)
      return entry.path();
    if (sameBytes(file, entry.path()) && sameBytes(walOf(file), walOf(entry.path())))
      return entry.path();
  }
  return std::nullopt;
}

std::string utcStamp(std::int64_t nowMs) {
  std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Copies `from` to `to` whole or not at all (through a temporary name), private to the user.
std::optional<std::string> copyWhole(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::path part(to.string() + ".part");
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (!ec) fs::rename(part, to, ec);
  if (!ec) return std::nullopt;
  fs::remove(part, ec);
  return "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
}

}  // namespace

std::optional<fs::path> keepDamagedCopy(const fs::path& file, std::int64_t nowMs,
                                        const std::string& why, std::string& error) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    error = file.string() + " is gone";
    return std::nullopt;
  }
  if (std::optional<fs::path> earlier = earlierCopy(file, why)) return earlier;
  std::string base = file.string() + ".damaged-" + utcStamp(nowMs);
  fs::path copy = base;
  for (int n = 2; fs::exists(copy, ec); ++n)
    copy = base + "-" + std::to_string(n);
  // The log first: a copy without the log it needs would read as an older state.
  if (fs::exists(walOf(file), ec) && fs::file_size(walOf(file), ec) > 0 && !ec) {
    if (auto failed = copyWhole(walOf(file), walOf(copy))) {
      error = *failed;
      return std::nullopt;
    }
  }
  if (auto failed = copyWhole(file, copy)) {
    fs::remove(walOf(copy), ec);
    error = *failed;
    return std::nullopt;
  }
  // A note for whoever finds the copy; also how a later start knows it is there already.
  std::ofstream(whyOf(copy), std::ios::binary | std::ios::trunc) << why;
  return copy;
}

std::string describeUnread(const std::vector<UnreadPart>& unread) {
  std::string text;
  for (std::size_t i = 0; i < unread.size(); ++i) {
    if (i > 0) text += "; ";
    text += unread[i].record.empty() ? "the whole file" : "the record \"" + unread[i].record + "\"";
    text += " (" + unread[i].problem + ")";
  }
  return text;
}

std::string unreadDataMessage(const fs::path& file, const std::vector<UnreadPart>& unread,
                              const std::optional<fs::path>& copy, const std::string& copyError) {
  std::string message = "Some stored data in " + file.string() + " could not be read: ";
  message += describeUnread(unread);
  message += ". It is left as it is, and changes to it are kept in memory only for this run. ";
  if (copy)
    message += "A copy of the file as it was found is kept in " + copy->string() + ".";
  else
    message += "No copy of the file could be made (" + copyError + ").";
  return message;
}

}  // namespace kivotra::app
