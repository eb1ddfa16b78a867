#include "bridge/view_bridge.h"

#include "bridge/agent_calls.h"
#include "bridge/chat_calls.h"
#include "bridge/coach_calls.h"
#include "bridge/coach_run_calls.h"
#include "bridge/config_calls.h"
#include "bridge/session_calls.h"
#include "bridge/storage_calls.h"
#include "bridge/workflow_calls.h"
#include "bridge/workflow_run_calls.h"
#include "core/base/memory.h"

namespace kivotra::bridge {

namespace {

// How long after a snapshot call its freed memory is handed back: by then its answer has gone.
constexpr std::int64_t kAfterSnapshotMs = 1000;

}  // namespace

Json engineEventJson(const base::EngineEvent& event) {
  Json json = Json::object();
  json["type"] = "engine";
  json["engine"] = event.engine;
  json["run"] = event.run;
  json["data"] = event.data;
  return json;
}

ViewBridge::ViewBridge(runtime::AppCore& core)
    : core_(core),
      publisher_(core.config(), core.sessions(), core.workflows(), core.agents(), core.coach()),
      events_(core.loop()) {
  // Serialising a snapshot for a page briefly takes several times the memory the stores hold;
  // the answer is serialised after the call returns.
  publisher_.registerCalls(calls_, [&loop = core.loop()] {
    loop.postDelayed(kAfterSnapshotMs, [] { base::returnFreedMemory(); });
  });
  registerConfigCalls(calls_, core.config(), &core.apiKeys());
  registerSessionCalls(calls_, core.sessions(), core.config());
  registerWorkflowCalls(calls_, core.workflows());
  registerWorkflowRunCalls(calls_, core);
  registerAgentCalls(calls_, core.agents());
  registerCoachCalls(calls_, core.coach());
  registerCoachRunCalls(calls_, core);
  if (core.chat()) registerChatCalls(calls_, core);
  registerStorageCalls(calls_, core);

  publisher_.setSink([this](const Json& event) { events_.push(event); });
  core.setEngineEventSink(
      [this](const base::EngineEvent& event) { events_.push(engineEventJson(event)); });
  calls_.setBeforeAnswer([this] { events_.flush(); });
}

ViewBridge::~ViewBridge() {
  // Answers still on their way find nothing to flush.
  calls_.setBeforeAnswer({});
  core_.setEngineEventSink({});
  publisher_.setSink({});
}

}  // namespace kivotra::bridge
