/*
 * Mirrors five stores to the page: each change becomes one numbered event, and snapshot() gives
 * the starting point those events apply to. The callback that watch adds to a store sends the
 * whole fields when the store gives no patch; otherwise it rewrites the patch with viewPatch and
 * publishes what is left. Snapshots and resets go through viewFields, so viewFields and viewPatch
 * must describe the same page form of a store, or ops would be applied to fields the page does not
 * have. The stores share one counter, so an event's number gives its place among the changes of
 * all five.
 */
#include "bridge/store_publisher.h"

#include <utility>

#include "bridge/list_view.h"
#include "core/app/item_list.h"
#include "core/base/json_util.h"
#include "core/chat/session_records.h"
#include "core/coach/coach_records.h"
#include "core/model/request_log.h"

namespace kivotra::bridge {
namespace {

// Both lists use the same three member names, since events tell the stores apart by store name.
// The names must agree with the lists given to otherMembers below, or a member would appear twice
// or be lost.
constexpr ListViewNames kSessionsView{"sessions", "currentSessionId", "currentSession"};
constexpr ListViewNames kCoachView{"sessions", "currentSessionId", "currentSession"};

// The members of a state's `extra` that are not among `known`.
Json otherMembers(const Json& extra, std::initializer_list<const char*> known) {
  Json fields = Json::object();
  // An `extra` that is no object adds no members. With {"sessions": [], "note": 1} and the three
  // known names, the result is {"note": 1}.
  if (!extra.is_object()) return fields;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    bool isKnown = false;
    for (const char* name : known)
      isKnown = isKnown || it.key() == name;
    if (!isKnown) fields[it.key()] = it.value();
  }
  return fields;
}

// The chats: summaries, and the current chat whole with its speed dots in their compact form.
class SessionsSource final : public ListViewSource {
 public:
  // Keeps a reference, so the source must not outlive the state. The functions below build it as a
  // temporary for a single call.
  explicit SessionsSource(const chat::SessionState& state) : state_(state) {}
  std::size_t size() const override { return state_.sessions.size(); }
  const std::string& id(std::size_t index) const override { return state_.sessions[index]->id; }
  Json summary(std::size_t index) const override {
    return chat::sessionSummaryJson(*state_.sessions[index]);
  }
  Json whole(std::size_t index) const override {
    return chat::sessionToJson(*state_.sessions[index], chat::DotsForm::Compact);
  }
  const std::optional<std::string>& currentId() const override { return state_.currentSessionId; }
  Json otherFields() const override {
    return otherMembers(state_.extra, {"sessions", "currentSessionId", "currentSession"});
  }

 private:
  const chat::SessionState& state_;
};

// The coach's tasks: summaries, and the current task whole.
class CoachSource final : public ListViewSource {
 public:
  explicit CoachSource(const coach::CoachState& state) : state_(state) {}
  std::size_t size() const override { return state_.sessions.size(); }
  const std::string& id(std::size_t index) const override { return state_.sessions[index]->id; }
  Json summary(std::size_t index) const override {
    const coach::OptimizationTask& task = *state_.sessions[index];
    Json summary = base::objectWithRoom(6);
    summary["id"] = task.id;
    summary["name"] = task.name;
    summary["status"] = task.status;
    summary["createdAt"] = task.createdAt;
    summary["updatedAt"] = task.updatedAt;
    // Only the count goes into the summary; the rounds themselves travel with the current task,
    // through whole().
    summary["roundCount"] = task.iterations.size();
    return summary;
  }
  Json whole(std::size_t index) const override { return coach::toJson(*state_.sessions[index]); }
  const std::optional<std::string>& currentId() const override { return state_.currentSessionId; }
  Json otherFields() const override {
    return otherMembers(state_.extra, {"sessions", "currentSessionId", "currentSession"});
  }

