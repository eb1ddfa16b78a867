#pragma once
// The view protocol's store side: a snapshot of every store under one global sequence number,
// then one event per store change, in change order, each carrying the next number. A view
// mirrors the stores by taking the snapshot and applying every event whose number is above it.
//
// Events:
//   {"type": "store", "store": name, "seq": n, "ops": [op…]}          a described change
//   {"type": "store", "store": name, "seq": n, "reset": true, "state": fields}
//                                                                      a change the store did not
//                                                                      describe: replace it whole
// with names "config", "sessions", "workflows", "agents", "coach", and ops as patchOpJson writes
// them, applying to the store's fields as the page mirrors them: the saved fields, but for the
// chats and the coach's tasks, which the page mirrors as summaries and the current one whole
// (list_view.h).
#include <cstdint>
#include <functional>
#include <vector>

#include "bridge/call_registry.h"
#include "core/agent/agent_store.h"
#include "core/app/config_store.h"
#include "core/base/json.h"
#include "core/chat/session_store.h"
#include "core/coach/coach_store.h"
#include "core/workflow/workflow_store.h"

namespace kivotra::bridge {

using StoreEventSink = std::function<void(const Json& event)>;

class StorePublisher {
 public:
  // Subscribes to every store; the stores must outlive this object. Main thread.
  StorePublisher(app::ConfigStore& config, chat::SessionStore& sessions,
                 workflow::WorkflowStore& workflows, agent::AgentStore& agents,
                 coach::CoachStore& coach);
  ~StorePublisher();
  StorePublisher(const StorePublisher&) = delete;
  StorePublisher& operator=(const StorePublisher&) = delete;

  // Where events go from now on (empty: nowhere; the sequence number still counts). Main thread.
  void setSink(StoreEventSink sink) { sink_ = std::move(sink); }

  // {"seq": n, "stores": {"config": fields, "sessions": …, "workflows": …, "agents": …,
  // "coach": …}}: the fields the page mirrors of every store after the change numbered n. Main
  // thread.
  Json snapshot() const;

  // The number of the last change (0 before any). Main thread.
  std::uint64_t seq() const { return seq_; }

  // Adds `stores.snapshot` (no arguments) → snapshot(); `afterSnapshot` runs after each one is
  // made. Main thread.
  void registerCalls(CallRegistry& registry, std::function<void()> afterSnapshot = {});

 private:
  template <typename Store>
  void watch(Store& store, const char* name);
  void publish(const char* name, const app::StorePatch& patch);
  void publishReset(const char* name, Json fields);

  app::ConfigStore& config_;
  chat::SessionStore& sessions_;
  workflow::WorkflowStore& workflows_;
  agent::AgentStore& agents_;
  coach::CoachStore& coach_;
  std::uint64_t seq_ = 0;
  StoreEventSink sink_;
  std::vector<std::function<void()>> unsubscribe_;
};

}  // namespace kivotra::bridge
