#pragma once
// PersistentStore: a store's state, backed by one named record {"state": …, "version": n}.
// The state is loaded from the record once, when the store is created, and every change is
// handed to the storage writer at once; the write itself happens off the main thread.
//
// State is held as an immutable value behind shared_ptr<const State>: a change makes a new value
// (sharing the parts it did not touch), readers keep the snapshot they took, and the writer
// serialises a snapshot on its own thread, so the main-thread cost of a change does not grow
// with the size of the record.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app/record_writer.h"
#include "core/app/store_patch.h"
#include "core/base/json.h"

namespace kivotra::app {

// How loading a store went.
// A record that is there but could not be read or understood is never written over: it may be
// the work of a newer program, or readable again once repaired, so its store keeps its changes
// in memory only.
enum class LoadOutcome {
  Missing,             // no record: defaults, nothing written
  Unparsable,          // the record is no JSON object: defaults, kept in memory only
  VersionNotMigrated,  // another version and no migration: defaults, kept in memory only
  MigrationFailed,     // the migration threw: defaults, kept in memory only
  Loaded,              // the record's state was laid over the defaults
  Migrated,            // the migrated state was laid over the defaults and written back at once
  ReadFailed,          // the record could not be read: defaults, kept in memory only
  StorageUnavailable,  // no storage at all: defaults, kept in memory only
};

// Whether loading found a record it could not use (so the store works in memory only and the
// record stays as it is).
inline bool recordUnread(LoadOutcome outcome) {
  return outcome == LoadOutcome::Unparsable || outcome == LoadOutcome::VersionNotMigrated ||
         outcome == LoadOutcome::MigrationFailed || outcome == LoadOutcome::ReadFailed;
}

// Turns a stored state of an older version into one of the store's version. Main thread.
using MigrateFn = std::function<Json(Json state, double storedVersion)>;

// Told whether the write that carried a change succeeded (nullopt) or failed (its text).
// Runs on the main thread, after the operation returned.
using SaveCallback = std::function<void(const std::optional<std::string>& error)>;

// What a store declares about its record.
template <typename State>
struct StoreSpec {
  std::string recordName;
  int version = 0;
  MigrateFn migrate;  // empty: the store has no migration
  // The saved fields of a state as a JSON object (members it keeps but does not know included).
  // Main thread at load; on the writer thread when savedStateText is not given.
  std::function<Json(const State&)> toFields;
  // The state whose saved fields are `fields`, normalised. Main thread, at load.
  std::function<State(const Json& fields)> fromFields;
  // Optional: the JSON text of toFields(state), for stores that can produce it faster (e.g. from
  // cached item texts). Runs on the writer thread.
  std::function<std::string(const State&)> savedStateText;
  // Optional, and used before savedStateText: the JSON text of toFields(state) in parts (see
  // RecordParts), for stores whose record grows with items that change one at a time. Each part
  // is one item, keyed by an id that stays with the item; handing back the same text pointer
  // for an unchanged item lets the writer skip it. Runs on the writer thread.
  std::function<RecordParts(const State&)> savedStateParts;
  // Optional, with savedStateParts: for a store that keeps only some of its parts in memory.
  // When the record is stored in parts, the store is loaded from the record without its parts
  // (its frame) and this gives `state` the parts from their index (their keys and summaries),
  // reading any part it needs through `writer`. Main thread, at load.
  std::function<void(State& state, const PartIndexRead& index, RecordWriter& writer)>
      adoptPartIndex;
};

namespace detail {

struct LoadResult {
  LoadOutcome outcome;
  Json fields;  // the saved fields to lay over the defaults (an object)
  // When the record was read by its part index: the index (`fields` are then those of the
  // record without its parts).
  std::optional<PartIndexRead> partIndex = {};
  // Why a record that is there could not be used (see recordUnread), for people.
  std::string problem = {};
};

// Reads, parses, version-checks and migrates the record `name`, logging what the console should
// hear. With `byPartIndex`, a record stored in parts whose version needs no migration is read by
// its index, without the parts' texts. Main thread.
LoadResult loadRecord(RecordWriter& writer, const std::string& name, int version,
                      const MigrateFn& migrate, bool byPartIndex = false);

// `defaults` with every member of `loaded` laid over it, whole (a shallow merge).
Json mergeFields(Json defaults, const Json& loaded);

// The record text {"state": <stateText>, "version": n}.
std::string recordText(std::string_view stateText, int version);

// The record {"state": <the text of stateParts>, "version": n} in parts.
RecordParts recordParts(RecordParts stateParts, int version);

// What the caller of a change hears when the store works in memory only.
inline constexpr const char* kInMemoryOnly =
    "storage is unavailable: the change is kept in memory only";

// The JSON text of saved fields.
std::string dumpFields(const Json& fields);

// Posts `onSaved(error)` to the main loop, if there is a callback.
void report(RecordWriter& writer, SaveCallback onSaved, std::optional<std::string> error);

// The console warning for a change that cannot be persisted.
void warnInMemoryOnly(const std::string& name);

// Hands the write of record `name` to the writer.
void scheduleWrite(RecordWriter& writer, const std::string& name,
                   RecordWriter::Serializer serialize, SaveCallback onSaved);
void scheduleWrite(RecordWriter& writer, const std::string& name,
                   RecordWriter::PartsSerializer serialize, SaveCallback onSaved);

}  // namespace detail

template <typename State>
class PersistentStore {
 public:
  using StatePtr = std::shared_ptr<const State>;
  // Told of a change: the new and the previous state, and the change as patch ops from the
  // previous state (empty when the change was not described: then only a fresh snapshot of the
  // state brings a mirror up to date). Main thread.
  using Listener =
      std::function<void(const StatePtr& next, const StatePtr& previous, const StorePatch& patch)>;
  using ListenerId = std::uint64_t;

