/*
 * Runs one user message against several models at once and tracks when all their answers have
 * ended. send stores a round, records it in sends_, builds a request per enabled model and hands
 * these to the streamer. Each end callback lowers the round's count, and the last one leads to
 * sendEnded, which clears the streaming round and runs the completion. retry builds its request
 * the same way for a single answer but keeps no entry in sends_. An end callback may run while a
 * stream is being started or cancelled, so entries are looked up again by round id after such
 * calls.
 */
#include "core/chat/chat_engine.h"

#include <algorithm>
#include <utility>

#include "core/agent/agent_spec.h"
#include "core/chat/chat_events.h"
#include "core/chat/chat_history.h"
#include "core/chat/system_prompt.h"

namespace kivotra::chat {

ChatEngine::ChatEngine(base::EventLoop& loop, model::HostPort& host, app::ConfigStore& config,
                       SessionStore& sessions, agent::AgentStore& agents, ChatTools tools)
    : bridge_(host),
      config_(config),
      sessions_(sessions),
      agents_(agents),
      streamer_(bridge_, loop, sessions, std::move(tools)) {
  // Remembered and saved, so the user never meets the endpoint's refusal twice.
  streamer_.setStreamUsageRefused([this](const std::string& llmId) {
    model::ModelConfigPatch patch;
    patch.streamUsage = false;
    config_.updateConfig(llmId, patch);
    if (usageRefused_) usageRefused_(llmId);
  });
}

ChatEngine::~ChatEngine() {
  // The answers end (as stops) while everything they report to still exists; nobody is told.
  closing_ = true;
  // Ends reported from here still reach the callbacks of send and retry; closing_ must already be
  // set so that they call no listener or completion.
  streamer_.cancelAll("");
}

std::optional<agent::AgentSpec> ChatEngine::activeAgent() const {
  agent::AgentEntryPtr entry = agents_.activeAgent();
  if (!entry) return std::nullopt;
  return entry->spec;
}

ChatStreamRequest ChatEngine::makeRequest(const model::ModelConfig& config,
                                          std::span<const RoundPtr> earlierRounds,
                                          const std::optional<agent::AgentSpec>& agent,
                                          const std::string& sessionId, const std::string& roundId,
                                          std::string userText) const {
  const app::AppSettings& settings = *config_.state()->settings;
  std::string agentPrompt = agent ? agent::effectiveSystemPrompt(*agent) : std::string();
  std::string system =
      composeSystemPrompt(settings.globalSystemPrompt, agentPrompt, config.systemPrompt);
  ChatStreamRequest request;
  request.config = config;
  // The history holds only this model's own finished answers. The limit is applied before
  // unfinished rounds are dropped, so a contextRounds of 3 with one failed answer among the last
  // three rounds sends two.
  request.messages = modelMessages(
      system, buildHistory(earlierRounds, config.id, settings.contextRounds), std::move(userText));
  request.sessionId = sessionId;
  request.roundId = roundId;
  request.agent = agent;
  request.tokensPerDot = settings.tokensPerDot;
  return request;
}

std::optional<std::string> ChatEngine::send(std::string text, Completion onComplete) {
  if (streamingRoundId_) return std::nullopt;
  const auto& sessionId = sessions_.state()->currentSessionId;
  if (!sessionId || !sessions_.findSession(*sessionId)) return std::nullopt;
  std::vector<std::shared_ptr<const model::ModelConfig>> enabled;
  for (const auto& config : config_.state()->configs)
    if (config->enabled) enabled.push_back(config);
  if (enabled.empty()) return std::nullopt;

  std::vector<std::string> ids;
  for (const auto& config : enabled)
    ids.push_back(config->id);
  // Copied before addRound changes the store, because sessionId is only a reference into its
  // state.
  const std::string session = *sessionId;
  std::optional<std::string> roundId = sessions_.addRound(session, text, ids);
  if (!roundId) return std::nullopt;
  // Fetched again after addRound so that it contains the new round. It must stay in scope while
  // earlier is used, as that span points into its rounds.
  SessionPtr current = sessions_.findSession(session);
  // The new round is the last one: every round before it is earlier.
  std::span<const RoundPtr> earlier(current->rounds.data(), current->rounds.size() - 1);
  std::optional<agent::AgentSpec> agent = activeAgent();

  Send& state = sends_[*roundId];
  // The full count is set before the first start, so an answer that ends at once cannot finish the
  // round while others wait: with two models it goes from 2 to 1.
  state.remaining = enabled.size();
  state.onComplete = std::move(onComplete);
  setStreamingRoundId(*roundId);
  // Every request is built first and then all are started back to back, so no model's start
  // waits for another's message building.
  std::vector<ChatStreamRequest> requests;
  for (const auto& config : enabled)
    requests.push_back(makeRequest(*config, earlier, agent, session, *roundId, text));
  const std::string round = *roundId;
  for (ChatStreamRequest& request : requests) {
    ChatStreamId id = streamer_.stream(std::move(request), [this, round](ChatStreamEnd) {
      auto found = sends_.find(round);
      if (found != sends_.end() && --found->second.remaining == 0) sendEnded(round);
    });
    auto found = sends_.find(round);
    if (found == sends_.end()) break;  // every answer already ended
    // No running answer stands behind an id of 0, so it is counted as ended here; remaining must
    // drop exactly once per request.
    if (id == 0) {
      if (--found->second.remaining == 0) sendEnded(round);
    } else {
      found->second.streams.push_back(id);
    }
  }
  return round;
}

void ChatEngine::sendEnded(const std::string& roundId) {
  auto found = sends_.find(roundId);
  if (found == sends_.end()) return;
  // The completion is moved out and the entry erased before it runs, so it finds the round fully
  // ended and may itself call send.
  Completion done = std::move(found->second.onComplete);
  sends_.erase(found);
  if (closing_) return;
  // After a stop a newer send may already be streaming; the late end of the old round must not
  // clear the newer id.
  if (streamingRoundId_ == roundId) setStreamingRoundId(std::nullopt);
  if (done) done();
}

bool ChatEngine::retry(std::string_view roundId, std::string_view llmId, Completion onComplete) {
  const auto& sessionId = sessions_.state()->currentSessionId;
  if (!sessionId) return false;
  SessionPtr session = sessions_.findSession(*sessionId);
  if (!session) return false;
  std::shared_ptr<const model::ModelConfig> config = config_.findConfig(llmId);
  if (!config) return false;
  auto round = std::find_if(session->rounds.begin(), session->rounds.end(),
                            [&](const RoundPtr& r) { return r->id == roundId; });
  if (round == session->rounds.end()) return false;
  const ChatRound& retried = **round;
  bool answered = std::any_of(retried.responses.begin(), retried.responses.end(),
                              [&](const ResponsePtr& r) { return r->llmId == llmId; });
  // A round without this model's response has nowhere to show the answer.
  if (!answered) return false;
  if (streamer_.isRunning(model::streamKey(retried.id, config->id))) return false;

  sessions_.resetResponse(session->id, retried.id, config->id);
  // Only rounds before the retried one count as history: retrying the round at index 2 passes
  // rounds 0 and 1, even when later ones exist.
  std::span<const RoundPtr> earlier(session->rounds.data(),
                                    std::size_t(round - session->rounds.begin()));
  ChatStreamRequest request =
      makeRequest(*config, earlier, activeAgent(), session->id, retried.id, retried.userMessage);
  streamer_.stream(std::move(request), [this, onComplete = std::move(onComplete)](ChatStreamEnd) {
    if (!closing_ && onComplete) onComplete();
  });
  return true;
}

void ChatEngine::stop() {
  if (!streamingRoundId_) return;
  std::string roundId = *streamingRoundId_;
  // Cleared before cancelling, so the ends that follow do not announce the change a second time.
  // The entry stays in sends_, and the send's completion still runs once its last answer has
  // ended.
  setStreamingRoundId(std::nullopt);
  auto found = sends_.find(roundId);
  if (found == sends_.end()) return;
  // A copy, because cancelling the last answer may run its end callback, which erases the entry
  // that owns this list.
  std::vector<ChatStreamId> streams = found->second.streams;
  for (ChatStreamId id : streams)
    streamer_.cancel(id);
}

void ChatEngine::setStreamingRoundId(std::optional<std::string> roundId) {
  if (streamingRoundId_ == roundId) return;
  // The event belongs to the round that starts, or to the one that ends.
  std::string run = roundId ? *roundId : streamingRoundId_.value_or("");
  // Replaced only after run has taken the old id, and before anyone is told, so a listener that
  // asks for streamingRoundId() gets the new value.
  streamingRoundId_ = std::move(roundId);
  if (listener_) listener_(streamingRoundId_);
  if (events_) events_(streamingEvent(run, streamingRoundId_));
}

}  // namespace kivotra::chat
