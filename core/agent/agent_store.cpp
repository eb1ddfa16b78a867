/*
 * Each change copies the current AgentState, edits the copy and passes it to commit() with ops
 * that describe the same edit. The copy is shallow: entries are shared pointers to const, so a
 * changed agent gets a new entry and earlier states keep the old one. Op paths follow the layout
 * that toFields() writes, so a change to that layout must be made in fromFields() and in the
 * op-building methods too. Requests that change nothing still end in commit(), with the current
 * state and no ops.
 */
#include "core/agent/agent_store.h"

#include <utility>

#include "core/app/item_list.h"
#include "core/base/json_util.h"
#include "core/base/uuid.h"

namespace kivotra::agent {
namespace {

using app::PatchOp;
using app::StorePatch;

app::StoreSpec<AgentState> agentSpec() {
  app::StoreSpec<AgentState> spec;
  spec.recordName = AgentStore::kRecordName;
  spec.version = AgentStore::kVersion;
  spec.toFields = &AgentStore::toFields;
  spec.fromFields = &AgentStore::fromFields;
  return spec;
}

Json pointerJson(const std::optional<std::string>& id) {
  return id ? Json(*id) : Json(nullptr);
}

// An empty string still counts as a set pointer; only a missing member or one of another type
// gives nullopt.
std::optional<std::string> pointerFrom(const Json& fields, std::string_view key) {
  const Json* member = base::findMember(fields, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

PatchOp setOp(Json path, Json value) {
  return PatchOp{PatchOp::Kind::Set, std::move(path), std::move(value)};
}

}  // namespace

// The two conversion functions are static, so store_ can load its record before now_ is
// initialised.
AgentStore::AgentStore(app::RecordWriter& writer, Clock now)
    : store_(agentSpec(), writer, AgentState{}), now_(std::move(now)) {}

std::int64_t AgentStore::now() const {
  // Calling an empty std::function would throw, hence the fallback.
  return now_ ? now_() : base::nowEpochMs();
}

Json AgentStore::entryJson(const AgentEntry& entry) {
  Json stored = Json::object();
  stored["id"] = entry.id;
  stored["spec"] = entry.spec.json();
  // `extra` can never override the entry's own `id` or `spec`, even if it holds members with those
  // names.
  for (auto it = entry.extra.begin(); it != entry.extra.end(); ++it)
    if (it.key() != "id" && it.key() != "spec") stored[it.key()] = it.value();
  return stored;
}

Json AgentStore::toFields(const AgentState& state) {
  Json fields = Json::object();
  Json agents = Json::array();
  for (const AgentEntryPtr& entry : state.agents)
    agents.push_back(entryJson(*entry));
  fields["agents"] = std::move(agents);
  fields["currentAgentId"] = pointerJson(state.currentAgentId);
  fields["activeAgentId"] = pointerJson(state.activeAgentId);
  // The three known fields are already in place here, so a member of the same name in `extra`
  // loses to them.
  for (auto it = state.extra.begin(); it != state.extra.end(); ++it)
    if (!fields.contains(it.key())) fields[it.key()] = it.value();
  return fields;
}

AgentState AgentStore::fromFields(const Json& fields) {
  AgentState state;
  if (const Json* agents = base::findMember(fields, "agents"); agents && agents->is_array()) {
    for (const Json& stored : *agents) {
      if (!stored.is_object()) continue;
      AgentEntry entry;
      entry.id = base::stringOr(stored, "id", "");
      // Every operation finds agents by id; one without an id could never be changed or deleted.
      if (entry.id.empty()) entry.id = base::newUuid();
      const Json* spec = base::findMember(stored, "spec");
      // A missing spec becomes an empty object, but one of another JSON type is held as it is, so
      // code that reads entries cannot assume an object.
      entry.spec = AgentSpec(spec ? *spec : Json::object());
      // entryJson() writes these back, so members unknown here survive a load and a save.
      entry.extra = base::unknownMembers(stored, {"id", "spec"});
      state.agents.push_back(std::make_shared<const AgentEntry>(std::move(entry)));
    }
  }
  state.currentAgentId = pointerFrom(fields, "currentAgentId");
  state.activeAgentId = pointerFrom(fields, "activeAgentId");
  state.extra = base::unknownMembers(fields, {"agents", "currentAgentId", "activeAgentId"});
  return state;
}

AgentEntryPtr AgentStore::findAgent(std::string_view id) const {
  return app::findById(state()->agents, id);
}

AgentEntryPtr AgentStore::currentAgent() const {
  // The id may name no entry, because setCurrentAgent() stores it unchecked; the lookup then gives
  // null.
  const auto& id = state()->currentAgentId;
  return id ? findAgent(*id) : nullptr;
}

AgentEntryPtr AgentStore::activeAgent() const {
  const auto& id = state()->activeAgentId;
  return id ? findAgent(*id) : nullptr;
}

// With agents [A, B] and none active, adding N gives [N, A, B] with N current and active, in three
// ops. Had B been active, it would stay so and the third op would be left out.
std::string AgentStore::addEntry(AgentSpec spec, app::SaveCallback onSaved) {
  auto entry = std::make_shared<AgentEntry>();
  entry->id = base::newUuid();
  entry->spec = std::move(spec);
  std::string id = entry->id;

  auto next = std::make_shared<AgentState>(*state());
  next->agents.insert(next->agents.begin(), entry);
  next->currentAgentId = id;
  StorePatch patch;
  // Index 0 is the same place as agents.begin() above; the two must agree or the mirror's order
  // would differ from the state's.
  patch.push_back(PatchOp{PatchOp::Kind::Insert, Json::array({"agents"}), entryJson(*entry), 0});
  patch.push_back(app::setIdOp("currentAgentId", id));
  // The user's first agent is switched on for the chat at once; a later one leaves the chat's
  // agent as it is.
  if (!next->activeAgentId) {
    next->activeAgentId = id;
    patch.push_back(app::setIdOp("activeAgentId", id));
  }
  commit(std::move(next), std::move(patch), std::move(onSaved));
  return id;
}

std::string AgentStore::createAgent(app::SaveCallback onSaved) {
  return addEntry(createAgentSpec(now()), std::move(onSaved));
}

std::string AgentStore::importAgent(const Json& document, app::SaveCallback onSaved) {
  return addEntry(normalizeAgentSpec(document, now()), std::move(onSaved));
}

// A patch {"agent_name": "X"} gives two ops, one for `spec.agent_name` and one for
// `spec.updated_at` below the entry's path, so the rest of the document is not sent. A null in the
// patch is stored as null; it does not remove the member.
void AgentStore::updateAgent(std::string_view id, const Json& patch, app::SaveCallback onSaved) {
  std::vector<AgentEntryPtr> agents;
  StorePatch ops;
  // Formatted once, so that the document and its op carry the same text.
  std::string updatedAt = base::formatIsoTime(now());
  bool updated = app::editById(
      state()->agents, agents, Json::array({"agents"}), id, ops,
      [&](const AgentEntryPtr& current, const Json& path, StorePatch& out) {
        Json spec = current->spec.json().is_object() ? current->spec.json() : Json::object();
        Json changed = Json::object();
        if (patch.is_object()) {
          for (auto it = patch.begin(); it != patch.end(); ++it) {
            spec[it.key()] = it.value();
            changed[it.key()] = it.value();
          }
        }
        // Set after the patch's members, so an `updated_at` in the patch is overridden.
        spec["updated_at"] = updatedAt;
        changed["updated_at"] = updatedAt;
        // Copying the entry keeps its id and `extra`; the original is shared with earlier states
        // and must not be edited.
        auto entry = std::make_shared<AgentEntry>(*current);
        entry->spec = AgentSpec(std::move(spec));
        for (auto it = changed.begin(); it != changed.end(); ++it) {
          Json member = path;
          member.push_back("spec");
          member.push_back(it.key());
          out.push_back(setOp(std::move(member), it.value()));
        }
        return AgentEntryPtr(std::move(entry));
      });
  // Going through commit() hands `onSaved` to the store even though there is nothing to change.
  if (!updated) return commit(state(), {}, std::move(onSaved));
  auto next = std::make_shared<AgentState>(*state());
  next->agents = std::move(agents);
  commit(std::move(next), std::move(ops), std::move(onSaved));
}

void AgentStore::deleteAgent(std::string_view id, app::SaveCallback onSaved) {
  // This reference holds until the commit at the end, since the store keeps its present state
  // until then.
  const AgentState& current = *state();
  auto next = std::make_shared<AgentState>(current);
  StorePatch patch = app::eraseById(next->agents, Json::array({"agents"}), id);
  if (patch.empty()) return commit(state(), {}, std::move(onSaved));
  if (current.currentAgentId == id) {
    // Taken after the erase, so it cannot name the removed entry: deleting current A from [A, B,
    // C] makes B current, and deleting current C makes A current.
    next->currentAgentId = app::firstId(next->agents);
    patch.push_back(app::setIdOp("currentAgentId", next->currentAgentId));
  }
  // The chat goes back to no agent; another agent taking its place unasked would change what
  // every chat request carries.
  if (current.activeAgentId == id) {
    next->activeAgentId = std::nullopt;
    patch.push_back(app::setIdOp("activeAgentId", std::nullopt));
  }
  commit(std::move(next), std::move(patch), std::move(onSaved));
}

void AgentStore::setCurrentAgent(std::optional<std::string> id, app::SaveCallback onSaved) {
  if (state()->currentAgentId == id) return commit(state(), {}, std::move(onSaved));
  auto next = std::make_shared<AgentState>(*state());
  next->currentAgentId = std::move(id);
  // Reads the pointer back from `next`, because `id` has been moved from.
  StorePatch patch{app::setIdOp("currentAgentId", next->currentAgentId)};
  commit(std::move(next), std::move(patch), std::move(onSaved));
}

void AgentStore::setActiveAgent(std::optional<std::string> id, app::SaveCallback onSaved) {
  if (state()->activeAgentId == id) return commit(state(), {}, std::move(onSaved));
  auto next = std::make_shared<AgentState>(*state());
  next->activeAgentId = std::move(id);
  StorePatch patch{app::setIdOp("activeAgentId", next->activeAgentId)};
  commit(std::move(next), std::move(patch), std::move(onSaved));
}

void AgentStore::setState(StatePtr next, app::SaveCallback onSaved) {
  // This compares pointers, not contents: a separate but equal state is still committed, with an
  // empty patch.
  if (next == nullptr || next == state()) return commit(state(), {}, std::move(onSaved));
  // Comparison is by top-level saved field, so a change to one agent's name sets the whole
  // `agents` list.
  Json before = toFields(*state());
  Json after = toFields(*next);
  StorePatch patch;
  for (auto it = after.begin(); it != after.end(); ++it) {
    const Json* old = base::findMember(before, it.key());
    if (old == nullptr || *old != it.value())
      patch.push_back(setOp(Json::array({it.key()}), it.value()));
  }
  // toFields() always writes the three known fields, a null pointer included, so only members of
  // `extra` can be removed here.
  for (auto it = before.begin(); it != before.end(); ++it)
    if (!after.contains(it.key()))
      patch.push_back(PatchOp{PatchOp::Kind::Remove, Json::array({it.key()}), nullptr});
  commit(std::move(next), std::move(patch), std::move(onSaved));
}

// The patch must describe the whole step from the present state to `next`, because listeners
// receive it as the account of the change.
void AgentStore::commit(StatePtr next, app::StorePatch patch, app::SaveCallback onSaved) {
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
}

}  // namespace kivotra::agent
