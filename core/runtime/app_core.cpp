#include "core/runtime/app_core.h"

#include <string>

#include "core/agent/workflow_agent.h"
#include "core/app/damaged_storage.h"
#include "core/app/sqlite_record_storage.h"
#include "core/base/console.h"
#include "core/base/iso_time.h"
#include "core/base/memory.h"
#include "core/chat/agent_chat_tools.h"

namespace kivotra::runtime {

AppCore::StorageOpening AppCore::openStorage(const std::optional<std::filesystem::path>& dataDir) {
  StorageOpening opening;
  if (!dataDir) return opening;  // a run that keeps nothing, by choice
  opening.file = *dataDir / app::kDatabaseFileName;
  app::SqliteRecordStorage::Opened opened = app::SqliteRecordStorage::open(*dataDir);
  opening.database = std::move(opened.storage);
  opening.error = std::move(opened.error);
  opening.damaged = opened.damaged;
  // A damaged file is told of with everything else start-up could not read.
  if (!opening.database && !opening.damaged)
    base::consoleError("cannot open the storage in " + dataDir->string() + ": " + opening.error +
                       "; changes are kept in memory only");
  return opening;
}

namespace {

// The writer's news about saving, as notices. Held weakly: the writer may post it after the
// core (and its notices) are gone.
app::RecordWriter::SavingListener noticesListener(const std::shared_ptr<StorageNotices>& notices) {
  return [weak = std::weak_ptr<StorageNotices>(notices)](const std::string& record,
                                                         const std::optional<std::string>& error) {
    auto notices = weak.lock();
    if (!notices) return;
    if (record.empty())
      notices->setNotSaving(error.value_or("") + "；更改只保留在内存中，本次运行不再保存。");
    else
      notices->setFailing(record, error);
  };
}

}  // namespace

void AppCore::reportStorageAtStart() {
  // Said once at start: the stores need not repeat it at every change.
  if (opening_.file && !opening_.database && !opening_.damaged) {
    writer_->markMemoryOnlyTold();
    notices_->setNotSaving("无法打开 " + opening_.file->string() + "（" + opening_.error +
                           "）；更改只保留在内存中，本次运行不会保存。");
  }
  reportUnreadData();
}

void AppCore::reportUnreadData() {
  if (!opening_.file) return;
  std::vector<app::UnreadPart> unread;
  if (opening_.damaged) unread.push_back({"", opening_.error});
  bool readFailed = false;
  for (const app::RecordWriter::UnreadRecord& record : writer_->unreadRecords()) {
    unread.push_back({record.name, record.problem});
    readFailed = readFailed || record.readFailed;
  }
  if (unread.empty()) return;
  // A read that failed may be a damaged page: then no write may build on the file at all (a
  // record that still reads would otherwise be written into a broken tree).
  if (readFailed && opening_.database) {
    if (std::optional<std::string> problem = opening_.database->checkIntegrity()) {
      unread.push_back({"", "the file is damaged: " + *problem});
      writer_->refuseWrites("the database " + opening_.file->string() + " is damaged");
    }
  }
  std::string copyError;
  std::optional<std::filesystem::path> copy = app::keepDamagedCopy(
      *opening_.file, base::nowEpochMs(), app::describeUnread(unread), copyError);
  startupNotice_ = app::unreadDataMessage(*opening_.file, unread, copy, copyError);
  base::consoleError(*startupNotice_);
  notices_->setUnread(*startupNotice_);
  writer_->markMemoryOnlyTold();
}

AppCore::AppCore(const std::optional<std::filesystem::path>& dataDir, base::EventLoop& loop,
                 model::HostPort* host, model::SecretVault* vault)
    : loop_(loop),
      host_(host),
      opening_(openStorage(dataDir)),
      writer_(std::make_unique<app::RecordWriter>(
          opening_.database, loop,
          app::RecordWriter::Options{.memoryOnlyByChoice = !dataDir,
                                     .collectLoadProblems = dataDir.has_value(),
                                     .savingListener = noticesListener(notices_)})),
      config_(std::make_unique<app::ConfigStore>(*writer_)),
      // A run that keeps nothing has only keys it was given: none belongs in a keyring.
      apiKeys_(std::make_unique<app::ApiKeyKeeper>(*config_, dataDir ? vault : nullptr)),
      sessions_(std::make_unique<chat::SessionStore>(*writer_)),
      workflows_(std::make_unique<workflow::WorkflowStore>(*writer_)),
      agents_(std::make_unique<agent::AgentStore>(*writer_)),
      coach_(std::make_unique<coach::CoachStore>(*writer_)) {
  reportStorageAtStart();
  notices_->setChanged([this] { emit({"storage", "", notices_->toJson()}); });
  // Loading the stores briefly takes several times the memory they hold (a large chat history:
  // hundreds of megabytes); it is handed back once that work is done.
  base::returnFreedMemory();
  if (host_) {
    startChat(*config_);
    workflowRuns_ = std::make_unique<workflow::WorkflowRuns>(loop_, *host_);
    workflowRuns_->setEventSink([this](const base::EngineEvent& event) { emit(event); });
    coachRunner_ = std::make_unique<coach::OptimizationRunner>(*coach_, *host_, [this] {
      coach::ModelList models;
      for (const auto& config : config_->state()->configs)
        if (config) models.push_back(*config);
      return models;
    });
    coachRunner_->setEventSink([this](const base::EngineEvent& event) { emit(event); });
  }
}

AppCore::~AppCore() {
  // Running answers are settled while the page can still hear about it; the engine goes before
  // the stores it writes to.
  chat_.reset();
  workflowRuns_.reset();
  coachRunner_.reset();
  // A key the keyring has not confirmed by now stays in the record.
  apiKeys_.reset();
  writer_->flush();
  coach_.reset();
  agents_.reset();
  workflows_.reset();
  sessions_.reset();
  config_.reset();
  chatModels_.reset();
  memoryWriter_.reset();
  writer_.reset();
}

void AppCore::startChat(app::ConfigStore& models) {
  chat_ = std::make_unique<chat::ChatEngine>(loop_, *host_, models, *sessions_, *agents_,
                                             chat::agentChatTools(*host_));
  chat_->setEventSink([this](const base::EngineEvent& event) { emit(event); });
}

void AppCore::useChatModels(std::shared_ptr<const app::ConfigState> models) {
  if (!host_) return;
  if (!chatModels_) {
    memoryWriter_ = std::make_unique<app::RecordWriter>(
        nullptr, loop_, app::RecordWriter::Options{.memoryOnlyByChoice = true});
    chatModels_ = std::make_unique<app::ConfigStore>(*memoryWriter_);
  }
  chatModels_->setState(std::move(models));
  startChat(*chatModels_);
  // The chosen models are a copy: an endpoint's refusal of `stream_options` is also saved with
  // the stored model of that id, if there is one.
  chat_->setStreamUsageRefusedListener([this](const std::string& llmId) {
    model::ModelConfigPatch patch;
    patch.streamUsage = false;
    config_->updateConfig(llmId, patch);
  });
}

workflow::RunSetup AppCore::workflowRunSetup(std::optional<workflow::WorkflowGraph> graph,
                                             std::string_view modelId) const {
  agent::AgentEntryPtr current = agents_->currentAgent();
  agent::AgentSpec spec = current ? current->spec : agent::createAgentSpec();
  workflow::RunSetup setup;
  setup.agent = agent::workflowRunAgent(spec, std::move(graph));
  for (const auto& config : config_->state()->configs) {
    if (!config) continue;
    setup.models.push_back(*config);
    if (!modelId.empty() && config->id == modelId && !setup.model) setup.model = *config;
  }
  return setup;
}

void AppCore::emit(const base::EngineEvent& event) const {
  if (engineSink_) engineSink_(event);
}

}  // namespace kivotra::runtime
