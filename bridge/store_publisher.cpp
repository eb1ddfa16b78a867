#include "bridge/store_publisher.h"

#include <utility>

#include "core/base/json_util.h"

namespace kivotra::bridge {

StorePublisher::StorePublisher(app::ConfigStore& config, chat::SessionStore& sessions,
                               workflow::WorkflowStore& workflows, agent::AgentStore& agents,
                               coach::CoachStore& coach)
    : config_(config), sessions_(sessions), workflows_(workflows), agents_(agents), coach_(coach) {
  watch(config_, "config");
  watch(sessions_, "sessions");
  watch(workflows_, "workflows");
  watch(agents_, "agents");
  watch(coach_, "coach");
}

StorePublisher::~StorePublisher() {
  for (auto& unsubscribe : unsubscribe_)
    unsubscribe();
}

template <typename Store>
void StorePublisher::watch(Store& store, const char* name) {
  auto id =
      store.subscribe([this, name](const auto& next, const auto&, const app::StorePatch& patch) {
        publish(name, patch, [&next] { return Store::toFields(*next); });
      });
  unsubscribe_.push_back([&store, id] { store.unsubscribe(id); });
}

void StorePublisher::publish(const char* name, const app::StorePatch& patch,
                             const std::function<Json()>& fields) {
  ++seq_;
  if (!sink_) return;
  Json event = {{"type", "store"}, {"store", name}, {"seq", seq_}};
  if (patch.empty()) {
    event["reset"] = true;
    event["state"] = fields();
  } else {
    Json ops = Json::array();
    for (const app::PatchOp& op : patch)
      ops.push_back(app::patchOpJson(op));
    event["ops"] = std::move(ops);
  }
  sink_(event);
}

Json StorePublisher::snapshot() const {
  // Built member by member: a JSON initializer list copies every value it is given, and the
  // stores' fields are the whole history.
  Json stores = base::objectWithRoom(5);
  stores["config"] = app::ConfigStore::toFields(*config_.state());
  stores["sessions"] = chat::SessionStore::snapshotFields(*sessions_.state());
  stores["workflows"] = workflow::WorkflowStore::toFields(*workflows_.state());
  stores["agents"] = agent::AgentStore::toFields(*agents_.state());
  stores["coach"] = coach::CoachStore::toFields(*coach_.state());
  Json snapshot = Json::object();
  snapshot["seq"] = seq_;
  snapshot["stores"] = std::move(stores);
  return snapshot;
}

void StorePublisher::registerCalls(CallRegistry& registry, std::function<void()> afterSnapshot) {
  registry.addSync("stores.snapshot",
                   [this, afterSnapshot = std::move(afterSnapshot)](const Json&) {
                     CallOutcome outcome = CallOutcome::success(snapshot());
                     if (afterSnapshot) afterSnapshot();
                     return outcome;
                   });
}

}  // namespace kivotra::bridge
