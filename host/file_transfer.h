#pragma once
// Reading and writing the files a user picks in the window's open and save dialogs (imports and
// exports). The page never names a path itself: only a path the user chose in a dialog gets
// here, and what is read is bounded so that a wrong pick (a disk image, a log of gigabytes)
// fails with a message instead of filling the memory.
#include <cstddef>
#include <string>
#include <variant>

namespace kivotra::host {

// Imports are documents of a few megabytes at most; this leaves room for big graphs.
inline constexpr std::size_t kMaxImportBytes = 64u * 1024 * 1024;

struct ChosenFile {
  std::string name;  // the file's own name, without its folder
  std::string text;
};

// The text of the regular file at `path`, or the message to show ("无法读取文件 …"). Fails on
// anything that is not a regular file, on files above `maxBytes` and on text that is not UTF-8.
std::variant<ChosenFile, std::string> readChosenFile(const std::string& path,
                                                     std::size_t maxBytes = kMaxImportBytes);

// Writes `text` to `path` as a whole: a new file appears complete or not at all, and an existing
// file keeps its old content when the write fails. Returns the message to show, or empty.
std::string writeChosenFile(const std::string& path, const std::string& text);

}  // namespace kivotra::host
