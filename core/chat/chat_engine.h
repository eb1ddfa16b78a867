#pragma once
// ChatEngine: the chat's send, retry and stop. A send adds a round to the current session with a
// fresh response per enabled model and starts every model's answer at once (in `configs` order,
// none waiting for another); each model gets its own history, the composed system prompt and,
// when it speaks the OpenAI-compatible format, the active agent's tools. `streamingRoundId`
// names the round of the last send until all of its answers have ended or it is stopped.
//
// It needs no window: any EventLoop paces it and any HostPort carries its requests. Main thread.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_store.h"
#include "core/app/config_store.h"
#include "core/base/engine_event.h"
#include "core/base/event_loop.h"
#include "core/chat/chat_streamer.h"
#include "core/chat/chat_tools.h"
#include "core/chat/session_store.h"
#include "core/model/host_bridge.h"
#include "core/model/host_port.h"

namespace kivotra::chat {

class ChatEngine {
 public:
  // Told each change of `streamingRoundId` (nullopt: no round is streaming).
  using StreamingListener = std::function<void(const std::optional<std::string>& roundId)>;
  // Told once when everything a send or a retry started has ended.
  using Completion = std::function<void()>;

  // Everything given must outlive the engine. Main thread.
  ChatEngine(base::EventLoop& loop, model::HostPort& host, app::ConfigStore& config,
             SessionStore& sessions, agent::AgentStore& agents, ChatTools tools);
  // Stops every running answer (each is settled and logged as a stop). Main thread.
  ~ChatEngine();
  ChatEngine(const ChatEngine&) = delete;
  ChatEngine& operator=(const ChatEngine&) = delete;

  // Sends `text` to every enabled model in the current session and returns the new round's id.
  // Does nothing (nullopt) when there is no current session, no model is enabled, or a round is
  // still streaming (its completion would otherwise clear the new round's `streamingRoundId`).
  // `onComplete` runs when every answer of the round has ended.
  std::optional<std::string> send(std::string text, Completion onComplete = {});

  // Runs model `llmId`'s answer in round `roundId` of the current session again, with the rounds
  // before it as history and the current settings, agent and model configuration; a disabled
  // model runs too. Does nothing (false) when there is no current session, no configuration
  // with that id, no such round in the current session, or that answer is still running.
  // A retry does not set `streamingRoundId`, and stop does not reach it.
  bool retry(std::string_view roundId, std::string_view llmId, Completion onComplete = {});

  // Stops the answers of the streaming round's send and clears `streamingRoundId` at once.
  // Retries, even of the same round, run on.
  void stop();

  const std::optional<std::string>& streamingRoundId() const { return streamingRoundId_; }

  // Replaces the listener of `streamingRoundId` changes.
  void setStreamingListener(StreamingListener listener) { listener_ = std::move(listener); }
  // Told the id of a model whose endpoint refused `stream_options`, after its `streamUsage` has
  // been turned off in the engine's configurations (for whoever keeps another copy of them).
  void setStreamUsageRefusedListener(std::function<void(const std::string& llmId)> listener) {
    usageRefused_ = std::move(listener);
  }

  // Where the engine's events (chat_events.h) go from now on; empty: nowhere.
  void setEventSink(base::EngineEventSink sink) { events_ = std::move(sink); }

  // The number of answers running (sends and retries).
  std::size_t runningCount() const { return streamer_.runningCount(); }

  ChatStreamer& streamer() { return streamer_; }

 private:
  // What one send started and how many of its answers are still running.
  struct Send {
    std::vector<ChatStreamId> streams;
    std::size_t remaining = 0;
    Completion onComplete;
  };

  // The request of model `config` answering `userText` after `earlierRounds` of the session.
  ChatStreamRequest makeRequest(const model::ModelConfig& config,
                                std::span<const RoundPtr> earlierRounds,
                                const std::optional<agent::AgentSpec>& agent,
                                const std::string& sessionId, const std::string& roundId,
                                std::string userText) const;
  std::optional<agent::AgentSpec> activeAgent() const;
  void sendEnded(const std::string& roundId);
  void setStreamingRoundId(std::optional<std::string> roundId);

  model::HostBridge bridge_;
  app::ConfigStore& config_;
  SessionStore& sessions_;
  agent::AgentStore& agents_;
  ChatStreamer streamer_;
  std::optional<std::string> streamingRoundId_;
  std::map<std::string, Send> sends_;  // by round id
  StreamingListener listener_;
  std::function<void(const std::string& llmId)> usageRefused_;
  base::EngineEventSink events_;
  bool closing_ = false;
};

}  // namespace kivotra::chat