  // Creates the store with `defaults` and loads it from its record. `writer` must outlive the
  // store. Main thread.
  PersistentStore(StoreSpec<State> spec, RecordWriter& writer, State defaults)
      : spec_(std::make_shared<const StoreSpec<State>>(std::move(spec))), writer_(writer) {
    detail::LoadResult loaded =
        detail::loadRecord(writer, spec_->recordName, spec_->version, spec_->migrate,
                           static_cast<bool>(spec_->adoptPartIndex));
    outcome_ = loaded.outcome;
    loadProblem_ = std::move(loaded.problem);
    persistent_ = outcome_ != LoadOutcome::StorageUnavailable && !recordUnread(outcome_);
    if (outcome_ == LoadOutcome::Loaded || outcome_ == LoadOutcome::Migrated) {
      State state =
          spec_->fromFields(detail::mergeFields(spec_->toFields(defaults), loaded.fields));
      if (loaded.partIndex) spec_->adoptPartIndex(state, *loaded.partIndex, writer);
      state_ = std::make_shared<const State>(std::move(state));
    } else {
      state_ = std::make_shared<const State>(std::move(defaults));
    }
    // A migrated record is written back at once, so it carries the new version.
    if (outcome_ == LoadOutcome::Migrated) save({});
  }

  PersistentStore(const PersistentStore&) = delete;
  PersistentStore& operator=(const PersistentStore&) = delete;

  // The current state; the snapshot stays valid and unchanged. Main thread.
  const StatePtr& state() const { return state_; }

  // Replaces the state: listeners are told (with `patch`, the change as ops) and the record is
  // scheduled for writing. Handing back the current pointer (an operation that changed nothing)
  // does neither, and `onSaved` hears success. Main thread.
  void setState(StatePtr next, StorePatch patch = {}, SaveCallback onSaved = {}) {
    if (next == state_ || next == nullptr) {
      detail::report(writer_, std::move(onSaved), std::nullopt);
      return;
    }
    StatePtr previous = std::exchange(state_, std::move(next));
    save(std::move(onSaved));
    // A listener that changes the store while being told queues its change behind this one:
    // every listener hears the changes in the order they happened, so mirrors built from
    // patches stay equal to the store.
    pending_.push_back(Change{state_, std::move(previous), std::move(patch)});
    if (notifying_) return;
    notifying_ = true;
    while (!pending_.empty()) {
      Change change = std::move(pending_.front());
      pending_.pop_front();
      // A copy: a listener may subscribe or unsubscribe while being told.
      auto listeners = listeners_;
      for (const auto& [id, listener] : listeners)
        listener(change.next, change.previous, change.patch);
    }
    notifying_ = false;
  }

