#pragma once
// ChatStreamer: runs the streamed answers of the chat, one per model and round, each to its
// end. It measures every text piece, commits text and dots to the response once per display
// frame, runs the active agent's tools for OpenAI-compatible models, settles the response at the
// end and writes one log entry ("Chat") per answer. Running answers are registered under their
// stream key "{roundId}-{llmId}" so that a stop can reach them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_spec.h"
#include "core/base/event_loop.h"
#include "core/chat/chat_tools.h"
#include "core/chat/session_store.h"
#include "core/model/chat_message.h"
#include "core/model/host_bridge.h"
#include "core/model/model_config.h"

namespace kivotra::chat {

inline constexpr const char* kChatLogLabel = "Chat";
inline constexpr const char* kUserAborted = "User Aborted";

// One model's answer to run.
struct ChatStreamRequest {
  model::ModelConfig config;                 // kept as it was: later edits do not reach the run
  std::vector<model::ChatMessage> messages;  // system message (if any), history, user message
  std::string sessionId;
  std::string roundId;
  std::optional<agent::AgentSpec> agent;  // the active agent, whose tools may be offered
  std::int64_t tokensPerDot = 3;          // read when the answer starts
};

enum class ChatStreamEnd { Done, Failed, Aborted };

// Names one running answer (stream keys repeat when an answer is retried). 0 names none.
using ChatStreamId = std::uint64_t;

class ChatStreamer {
 public:
  using Completion = std::function<void(ChatStreamEnd end)>;

  // Everything given must outlive the streamer. Main thread.
  ChatStreamer(model::HostBridge& host, base::EventLoop& loop, SessionStore& sessions,
               ChatTools tools);
  // Stops every running answer, as cancelAll does. Main thread.
  ~ChatStreamer();
  ChatStreamer(const ChatStreamer&) = delete;
  ChatStreamer& operator=(const ChatStreamer&) = delete;

  // Starts one answer and returns its id; `onComplete` runs once when it has ended (the
  // response is settled and the log entry written by then). It never fails towards the caller:
  // failures end up in the response. An answer whose stream key is still running is refused
  // (returns 0, nothing happens): two streams of one key could not be told apart by the host's
  // events. Main thread.
  ChatStreamId stream(ChatStreamRequest request, Completion onComplete = {});

  // Stops every running answer whose stream key begins with `prefix`: its open request is
  // cancelled with `cancel_stream` (a failure of that call is ignored) and it ends at once as
  // aborted, whatever the host still sends. Main thread.
  void cancelAll(std::string_view prefix);

  // Stops one running answer as cancelAll does; an id that runs no longer is ignored. Main
  // thread.
  void cancel(ChatStreamId id);

  // Told the id of a model whose endpoint refused `stream_options` (an HTTP 400 that went away
  // without it): the caller turns the model's `streamUsage` off so the refusal is not met again.
  // Main thread.
  void setStreamUsageRefused(std::function<void(const std::string& llmId)> listener) {
    onStreamUsageRefused_ = std::move(listener);
  }

  // Whether an answer with this stream key is running. Main thread.
  bool isRunning(std::string_view streamKey) const;
  // The number of running answers. Main thread.
  std::size_t runningCount() const { return running_.size(); }

 private:
  class Run;
  friend class Run;

  void ended(ChatStreamId id);

  model::HostBridge& host_;
  base::EventLoop& loop_;
  SessionStore& sessions_;
  ChatTools tools_;
  std::function<void(const std::string& llmId)> onStreamUsageRefused_;
  std::map<ChatStreamId, std::shared_ptr<Run>> running_;
  ChatStreamId nextId_ = 1;
};

}  // namespace kivotra::chat
