#pragma once
// AppCore: everything the views drive, built once per process — the record storage in the data
// folder, its writer, the five stores, the publisher of their changes and the call registry
// with the store calls. The window (and later serve mode) only carries calls and events.
#include <filesystem>
#include <memory>
#include <optional>

#include "bridge/call_registry.h"
#include "bridge/store_publisher.h"
#include "core/agent/agent_store.h"
#include "core/app/config_store.h"
#include "core/app/record_writer.h"
#include "core/base/event_loop.h"
#include "core/chat/session_store.h"
#include "core/coach/coach_store.h"
#include "core/workflow/workflow_store.h"

namespace kivotra::bridge {

class AppCore {
 public:
  // Opens the storage in `dataDir` and loads the stores from it. Without a data folder, or when
  // the storage cannot be opened (logged once on the console), the stores work in memory only.
  // `loop` receives the writer's callbacks and must outlive this object. Main thread.
  AppCore(const std::optional<std::filesystem::path>& dataDir, base::EventLoop& loop);
  // Writes every pending change before the stores go: a clean exit keeps everything. Main thread.
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  app::ConfigStore& config() { return *config_; }
  chat::SessionStore& sessions() { return *sessions_; }
  workflow::WorkflowStore& workflows() { return *workflows_; }
  agent::AgentStore& agents() { return *agents_; }
  coach::CoachStore& coach() { return *coach_; }
  StorePublisher& publisher() { return *publisher_; }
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
  CallRegistry calls_;
};

}  // namespace kivotra::bridge