  // Replaces the state by one that stores the same record (e.g. with parts moved into or out of
  // memory): listeners are not told and nothing is written. Main thread.
  void replaceQuietly(StatePtr next) {
    if (next) state_ = std::move(next);
  }

  // Whether every change so far has reached the storage: no write of one is waiting or under
  // way, and the last write succeeded. Main thread.
  bool allSaved() const { return persistent_ && tally_->waiting == 0 && !tally_->lastFailed; }

  // Calls `listener` after every change. Main thread.
  ListenerId subscribe(Listener listener) {
    ListenerId id = nextListenerId_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
  }

  // Stops calling a listener; unknown ids are ignored. Main thread.
  void unsubscribe(ListenerId id) {
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
  }

  // How loading went. Main thread.
  LoadOutcome loadOutcome() const { return outcome_; }
  // Why the record could not be used, when recordUnread(loadOutcome()); else empty. Main thread.
  const std::string& loadProblem() const { return loadProblem_; }

  // Whether changes reach the storage (false: the store works in memory only). Main thread.
  bool persistent() const { return persistent_; }

  // The record's name. Any thread.
  const std::string& recordName() const { return spec_->recordName; }

 private:
  void save(SaveCallback onSaved) {
    if (persistent_) {
      ++tally_->waiting;
      onSaved = [tally = tally_,
                 onSaved = std::move(onSaved)](const std::optional<std::string>& error) {
        --tally->waiting;
        tally->lastFailed = error.has_value();
        if (onSaved) onSaved(error);
      };
    }
    if (!persistent_) {
      if (!writer_.memoryOnlyByChoice()) detail::warnInMemoryOnly(spec_->recordName);
      detail::report(writer_, std::move(onSaved), std::string(detail::kInMemoryOnly));
      return;
    }
    // The writer thread gets the store's description and an immutable snapshot; the store may be
    // gone by then.
    if (spec_->savedStateParts) {
      detail::scheduleWrite(writer_, spec_->recordName,
                            RecordWriter::PartsSerializer([spec = spec_, snapshot = state_] {
                              return detail::recordParts(spec->savedStateParts(*snapshot),
                                                         spec->version);
                            }),
                            std::move(onSaved));
      return;
    }
    detail::scheduleWrite(
        writer_, spec_->recordName, RecordWriter::Serializer([spec = spec_, snapshot = state_] {
          std::string stateText = spec->savedStateText
                                      ? spec->savedStateText(*snapshot)
                                      : detail::dumpFields(spec->toFields(*snapshot));
          return detail::recordText(stateText, spec->version);
        }),
        std::move(onSaved));
  }

  std::shared_ptr<const StoreSpec<State>> spec_;
  RecordWriter& writer_;
  StatePtr state_;
  // The writes this store is waiting for; shared with their callbacks, which may run after the
  // store is gone.
  struct SaveTally {
    int waiting = 0;
    bool lastFailed = false;
  };
  std::shared_ptr<SaveTally> tally_ = std::make_shared<SaveTally>();
  LoadOutcome outcome_ = LoadOutcome::Missing;
  std::string loadProblem_;
  bool persistent_ = true;
  std::vector<std::pair<ListenerId, Listener>> listeners_;
  struct Change {
    StatePtr next;
    StatePtr previous;
    StorePatch patch;
  };
  std::deque<Change> pending_;  // changes made while listeners are being told
  bool notifying_ = false;
  ListenerId nextListenerId_ = 1;
};

}  // namespace kivotra::app
