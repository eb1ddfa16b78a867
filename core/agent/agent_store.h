#pragma once
// AgentStore: every agent of the user, in the record "kivotra-agents" (version 0, no migration;
// saved fields `agents`, `currentAgentId` and `activeAgentId`). Two pointers select agents: the
// current one is edited on the agent page and gives workflow runs their context; the active one
// is switched on for the chat (none: the chat runs without an agent). Stored specs are loaded as
// they were written; consumers normalise them where they need a complete document.
//
// Every change is also described as a StorePatch (paths from the root of toFields()), which the
// view bridge forwards to the UI's mirror without comparing states.
//
// All members are for the main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_spec.h"
#include "core/app/persistent_store.h"
#include "core/app/store_patch.h"
#include "core/base/json.h"

namespace kivotra::agent {

// One element of `agents`: an id of its own (distinct from anything inside the document) and the
// agent document.
struct AgentEntry {
  std::string id;
  AgentSpec spec;
  Json extra = Json::object();  // entry members this version does not know, written back as read

  bool operator==(const AgentEntry& other) const = default;
};
using AgentEntryPtr = std::shared_ptr<const AgentEntry>;

// The store's state; entries are immutable and shared between states.
struct AgentState {
  std::vector<AgentEntryPtr> agents;  // newest first
  std::optional<std::string> currentAgentId;
  std::optional<std::string> activeAgentId;
  Json extra = Json::object();  // saved fields this version does not know, written back as read
};

class AgentStore {
 public:
  static constexpr const char* kRecordName = "kivotra-agents";
  static constexpr int kVersion = 0;

  using StatePtr = std::shared_ptr<const AgentState>;
  using Listener = app::PersistentStore<AgentState>::Listener;
  using ListenerId = app::PersistentStore<AgentState>::ListenerId;
  // Milliseconds since the epoch: the time that specs are stamped with.
  using Clock = std::function<std::int64_t()>;

  // Creates the store and loads it from its record. `writer` must outlive it; `now` defaults to
  // the system clock.
  explicit AgentStore(app::RecordWriter& writer, Clock now = {});

  // The current state.
  const StatePtr& state() const { return store_.state(); }

  // The first entry with `id`, or null.
  AgentEntryPtr findAgent(std::string_view id) const;
  // The entry `currentAgentId` names, or null.
  AgentEntryPtr currentAgent() const;
  // The entry `activeAgentId` names, or null (the chat then runs without an agent).
  AgentEntryPtr activeAgent() const;

  // Puts {new id, createAgentSpec()} first and makes it current; it also becomes active when no
  // agent was active. Returns the new id.
  std::string createAgent(app::SaveCallback onSaved = {});

  // As createAgent, with normalizeAgentSpec(document) as the document. Returns the new id.
  std::string importAgent(const Json& document, app::SaveCallback onSaved = {});

  // Each member of `patch` replaces the document's member whole and `updated_at` becomes now; the
  // result is not normalised. A patch that is no object only moves `updated_at`. Unknown id:
  // nothing changes.
  void updateAgent(std::string_view id, const Json& patch, app::SaveCallback onSaved = {});

  // Removes the entry; a current agent gives way to the first remaining entry (or none), an
  // active one to none. Unknown id: nothing changes.
  void deleteAgent(std::string_view id, app::SaveCallback onSaved = {});

  // Sets `currentAgentId` (null for none); the id is not checked.
  void setCurrentAgent(std::optional<std::string> id, app::SaveCallback onSaved = {});

  // Sets `activeAgentId` (null: the chat runs without an agent); the id is not checked.
  void setActiveAgent(std::optional<std::string> id, app::SaveCallback onSaved = {});

  // Replaces the whole state (saved like any change; the patch sets each changed field).
  void setState(StatePtr next, app::SaveCallback onSaved = {});

  // Calls `listener` after every change with the new and the previous state and the change as
  // patch ops (the view bridge forwards them to the UI's mirror as they are).
  ListenerId subscribe(Listener listener) { return store_.subscribe(std::move(listener)); }
  // Stops calling a listener; unknown ids are ignored.
  void unsubscribe(ListenerId id) { store_.unsubscribe(id); }

  // How loading went, and whether changes reach the storage.
  app::LoadOutcome loadOutcome() const { return store_.loadOutcome(); }
  bool persistent() const { return store_.persistent(); }

  // The saved fields of `state`: `agents` ({id, spec, …} each), `currentAgentId`,
  // `activeAgentId`, then the unknown fields. Free-threaded.
  static Json toFields(const AgentState& state);

  // The state stored as `fields`, specs as written: entries that are no objects are dropped, an
  // entry without an id gets a new one, pointers that are no texts read as null.
  static AgentState fromFields(const Json& fields);

  // One entry as stored. Free-threaded.
  static Json entryJson(const AgentEntry& entry);

 private:
  // Makes `next` the state, described by `patch` (the current state: nothing changes).
  void commit(StatePtr next, app::StorePatch patch, app::SaveCallback onSaved);
  std::string addEntry(AgentSpec spec, app::SaveCallback onSaved);
  std::int64_t now() const;

  app::PersistentStore<AgentState> store_;
  Clock now_;
};

}  // namespace kivotra::agent
