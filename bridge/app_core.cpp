#include "bridge/app_core.h"

#include <string>

#include "bridge/store_calls.h"
#include "core/app/sqlite_record_storage.h"
#include "core/base/console.h"

namespace kivotra::bridge {

namespace {

std::shared_ptr<app::RecordStorage> openStorage(
    const std::optional<std::filesystem::path>& dataDir) {
  if (!dataDir) {
    base::consoleWarn("no data folder: changes are kept in memory only");
    return nullptr;
  }
  app::SqliteRecordStorage::Opened opened = app::SqliteRecordStorage::open(*dataDir);
  if (!opened.storage) {
    base::consoleError("cannot open the storage in " + dataDir->string() + ": " + opened.error +
                       "; changes are kept in memory only");
    return nullptr;
  }
  return std::shared_ptr<app::RecordStorage>(std::move(opened.storage));
}

}  // namespace

AppCore::AppCore(const std::optional<std::filesystem::path>& dataDir, base::EventLoop& loop)
    : writer_(std::make_unique<app::RecordWriter>(openStorage(dataDir), loop)),
      config_(std::make_unique<app::ConfigStore>(*writer_)),
      sessions_(std::make_unique<chat::SessionStore>(*writer_)),
      workflows_(std::make_unique<workflow::WorkflowStore>(*writer_)),
      agents_(std::make_unique<agent::AgentStore>(*writer_)),
      coach_(std::make_unique<coach::CoachStore>(*writer_)),
      publisher_(
          std::make_unique<StorePublisher>(*config_, *sessions_, *workflows_, *agents_, *coach_)) {
  publisher_->registerCalls(calls_);
  registerStoreCalls(calls_, *this);
}

AppCore::~AppCore() {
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