 private:
  const coach::CoachState& state_;
};

// A model configuration as the page sees it: its key masked as the request log masks it (the
// page never holds a key, so no view can show one), and whether the keyring keeps it.
Json configView(const model::ModelConfig& config) {
  Json view = model::modelConfigToJson(config);
  // Set after the conversion, so the mask replaces any key the conversion wrote.
  view["apiKey"] = model::maskSecret(config.apiKey);
  // Added only when true; the page has to read a missing member as false.
  if (config.apiKeyInKeyring) view["apiKeyInKeyring"] = true;
  return view;
}

// The page's form of a configuration object of the store's fields or patches, by its id.
Json configViewOf(const Json& stored, const app::ConfigState& state) {
  if (!stored.is_object()) return stored;
  // A configuration found by id is shown as it stands in `state`, not as `stored` has it, so it
  // also gets the keyring mark. One that is not found keeps its stored members, with only the key
  // masked.
  if (auto config = app::findById(state.configs, base::stringOr(stored, "id", "")))
    return configView(*config);
  Json view = stored;
  view["apiKey"] = model::maskSecret(base::stringOr(stored, "apiKey", ""));
  return view;
}

// The general form serves the stores whose saved fields are shown unchanged: workflows and agents.
// A specialisation has to be declared before the code that uses it, so a new one belongs here,
// above watch and snapshot.
template <typename Store>
Json viewFields(const typename Store::StatePtr::element_type& state) {
  return Store::toFields(state);
}
template <>
Json viewFields<app::ConfigStore>(const app::ConfigState& state) {
  Json fields = app::ConfigStore::toFields(state);
  Json configs = Json::array();
  for (const auto& config : state.configs)
    configs.push_back(configView(*config));
  // Replaces the list from toFields as a whole, so the page gets the masked configurations instead
  // of the stored ones.
  fields["configs"] = std::move(configs);
  return fields;
}
template <>
Json viewFields<chat::SessionStore>(const chat::SessionState& state) {
  return listViewFields(kSessionsView, SessionsSource(state));
}
template <>
Json viewFields<coach::CoachStore>(const coach::CoachState& state) {
  return listViewFields(kCoachView, CoachSource(state));
}

// Stores mirrored with their saved fields need no rewriting, so their patch goes out as the store
// described it. A store with its own viewFields needs its own viewPatch as well.
template <typename Store>
app::StorePatch viewPatch(const typename Store::StatePtr::element_type&,
                          const typename Store::StatePtr::element_type&,
                          const app::StorePatch& patch) {
  return patch;
}
template <>
app::StorePatch viewPatch<app::ConfigStore>(const app::ConfigState& next, const app::ConfigState&,
                                            const app::StorePatch& patch) {
  // Changed on a copy, since the store's patch is only lent to the subscriber.
  app::StorePatch view = patch;
  for (app::PatchOp& op : view) {
    // Removals, and ops outside "configs", go out as they are.
    if (op.kind == app::PatchOp::Kind::Remove || op.path.empty() || op.path[0] != "configs")
      continue;
    // The path's length tells how much of the list an op carries. ["configs"] with a list replaces
    // all of it, so each element is converted.
    if (op.path.size() == 1 && op.value.is_array()) {
      for (Json& config : op.value)
        config = configViewOf(config, next);
    } else if (op.path.size() == 1 || op.path.size() == 2) {
      // One configuration, either at ["configs"] itself or at a place in it such as ["configs",
      // 2].
      op.value = configViewOf(op.value, next);
    } else if (op.path.size() == 3 && op.path[2] == "apiKey" && op.value.is_string()) {
      // A change of the key alone, such as ["configs", 2, "apiKey"]. Other members at this depth,
      // such as a name, pass unchanged.
      op.value = model::maskSecret(op.value.get<std::string>());
    }
  }
  return view;
}
template <>
app::StorePatch viewPatch<chat::SessionStore>(const chat::SessionState& next,
                                              const chat::SessionState& previous,
                                              const app::StorePatch& patch) {
  return listViewPatch(kSessionsView, SessionsSource(next), SessionsSource(previous), patch);
}
template <>
app::StorePatch viewPatch<coach::CoachStore>(const coach::CoachState& next,
                                             const coach::CoachState& previous,
                                             const app::StorePatch& patch) {
  return listViewPatch(kCoachView, CoachSource(next), CoachSource(previous), patch);
}

}  // namespace

