#pragma once
// AppCore: the program's core as one object, built once per process — the record storage in
// the data folder, its writer, the five stores and the engines. Front ends use it: the window
// and serve mode through bridge/ (calls and events for the page), the command line directly.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/agent/agent_store.h"
#include "core/app/api_key_keeper.h"
#include "core/app/config_store.h"
#include "core/app/record_writer.h"
#include "core/app/sqlite_record_storage.h"
#include "core/base/engine_event.h"
#include "core/base/event_loop.h"
#include "core/chat/chat_engine.h"
#include "core/chat/session_store.h"
#include "core/coach/coach_store.h"
#include "core/coach/optimization_runner.h"
#include "core/model/host_port.h"
#include "core/model/secret_vault.h"
#include "core/runtime/storage_notices.h"
#include "core/workflow/workflow_runs.h"
#include "core/workflow/workflow_store.h"

namespace kivotra::runtime {

class AppCore {
 public:
  // Opens the storage in `dataDir` and loads the stores from it. Without a data folder (quietly:
  // a run that keeps nothing), or when the storage cannot be opened (logged on the console at
  // every change), the stores work in memory only.
  // `loop` receives the writer's callbacks and paces the engines; it must outlive this object.
  // With `host` (which must outlive this object too) the engines run their model calls and
  // tools through it; without one there are no engines. With `vault` (which must outlive this
  // object too) and a data folder, the model API keys are kept in it when it answers
  // (app::ApiKeyKeeper); else they stay in the record. Main thread.
  AppCore(const std::optional<std::filesystem::path>& dataDir, base::EventLoop& loop,
          model::HostPort* host = nullptr, model::SecretVault* vault = nullptr);
  // Stops running answers (settled as stopped), then writes every pending change before the
  // stores go: a clean exit keeps everything. Main thread.
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  app::ConfigStore& config() { return *config_; }
  // Where the model API keys are kept. Main thread.
  app::ApiKeyKeeper& apiKeys() { return *apiKeys_; }
  chat::SessionStore& sessions() { return *sessions_; }
  workflow::WorkflowStore& workflows() { return *workflows_; }
  agent::AgentStore& agents() { return *agents_; }
  coach::CoachStore& coach() { return *coach_; }
  // The chat engine, or null without a host.
  chat::ChatEngine* chat() { return chat_.get(); }
  // The workflow runs (trial runs and node debugging), or null without a host.
  workflow::WorkflowRuns* workflowRuns() { return workflowRuns_.get(); }
  // The coach's optimization runs (with the stored models), or null without a host.
  coach::OptimizationRunner* coachRunner() { return coachRunner_.get(); }

  // What a run of `graph` works with: the current agent (a new one's defaults when none is
  // current) with `graph` in the place of its first workflow, the stored model `modelId` (none
  // when it is empty or unknown) and every stored model. Main thread.
  workflow::RunSetup workflowRunSetup(std::optional<workflow::WorkflowGraph> graph,
                                      std::string_view modelId) const;

  // Where every engine's events go from now on (empty: nowhere). Main thread.
  void setEngineEventSink(base::EngineEventSink sink) { engineSink_ = std::move(sink); }

  // From now on the chat sends to `models` instead of the stored configuration, kept in memory
  // only: a run from the command line chooses its models without changing the ones the window
  // has switched on. Before any send; needs a host. Main thread.
  void useChatModels(std::shared_ptr<const app::ConfigState> models);

  // Whether changes reach the storage in the data folder.
  bool persistent() const { return writer_->available(); }
  // What start-up could not read (a damaged file, a record that is no JSON or of a newer
  // version), in one message that has also gone to the console; nullopt when all was read.
  const std::optional<std::string>& startupNotice() const { return startupNotice_; }
  // What the user must be told about the data folder now (see storage_notices.h); each change
  // also goes out as an engine event of the engine "storage". Main thread.
  const StorageNotices& storageNotices() const { return *notices_; }
  // Blocks until every change so far is written. Main thread.
  void flush() { writer_->flush(); }
  // The loop the core runs on.
  base::EventLoop& loop() { return loop_; }

 private:
  // What opening the storage found. Declared before writer_, which is built from it.
  struct StorageOpening {
    std::optional<std::filesystem::path> file;           // the database file, with a data folder
    std::shared_ptr<app::SqliteRecordStorage> database;  // null: it could not be opened
    std::string error;
    bool damaged = false;  // the file is there but could not be read as a database
  };
  static StorageOpening openStorage(const std::optional<std::filesystem::path>& dataDir);
  // What start-up tells of the storage, once: it could not be opened, or what it could not read.
  void reportStorageAtStart();
  // Tells of what could not be read at start, keeps a copy of the file, and stops all writing to
  // a file found damaged. Main thread, once the stores are loaded.
  void reportUnreadData();

  void startChat(app::ConfigStore& models);
  void emit(const base::EngineEvent& event) const;

  base::EventLoop& loop_;
  model::HostPort* host_;
  StorageOpening opening_;
  // Before writer_, whose listener fills it; shared with that listener, whose calls may still
  // wait on the loop when this core is gone.
  std::shared_ptr<StorageNotices> notices_ = std::make_shared<StorageNotices>();
  std::unique_ptr<app::RecordWriter> writer_;
  std::unique_ptr<app::ConfigStore> config_;
  std::unique_ptr<app::ApiKeyKeeper> apiKeys_;
  std::unique_ptr<chat::SessionStore> sessions_;
  std::unique_ptr<workflow::WorkflowStore> workflows_;
  std::unique_ptr<agent::AgentStore> agents_;
  std::unique_ptr<coach::CoachStore> coach_;
  // The models of useChatModels, in memory only.
  std::unique_ptr<app::RecordWriter> memoryWriter_;
  std::unique_ptr<app::ConfigStore> chatModels_;
  std::unique_ptr<chat::ChatEngine> chat_;
  std::unique_ptr<workflow::WorkflowRuns> workflowRuns_;
  std::unique_ptr<coach::OptimizationRunner> coachRunner_;
  base::EngineEventSink engineSink_;
  std::optional<std::string> startupNotice_;
};

}  // namespace kivotra::runtime
