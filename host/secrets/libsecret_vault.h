#pragma once
// The desktop's keyring as core's SecretVault: the Secret Service on the session bus (GNOME
// Keyring, KWallet), through libsecret's asynchronous calls on the GLib main context, so nothing
// waits for the keyring on the main loop. Each key is one item with the attributes
// application=com.kivotra.app, config-id and data-dir (the data folder's absolute path: a copied
// data folder does not share its items with the original).
//
// No keyring is used when KIVOTRA_KEYRING is "off" (or "0"), without a data folder, or without
// a session bus address ($DBUS_SESSION_BUS_ADDRESS, or the socket $XDG_RUNTIME_DIR/bus): D-Bus
// is never autolaunched, so a server or a container never starts a bus or a keyring daemon.
#include <filesystem>
#include <memory>
#include <optional>

#include "core/model/secret_vault.h"

namespace kivotra::host {

class LibsecretVault final : public model::SecretVault {
 public:
  // Does no I/O: the keyring is reached first by probe(). Main thread.
  explicit LibsecretVault(const std::optional<std::filesystem::path>& dataDir);
  // Cancels what is in flight; its answers are dropped. Main thread.
  ~LibsecretVault() override;
  LibsecretVault(const LibsecretVault&) = delete;
  LibsecretVault& operator=(const LibsecretVault&) = delete;

  // All main thread; answers come from the GLib default main context.
  void probe(std::function<void(const Availability&)> done) override;
  void store(const std::string& configId, const std::string& label, const std::string& secret,
             Done done) override;
  void lookup(const std::string& configId, std::function<void(const Lookup&)> done) override;
  void clear(const std::string& configId, Done done) override;

  // The attribute names and the application's value, for tools and tests.
  static constexpr const char* kApplication = "com.kivotra.app";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivotra::host
