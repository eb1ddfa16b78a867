#pragma once

// A fresh folder under the system's temporary folder for one test, removed with everything in it
// when the test is done.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kivotra::testsupport {

class TempDir {
 public:
  // `prefix` names the folder (kivotra-PREFIX-XXXXXX), to tell the tests' leftovers apart.
  explicit TempDir(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / ("kivotra-" + prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kivotra::testsupport
