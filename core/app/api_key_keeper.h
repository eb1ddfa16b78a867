#pragma once
// ApiKeyKeeper: keeps the model API keys of the ConfigStore in the desktop's keyring when one
// answers, and in the record (the data folder) when none does.
//
// - At start the keyring is probed (asynchronously: start-up never waits for it). The keys the
//   record marks as kept in the keyring are read then, each by an ApiKeyRead that every request
//   of that configuration waits for; a read that fails makes the key read as missing, with
//   model::kKeyringReadFailure and the reason, and a later request tries again.
// - A key in the record (one typed, or one a program without a keyring wrote) is handed to the
//   keyring; once the keyring confirms it, the store writes the record without it
//   (ConfigStore::keyKeptInKeyring). Until then, and for good when the keyring refuses it, the
//   key stays in the record: a key is never in neither place.
// - A configuration deleted, or whose key was emptied, has its keyring item removed.
// At most one keyring operation per configuration is in flight; when it ends, what the store
// holds then decides the next one (a key typed while the keyring was slow is stored after it).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app/config_store.h"
#include "core/model/api_key_read.h"
#include "core/model/secret_vault.h"

namespace kivotra::app {

class ApiKeyKeeper {
 public:
  enum class Place { Checking, Keyring, DataFolder };
  // Where keys are kept in this run: the keyring, or the data folder (no keyring answers; why
  // in `detail`); Checking while the probe is in flight.
  struct Where {
    Place place = Place::Checking;
    std::string detail;
  };

  // `vault` null: no keyring in this run (keys stay in the record). The store and the vault must
  // outlive this object; answers the vault still owes afterwards are dropped. Main thread.
  ApiKeyKeeper(ConfigStore& store, model::SecretVault* vault);
  ~ApiKeyKeeper();
  ApiKeyKeeper(const ApiKeyKeeper&) = delete;
  ApiKeyKeeper& operator=(const ApiKeyKeeper&) = delete;

  // Main thread.
  const Where& where() const { return where_; }
  // Calls `listener` once the place is known (at once when it is). Main thread.
  void whenKnown(std::function<void(const Where&)> listener);
  // Calls `listener` once no keyring operation is in flight (at once when none is): a short
  // run calls it before it ends, so the keys it handed over are confirmed. Main thread.
  void whenIdle(std::function<void()> listener);

 private:
  struct Slot {
    bool busy = false;         // a keyring operation is in flight
    bool mayHoldItem = false;  // the keyring may hold an item of this configuration
    std::string refusedKey;    // the key the keyring refused in this run (not offered again)
  };

  void onProbe(const model::SecretVault::Availability& availability);
  void read(const std::string& id, const std::shared_ptr<model::ApiKeyRead>& read);
  void reconcile(const std::string& id);
  void reconcileAll();
  bool idle() const;
  void tellIfIdle();

  ConfigStore& store_;
  model::SecretVault* vault_;
  std::shared_ptr<ApiKeyKeeper*> self_;  // null once destroyed; held by the vault's answers
  ConfigStore::ListenerId listener_ = 0;
  Where where_;
  bool available_ = false;
  std::map<std::string, Slot, std::less<>> slots_;
  std::map<std::string, std::shared_ptr<model::ApiKeyRead>, std::less<>> reads_;  // at start
  std::vector<std::function<void(const Where&)>> whenKnown_;
  std::vector<std::function<void()>> whenIdle_;
};

}  // namespace kivotra::app
