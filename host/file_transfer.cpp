#include "host/file_transfer.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace kivotra::host {
namespace {

std::string readFailure(const std::string& name, const std::string& reason) {
  return "无法读取文件 " + name + "：" + reason;
}

std::string megabytes(std::size_t bytes) {
  return std::to_string(bytes / (1024 * 1024)) + " MB";
}

}  // namespace

std::variant<ChosenFile, std::string> readChosenFile(const std::string& path,
                                                     std::size_t maxBytes) {
  std::string name = std::filesystem::path(path).filename().string();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return readFailure(name, std::strerror(errno));
  // Only regular files: a pipe or a device picked by mistake would never end.
  if (!S_ISREG(info.st_mode)) return readFailure(name, "不是普通文件");
  if (static_cast<std::size_t>(info.st_size) > maxBytes)
    return readFailure(name, "文件超过 " + megabytes(maxBytes));

  std::ifstream in(path, std::ios::binary);
  if (!in) return readFailure(name, std::strerror(errno));
  ChosenFile file{name, {}};
  file.text.resize(static_cast<std::size_t>(info.st_size));
  in.read(file.text.data(), static_cast<std::streamsize>(file.text.size()));
  file.text.resize(static_cast<std::size_t>(in.gcount()));
  // A file that grew since stat is cut at the size seen then; one that grew past the limit
  // is read only that far, and the JSON reader says the rest is missing.
  if (in.bad()) return readFailure(name, std::strerror(errno));
  if (!g_utf8_validate_len(file.text.data(), file.text.size(), nullptr))
    return readFailure(name, "不是 UTF-8 文本");
  return file;
}

std::string writeChosenFile(const std::string& path, const std::string& text) {
  GError* error = nullptr;
  // CONSISTENT: written to a temporary file beside it, synced, then renamed over the target.
  gboolean written =
      g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                               G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error);
  if (written) return {};
  std::unique_ptr<GError, decltype(&g_error_free)> owned(error, g_error_free);
  return "无法写入文件 " + path + "：" + (error ? error->message : "未知错误");
}

}  // namespace kivotra::host