StorePublisher::StorePublisher(app::ConfigStore& config, chat::SessionStore& sessions,
                               workflow::WorkflowStore& workflows, agent::AgentStore& agents,
                               coach::CoachStore& coach)
    : config_(config), sessions_(sessions), workflows_(workflows), agents_(agents), coach_(coach) {
  // The names must equal the keys that snapshot() writes, because the page uses them to find the
  // store an event applies to.
  watch(config_, "config");
  watch(sessions_, "sessions");
  watch(workflows_, "workflows");
  watch(agents_, "agents");
  watch(coach_, "coach");
}

// The callbacks hold `this`, so they are removed before the members they use are destroyed.
StorePublisher::~StorePublisher() {
  for (auto& unsubscribe : unsubscribe_)
    unsubscribe();
}

template <typename Store>
void StorePublisher::watch(Store& store, const char* name) {
  // The callback keeps `name` as a bare pointer, which works because the callers pass string
  // literals.
  auto id = store.subscribe(
      [this, name](const auto& next, const auto& previous, const app::StorePatch& patch) {
        // An empty patch means that the store changed without saying how, not that nothing
        // changed, so the whole fields are sent.
        if (patch.empty()) return publishReset(name, viewFields<Store>(*next));
        app::StorePatch view = viewPatch<Store>(*next, *previous, patch);
        // A change the page does not show (inside a chat that is not open) is not sent, and
        // takes no number.
        if (!view.empty()) publish(name, view);
      });
  // Wrapped in a function without arguments so that stores of different types fit in one list.
  unsubscribe_.push_back([&store, id] { store.unsubscribe(id); });
}

void StorePublisher::publish(const char* name, const app::StorePatch& patch) {
  // Counted before the sink is checked, so changes made while nobody listens still show in the
  // next snapshot. If seq_ is 4 and a change comes without a sink, the next snapshot says 5 and
  // the next event is 6.
  ++seq_;
  if (!sink_) return;
  Json event = {{"type", "store"}, {"store", name}, {"seq", seq_}};
  Json ops = Json::array();
  for (const app::PatchOp& op : patch)
    ops.push_back(app::patchOpJson(op));
  event["ops"] = std::move(ops);
  sink_(event);
}

void StorePublisher::publishReset(const char* name, Json fields) {
  ++seq_;
  if (!sink_) return;
  Json event = {{"type", "store"}, {"store", name}, {"seq", seq_}};
  event["reset"] = true;
  // Moved, since the fields can be a store's whole content.
  event["state"] = std::move(fields);
  sink_(event);
}

Json StorePublisher::snapshot() const {
  // Built member by member: a JSON initializer list copies every value it is given, and the
  // stores' fields are the whole history.
  Json stores = base::objectWithRoom(5);
  stores["config"] = viewFields<app::ConfigStore>(*config_.state());
  stores["sessions"] = viewFields<chat::SessionStore>(*sessions_.state());
  stores["workflows"] = viewFields<workflow::WorkflowStore>(*workflows_.state());
  stores["agents"] = viewFields<agent::AgentStore>(*agents_.state());
  stores["coach"] = viewFields<coach::CoachStore>(*coach_.state());
  Json snapshot = Json::object();
  // The number belongs to the states read above: both are taken in one call on the main thread, so
  // no change can come between them.
  snapshot["seq"] = seq_;
  snapshot["stores"] = std::move(stores);
  return snapshot;
}

void StorePublisher::registerCalls(CallRegistry& registry, std::function<void()> afterSnapshot) {
  registry.addSync("stores.snapshot",
                   [this, afterSnapshot = std::move(afterSnapshot)](const Json&) {
                     CallOutcome outcome = CallOutcome::success(snapshot());
                     // Runs before the answer is returned to the registry, so it must not count on
                     // the answer having been sent.
                     if (afterSnapshot) afterSnapshot();
                     return outcome;
                   });
}

}  // namespace kivotra::bridge
