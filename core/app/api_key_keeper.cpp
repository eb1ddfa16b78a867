/*
 * Moves API keys from the configuration store into the keyring, reads them back and clears items
 * no longer needed. The constructor prepares the reads and starts a probe; onProbe() then starts
 * or fails those reads and reconciles every configuration, and later store changes reconcile
 * again. A slot per configuration id allows one store or clear at a time. Vault callbacks hold
 * self_ instead of `this`, so they may arrive after the keeper is gone.
 */
#include "core/app/api_key_keeper.h"

#include <set>
#include <utility>

#include "core/base/console.h"

namespace kivotra::app {
namespace {

std::string readFailure(const std::string& reason) {
  return std::string(model::kKeyringReadFailure) + reason;
}

std::string itemLabel(const model::ModelConfig& config) {
  return "Kivotra API key: " + (config.name.empty() ? config.id : config.name);
}

}  // namespace

ApiKeyKeeper::ApiKeyKeeper(ConfigStore& store, model::SecretVault* vault)
    : store_(store), vault_(vault), self_(std::make_shared<ApiKeyKeeper*>(this)) {
  listener_ = store_.subscribe([this](const ConfigStore::StatePtr&, const ConfigStore::StatePtr&,
                                      const StorePatch&) { reconcileAll(); });
  for (const auto& config : store_.state()->configs) {
    if (!config->apiKeyInKeyring) continue;
    // Set before the check for a key in hand, so that an item from an earlier run can be cleared
    // even when no read is needed.
    slots_[config->id].mayHoldItem = true;
    if (!config->apiKey.empty()) continue;
    std::string id = config->id;
    auto self = self_;
    reads_[id] = std::make_shared<model::ApiKeyRead>([self, id](model::ApiKeyRead& again) {
      ApiKeyKeeper* keeper = *self;
      if (!keeper) return again.settle({"", readFailure("the program is closing")});
      // The read must still be the registered one, and passing the map's shared pointer keeps it
      // alive until the lookup answers.
      auto found = keeper->reads_.find(id);
      if (found == keeper->reads_.end() || found->second.get() != &again)
        return again.settle({"", readFailure("the read was replaced")});
      keeper->read(id, found->second);
    });
  }
  // Must come before the probe, whose outcome can settle these reads at once when there is no
  // vault.
  store_.attachKeyReads(reads_);
  if (!vault_) {
    onProbe({false, "this run uses no keyring"});
    return;
  }
  auto self = self_;
  vault_->probe([self](const model::SecretVault::Availability& availability) {
    if (ApiKeyKeeper* keeper = *self) keeper->onProbe(availability);
  });
}

// Pending callbacks share the cell behind self_, so nulling it tells them to stop; a pending
// lookup still settles its read, with a failure.
ApiKeyKeeper::~ApiKeyKeeper() {
  *self_ = nullptr;
  // This listener captures `this` without the self_ check, so it must not outlast the keeper.
  store_.unsubscribe(listener_);
}

void ApiKeyKeeper::whenKnown(std::function<void(const Where&)> listener) {
  if (where_.place != Place::Checking) return listener(where_);
  whenKnown_.push_back(std::move(listener));
}

void ApiKeyKeeper::whenIdle(std::function<void()> listener) {
  if (idle()) return listener();
  whenIdle_.push_back(std::move(listener));
}

bool ApiKeyKeeper::idle() const {
  if (where_.place == Place::Checking) return false;
  for (const auto& [id, slot] : slots_)
    if (slot.busy) return false;
  for (const auto& [id, keyRead] : reads_)
    if (keyRead->reading()) return false;
  return true;
}

void ApiKeyKeeper::tellIfIdle() {
  if (whenIdle_.empty() || !idle()) return;
  // The list is emptied before the calls, so a listener may register again without disturbing the
  // loop, and one that starts new work does not hold back those after it.
  for (const auto& listener : std::exchange(whenIdle_, {}))
    listener();
}

void ApiKeyKeeper::onProbe(const model::SecretVault::Availability& availability) {
  available_ = availability.available;
  // Set before the reads start, because read() quotes `where_.detail` in its failure and idle() is
  // false while the place is Checking.
  where_ = {available_ ? Place::Keyring : Place::DataFolder, availability.reason};
  for (const auto& [id, keyRead] : reads_)
    read(id, keyRead);
  reconcileAll();
  for (const auto& listener : std::exchange(whenKnown_, {}))
    listener(where_);
  tellIfIdle();
}

void ApiKeyKeeper::read(const std::string& id, const std::shared_ptr<model::ApiKeyRead>& keyRead) {
  if (!available_) {
    keyRead->settle({"", readFailure("no keyring answers (" + where_.detail + ")")});
    return;
  }
  auto self = self_;
  vault_->lookup(id, [self, id, keyRead](const model::SecretVault::Lookup& lookup) {
    ApiKeyKeeper* keeper = *self;
    if (!keeper) return keyRead->settle({"", readFailure("the program is closing")});
    if (lookup.error || !lookup.found) {
      std::string reason = lookup.error ? *lookup.error
                                        : "the keyring holds no key for this model (its item "
                                          "was removed); enter the key again";
      base::consoleError("Cannot read the API key of model configuration " + id +
                         " from the keyring: " + reason);
      keyRead->settle({"", readFailure(reason)});
      return keeper->tellIfIdle();
    }
    // The store is given the key before the read settles, so code that continues on settling finds
    // the store already told.
    keeper->store_.keyReadFromKeyring(id, keyRead, lookup.secret);
    keyRead->settle({lookup.secret, std::nullopt});
    keeper->tellIfIdle();
  });
}

// Ids are collected first because reconcile() adds and erases slots while it runs. Slots are
// included since a deleted configuration may still have an item to clear.
void ApiKeyKeeper::reconcileAll() {
  std::set<std::string, std::less<>> ids;
  for (const auto& [id, slot] : slots_)
    ids.insert(id);
  for (const auto& config : store_.state()->configs)
    ids.insert(config->id);
  for (const std::string& id : ids)
    reconcile(id);
}

void ApiKeyKeeper::reconcile(const std::string& id) {
  if (!available_) return;
  Slot& slot = slots_[id];
  // A change that arrives during an operation is skipped here; the callback's own reconcile()
  // picks up what the store holds by then.
  if (slot.busy) return;
  std::shared_ptr<const model::ModelConfig> config = store_.findConfig(id);
  // When neither flag is true, the key is already in the keyring and nothing is left to do.
  bool keyInRecord = config && !config->apiKeyInKeyring && !config->apiKey.empty();
  bool noKey = !config || (!config->apiKeyInKeyring && config->apiKey.empty());
  auto self = self_;
  // If the keyring refuses k1, the reconcile() after the failure would offer k1 again without end;
  // a different key k2 is still tried.
  if (keyInRecord && config->apiKey != slot.refusedKey) {
    // Set before the call, since a callback that answers at once resets it. `slot` must not be
    // used after the call, as nested reconciles may erase it.
    slot.busy = true;
    std::string key = config->apiKey;
    vault_->store(id, itemLabel(*config), key,
                  [self, id, key](const std::optional<std::string>& error) {
                    ApiKeyKeeper* keeper = *self;
                    if (!keeper) return;  // the key stays in the record
                    Slot& done = keeper->slots_[id];
                    done.busy = false;
                    // Set even after an error, so that removing the key later still tries to clear
                    // an item.
                    done.mayHoldItem = true;
                    if (error) {
                      done.refusedKey = key;
                      base::consoleError(
                          "The keyring did not keep the API key of model "
                          "configuration " +
                          id + " (" + *error + "): it stays in the data folder");
                    } else {
                      keeper->store_.keyKeptInKeyring(id, key);
                    }
                    keeper->reconcile(id);
                    keeper->tellIfIdle();
                  });
    return;
  }
  // Covers both a deleted configuration and one whose key was emptied.
  if (noKey && slot.mayHoldItem) {
    slot.busy = true;
    vault_->clear(id, [self, id](const std::optional<std::string>& error) {
      ApiKeyKeeper* keeper = *self;
      if (!keeper) return;
      Slot& done = keeper->slots_[id];
      done.busy = false;
      // Not tried again in this run either way: a keyring that refuses would be asked forever.
      done.mayHoldItem = false;
      if (error)
        base::consoleError("Cannot remove the API key of model configuration " + id +
                           " from the keyring: " + *error);
      keeper->reconcile(id);
      keeper->tellIfIdle();
    });
    return;
  }
  // The lookup above creates a slot for any id, so this drops it once the configuration is gone
  // and no item remains.
  if (!config && !slot.mayHoldItem) slots_.erase(id);
}

}  // namespace kivotra::app
