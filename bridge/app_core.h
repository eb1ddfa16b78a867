#pragma once
// AppCore: everything the views drive, built once per process — the record storage in the data
// folder, its writer, the five stores, the publisher of their changes, the chat engine and the
// call registry with the store and chat calls. The window (and later serve mode) only carries
// calls and events.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/call_registry.h"
#include "bridge/store_publisher.h"
#include "core/agent/agent_store.h"
#include "core/app/config_store.h"
#include "core/app/record_writer.h"
#include "core/base/event_loop.h"
#include "core/base/json.h"
#include "core/chat/chat_engine.h"
#include "core/chat/session_store.h"
#include "core/coach/coach_store.h"
#include "core/model/host_port.h"
#include "core/workflow/workflow_store.h"

namespace kivotra::bridge {

// Receives each engine event ({"type": "chat", …}) for the page. Main thread.
using EngineEventSink = std::function<void(const Json& event)>;

class AppCore {
 public:
  // Opens the storage in `dataDir` and loads the stores from it. Without a data folder (quietly:
  // a run that keeps nothing), or when the storage cannot be opened (logged on the console at
  // every change), the stores work in memory only.
  // `loop` receives the writer's callbacks and paces the engines; it must outlive this object.
  // With `host` (which must outlive this object too) the chat engine runs its model calls
  // through it and the chat calls are added; without one there is no chat engine. Main thread.
  AppCore(const std::optional<std::filesystem::path>& dataDir, base::EventLoop& loop,
          model::HostPort* host = nullptr);
  // Stops running answers (settled as stopped), then writes every pending change before the
  // stores go: a clean exit keeps everything. Main thread.
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  app::ConfigStore& config() { return *config_; }
  chat::SessionStore& sessions() { return *sessions_; }
  workflow::WorkflowStore& workflows() { return *workflows_; }
  agent::AgentStore& agents() { return *agents_; }
  coach::CoachStore& coach() { return *coach_; }
  StorePublisher& publisher() { return *publisher_; }
  // The chat engine, or null without a host.
  chat::ChatEngine* chat() { return chat_.get(); }
  // Where engine events go from now on (empty: nowhere). Main thread.
  void setEngineEventSink(EngineEventSink sink) { engineSink_ = std::move(sink); }
  // The calls the views make: `stores.snapshot` and the store operations.
  CallRegistry& calls() { return calls_; }
  // Whether changes reach the storage in the data folder.
  bool persistent() const { return writer_->available(); }

  // Blocks until every change so far is written. Main thread.
  void flush() { writer_->flush(); }

 private:
  std::unique_ptr<app::RecordWriter> writer_;
  std::unique_ptr<app::ConfigStore> config_;
  std::unique_ptr<chat::SessionStore> sessions_;
  std::unique_ptr<workflow::WorkflowStore> workflows_;
  std::unique_ptr<agent::AgentStore> agents_;
  std::unique_ptr<coach::CoachStore> coach_;
  std::unique_ptr<StorePublisher> publisher_;
  std::unique_ptr<chat::ChatEngine> chat_;
  EngineEventSink engineSink_;
  CallRegistry calls_;
};

}  // namespace kivotra::bridge
