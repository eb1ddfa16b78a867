#pragma once
// SecretVault: where API keys can live outside the data folder — the desktop's keyring (a
// Secret Service on the session bus). Core defines it so that it never depends on the host's
// libraries; the host implements it with libsecret, tests with a fake.
//
// Every operation is asynchronous and never blocks the caller; its answer comes once, on the
// core's thread (the main loop), never before the call returns. An answer still owed when the
// vault is destroyed is dropped.
#include <functional>
#include <optional>
#include <string>

namespace kivotra::model {

class SecretVault {
 public:
  // Whether a keyring answers. `reason` says why not (for people), or which one answers.
  struct Availability {
    bool available = false;
    std::string reason;
  };
  // A lookup's answer: the key, no item (`found` false, no error), or the failure text.
  struct Lookup {
    bool found = false;
    std::string secret;
    std::optional<std::string> error;
  };
  // nullopt: done; else the failure text.
  using Done = std::function<void(const std::optional<std::string>& error)>;

  virtual ~SecretVault() = default;

  // Finds out whether a keyring answers. Called once, before the other operations.
  virtual void probe(std::function<void(const Availability&)> done) = 0;
  // Keeps `secret` as the key of configuration `configId` (replacing the one kept before),
  // under `label` (what the keyring's own tools show).
  virtual void store(const std::string& configId, const std::string& label,
                     const std::string& secret, Done done) = 0;
  // Reads the key of configuration `configId`.
  virtual void lookup(const std::string& configId, std::function<void(const Lookup&)> done) = 0;
  // Removes the key of configuration `configId`; no item to remove is no failure.
  virtual void clear(const std::string& configId, Done done) = 0;
};

}  // namespace kivotra::model
