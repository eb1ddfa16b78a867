#include "bridge/app_core.h"

#include <string>

#include "bridge/chat_calls.h"
#include "bridge/store_calls.h"
#include "core/app/sqlite_record_storage.h"
#include "core/base/console.h"
#include "core/base/memory.h"
#include "core/chat/agent_chat_tools.h"

namespace kivotra::bridge {

namespace {

// How long after a snapshot call its freed memory is handed back: by then its answer has gone.
constexpr std::int64_t kAfterSnapshotMs = 1000;

std::shared_ptr<app::RecordStorage> openStorage(
    const std::optional<std::filesystem::path>& dataDir) {
  if (!dataDir) return nullptr;  // a run that keeps nothing, by choice
  app::SqliteRecordStorage::Opened opened = app::SqliteRecordStorage::open(*dataDir);
  if (!opened.storage) {
    base::consoleError("cannot open the storage in " + dataDir->string() + ": " + opened.error +
                       "; changes are kept in memory only");
    return nullptr;
  }
  return std::shared_ptr<app::RecordStorage>(std::move(opened.storage));
}

}  // namespace

AppCore::AppCore(const std::optional<std::filesystem::path>& dataDir, base::EventLoop& loop,
                 model::HostPort* host)
    : writer_(std::make_unique<app::RecordWriter>(
          openStorage(dataDir), loop, app::RecordWriter::Options{.memoryOnlyByChoice = !dataDir})),
      config_(std::make_unique<app::ConfigStore>(*writer_)),
      sessions_(std::make_unique<chat::SessionStore>(*writer_)),
      workflows_(std::make_unique<workflow::WorkflowStore>(*writer_)),
      agents_(std::make_unique<agent::AgentStore>(*writer_)),
      coach_(std::make_unique<coach::CoachStore>(*writer_)),
      publisher_(
          std::make_unique<StorePublisher>(*config_, *sessions_, *workflows_, *agents_, *coach_)) {
  // Loading the stores and serialising a snapshot for a page briefly take several times the
  // memory the stores hold (a large chat history: hundreds of megabytes); it is handed back once
  // that work is done. A snapshot's answer is serialised after the call returns.
  base::returnFreedMemory();
  publisher_->registerCalls(
      calls_, [&loop] { loop.postDelayed(kAfterSnapshotMs, [] { base::returnFreedMemory(); }); });
  registerStoreCalls(calls_, *this);
  if (host) {
    chat_ = std::make_unique<chat::ChatEngine>(loop, *host, *config_, *sessions_, *agents_,
                                               chat::agentChatTools(*host));
    chat_->setStreamingListener([this](const std::optional<std::string>& roundId) {
      if (engineSink_) engineSink_(chatEvent(roundId));
    });
    registerChatCalls(calls_, *chat_);
  }
}

AppCore::~AppCore() {
  // Running answers are settled while the page can still hear about it; the engine goes before
  // the stores it writes to.
  chat_.reset();
  // The publisher unsubscribes before the stores go, and the stores before the writer.
  publisher_.reset();
  writer_->flush();
  coach_.reset();
  agents_.reset();
  workflows_.reset();
  sessions_.reset();
  config_.reset();
  writer_.reset();
}

}  // namespace kivotra::bridge
