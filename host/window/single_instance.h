#pragma once
// One window per data folder. The window is a GApplication (application id com.kivotra.app for
// the default data folder, com.kivotra.app.d<hash> for another one): a second start on the same
// folder hands the first one an "activate", which brings its window to the front, and ends.
// Without a session bus (or when the first window started without one) a lock on the data
// folder's "window.lock" still keeps a second writer of the same database out: the second start
// then says so and ends with status 1.
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kivotra::host {

// The application id for the data folder `dataDir` (canonical, or as given when it does not
// exist): kIdentifier for `defaultDir`, else kIdentifier + ".d" + 16 hex digits of a hash of it.
std::string applicationIdFor(const std::filesystem::path& dataDir,
                             const std::optional<std::filesystem::path>& defaultDir);

// The data folder's lock file.
inline constexpr const char* kWindowLockName = "window.lock";

class DesktopInstance {
 public:
  enum class Outcome {
    First,      // this process shows the window: app() and the lock are held until destruction
    Activated,  // the folder's window runs in another process and was asked to come forward
    Locked,     // another process holds the folder's lock; message() says so
    Failed,     // the lock file cannot be made; message() says why
  };

  // Claims the data folder `dataDir` (created if needed). GTK must be initialised.
  static DesktopInstance claim(const std::filesystem::path& dataDir,
                               const std::optional<std::filesystem::path>& defaultDir);

  DesktopInstance(DesktopInstance&& other) noexcept;
  DesktopInstance& operator=(DesktopInstance&&) = delete;
  DesktopInstance(const DesktopInstance&) = delete;
  ~DesktopInstance();

  Outcome outcome() const { return outcome_; }
  const std::string& message() const { return message_; }
  // The registered application (First only): its "activate" signal is the other starts' call.
  GApplication* app() const { return app_; }

 private:
  DesktopInstance() = default;
  Outcome outcome_ = Outcome::Failed;
  std::string message_;
  GApplication* app_ = nullptr;
  int lockFd_ = -1;
};

}  // namespace kivotra::host
