#include "host/window/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "host/identity.h"

namespace kivotra::host {
namespace {

std::filesystem::path canonicalOrAsGiven(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? std::filesystem::absolute(path) : canonical;
}

}  // namespace

std::string applicationIdFor(const std::filesystem::path& dataDir,
                             const std::optional<std::filesystem::path>& defaultDir) {
  std::filesystem::path folder = canonicalOrAsGiven(dataDir);
  if (defaultDir && folder == canonicalOrAsGiven(*defaultDir)) return kIdentifier;
  // FNV-1a: stable across builds and machines, which std::hash does not promise.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : folder.string()) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  // An element of an application id must not start with a digit: hence the "d".
  return std::string(kIdentifier) + ".d" + hex;
}

DesktopInstance DesktopInstance::claim(const std::filesystem::path& dataDir,
                                       const std::optional<std::filesystem::path>& defaultDir) {
  DesktopInstance instance;
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  std::string id = applicationIdFor(dataDir, defaultDir);

  // A GtkApplication, not a plain GApplication: it takes the startup notification of the
  // activating start, so the window manager lets the window come forward.
  GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  instance.app_ = G_APPLICATION(app);
  GError* error = nullptr;
  // Without a session bus this registers as a lone instance; the lock below still holds.
  if (!g_application_register(instance.app_, nullptr, &error)) {
    g_clear_error(&error);
  } else if (g_application_get_is_remote(instance.app_)) {
    // Hands "activate" to the first instance and returns once it is sent.
    g_application_run(instance.app_, 0, nullptr);
    instance.outcome_ = Outcome::Activated;
    instance.message_ = "the window for " + dataDir.string() +
                        " is open already: brought it to "
                        "the front";
    return instance;
  }

  std::filesystem::path lockFile = dataDir / kWindowLockName;
  instance.lockFd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (instance.lockFd_ < 0) {
    instance.message_ = "cannot open " + lockFile.string() + ": " + std::strerror(errno);
    return instance;
  }
  if (::flock(instance.lockFd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      instance.outcome_ = Outcome::Locked;
      instance.message_ = "another Kivotra window is open on the data folder " + dataDir.string() +
                          " (it holds " + lockFile.string() +
                          "); use that window, or another --data-dir";
    } else {
      instance.message_ = "cannot lock " + lockFile.string() + ": " + std::strerror(err);
    }
    return instance;
  }
  // The holder's process id, for a person who wonders who holds it (the lock is what counts).
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(instance.lockFd_, 0) == 0)
    (void)!::pwrite(instance.lockFd_, pid.data(), pid.size(), 0);
  instance.outcome_ = Outcome::First;
  return instance;
}

DesktopInstance::DesktopInstance(DesktopInstance&& other) noexcept
    : outcome_(other.outcome_),
      message_(std::move(other.message_)),
      app_(std::exchange(other.app_, nullptr)),
      lockFd_(std::exchange(other.lockFd_, -1)) {}

DesktopInstance::~DesktopInstance() {
  // Closing the descriptor releases the lock; the file stays (removing it would race with a
  // start that has just opened it).
  if (lockFd_ >= 0) ::close(lockFd_);
  if (app_) g_object_unref(app_);
}

}  // namespace kivotra::host
