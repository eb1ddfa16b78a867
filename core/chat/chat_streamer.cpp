#include "core/chat/chat_streamer.h"

#include <algorithm>
#include <utility>

#include "core/base/json_util.h"
#include "core/chat/frame_buffer.h"
#include "core/chat/response_writer.h"
#include "core/chat/speed_meter.h"
#include "core/model/model_request.h"
#include "core/model/request_log.h"
#include "core/model/stream_decoder.h"
#include "core/model/tool_call_accumulator.h"

namespace kivotra::chat {

// One answer: a loop of requests (more than one only while the model calls tools), then the
// settlement of the response and the log entry. Lives while the streamer's registry, an open
// request or a running tool holds it.
class ChatStreamer::Run : public std::enable_shared_from_this<Run> {
 public:
  Run(ChatStreamer& owner, ChatStreamId id, ChatStreamRequest request, Completion onComplete)
      : owner_(owner),
        id_(id),
        config_(std::move(request.config)),
        messages_(std::move(request.messages)),
        agent_(std::move(request.agent)),
        key_(model::streamKey(request.roundId, config_.id)),
        writer_(owner.sessions_, std::move(request.sessionId), std::move(request.roundId),
                config_.id),
        startMs_(owner.loop_.nowMs()),
        meter_(startMs_, request.tokensPerDot),
        frame_(owner.loop_,
               [this](const std::string& text, const std::vector<SpeedDot>& dots, std::int64_t tps,
                      std::int64_t tokens) { writer_.append(text, dots, tps, tokens); }),
        onComplete_(std::move(onComplete)) {}

  const std::string& key() const { return key_; }

  void start() {
    // Anthropic-format requests never carry tools, so such a model is never offered them.
    if (agent_ && !model::usesAnthropicFormat(config_)) {
      agentTools_ = agent_->tools();
      if (!agentTools_.empty() && owner_.tools_.declare)
        offeredTools_ = owner_.tools_.declare(agentTools_);
      if (!offeredTools_.empty()) toolLimit_ = toolRoundLimit(agent_->json());
    }
    writer_.start();
    sendRequest();
  }

  // A stop: ends the answer at once, whatever the host still sends for it.
  void abort() {
    if (ended_) return;
    if (session_ && !session_->ended()) {
      // Ends the request as cancelled, which ends the answer (onRequestEnd).
      session_->cancel(true);
      return;
    }
    // Between requests (a tool is running): nothing is open at the host.
    endAborted();
  }

 private:
  void sendRequest() {
    model::RequestOptions options;
    options.tools = offeredTools_;
    options.mergeExtraBody = true;
    request_ = model::buildModelRequest(config_, messages_, options);
    accumulator_ = model::ToolCallAccumulator();
    decoder_.emplace(model::requestFormatOf(config_), &accumulator_);
    requestText_.clear();
    model::StreamRequest stream;
    stream.url = request_.url;
    stream.headers = request_.headers;
    stream.body = base::dumpJson(request_.body);
    stream.roundId = writer_.roundId();
    stream.llmId = config_.id;
    auto self = shared_from_this();
    session_ = owner_.host_.openStream(std::move(stream),
                                       [self](const std::string& data) { self->onData(data); });
    session_->wait([self](const model::StreamEnd& end) { self->onRequestEnd(end); });
  }

  void onData(const std::string& data) {
    if (ended_ || streamError_) return;
    for (const std::string& piece : decoder_->feed(data)) {
      requestText_ += piece;
      wholeText_ += piece;
      PieceMeasure measured = meter_.measure(piece, owner_.loop_.nowMs());
      if (measured.firstTokenTime) writer_.setFirstTokenTime(*measured.firstTokenTime);
      frame_.add(piece, std::move(measured.dots), meter_.metrics().currentTps, meter_.tokens());
    }
    frame_.requestFlush();
    if (decoder_->error()) {
      // An error event ends the request; the host is asked to stop sending the rest.
      streamError_ = decoder_->error();
      session_->cancel(true);
    }
  }

  void onRequestEnd(const model::StreamEnd& end) {
    frame_.flushNow();
    if (ended_) return;
    if (streamError_) return fail(*streamError_);
    if (end.failed()) return fail(end.error);
    if (end.cancelled()) return endAborted();
    toolCalls_ = accumulator_.finish();
    if (toolCalls_.empty()) return finish();
    model::ChatMessage assistant;
    assistant.role = "assistant";
    if (!requestText_.empty()) assistant.content = requestText_;
    assistant.toolCalls = toolCalls_;
    messages_.push_back(std::move(assistant));
    runTool(0);
  }

  void runTool(std::size_t index) {
    if (ended_) return;
    if (index == toolCalls_.size()) return afterTools();
    const model::ToolCall& call = toolCalls_[index];
    auto tool = std::find_if(agentTools_.begin(), agentTools_.end(),
                             [&](const agent::AgentTool& t) { return t.name() == call.name; });
    if (tool == agentTools_.end() || !owner_.tools_.execute) {
      std::string result =
          owner_.tools_.unknownResult ? owner_.tools_.unknownResult(call.name) : std::string();
      return toolAnswered(index, std::move(result));
    }
    auto self = shared_from_this();
    owner_.tools_.execute(*tool, call.arguments, [self, index](ToolRun run) {
      if (self->ended_) return;  // stopped while the tool ran
      if (!run.ok) return self->fail(run.text);
      self->toolAnswered(index, std::move(run.text));
    });
  }

  void toolAnswered(std::size_t index, std::string result) {
    const model::ToolCall& call = toolCalls_[index];
    std::string line = toolResultLine(call.name, result);
    wholeText_ += line;
    writer_.append(line, {}, frame_.tps(), frame_.tokens());
    model::ChatMessage toolMessage;
    toolMessage.role = "tool";
    toolMessage.content = std::move(result);
    toolMessage.toolCallId = call.id;
    messages_.push_back(std::move(toolMessage));
    runTool(index + 1);
  }

  void afterTools() {
    if (round_ >= toolLimit_) return fail(kToolLimitError);
    ++round_;
    sendRequest();
  }

  void finish() {
    ended_ = true;
    std::int64_t totalTime = owner_.loop_.nowMs() - startMs_;
    writer_.finalize(totalTime, meter_.averageTps(totalTime));
    log(std::nullopt, totalTime);
    complete(ChatStreamEnd::Done);
  }

  void fail(const std::string& message) {
    ended_ = true;
    frame_.flushNow();
    writer_.fail(message);
    log(message, owner_.loop_.nowMs() - startMs_);
    complete(ChatStreamEnd::Failed);
  }

  void endAborted() {
    ended_ = true;
    frame_.flushNow();
    log(std::string(kUserAborted), owner_.loop_.nowMs() - startMs_);
    // A stopped answer is settled rather than left waiting: see kStoppedText.
    writer_.fail(kStoppedText);
    complete(ChatStreamEnd::Aborted);
  }

  void log(std::optional<std::string> error, std::int64_t durationMs) {
    model::ModelCallRecord record;
    record.label = kChatLogLabel;
    record.url = request_.url;
    record.headers = request_.headers;
    record.body = request_.body;
    record.response = wholeText_;
    record.error = std::move(error);
    record.durationMs = durationMs;
    model::logModelCall(owner_.host_, config_, record);
  }

  void complete(ChatStreamEnd end) {
    auto keep = shared_from_this();
    owner_.ended(id_);
    if (Completion done = std::move(onComplete_)) done(end);
  }

  ChatStreamer& owner_;
  ChatStreamId id_;
  model::ModelConfig config_;
  std::vector<model::ChatMessage> messages_;
  std::optional<agent::AgentSpec> agent_;
  std::string key_;
  ResponseWriter writer_;
  std::int64_t startMs_;
  SpeedMeter meter_;
  FrameBuffer frame_;
  Completion onComplete_;

  std::vector<agent::AgentTool> agentTools_;
  std::vector<Json> offeredTools_;
  std::int64_t toolLimit_ = 0;
  std::int64_t round_ = 0;

  model::ModelRequest request_;  // the latest request: the log shows its body
  model::ToolCallAccumulator accumulator_;
  std::optional<model::StreamDecoder> decoder_;
  std::optional<model::StreamHandle> session_;
  std::optional<std::string> streamError_;
  std::vector<model::ToolCall> toolCalls_;
  std::string requestText_;  // this request's text: the assistant turn of a tool round
  std::string wholeText_;    // everything shown in the answer, tool lines included
  bool ended_ = false;
};

ChatStreamer::ChatStreamer(model::HostBridge& host, base::EventLoop& loop, SessionStore& sessions,
                           ChatTools tools)
    : host_(host), loop_(loop), sessions_(sessions), tools_(std::move(tools)) {}

ChatStreamer::~ChatStreamer() {
  cancelAll("");
}

ChatStreamId ChatStreamer::stream(ChatStreamRequest request, Completion onComplete) {
  if (isRunning(model::streamKey(request.roundId, request.config.id))) return 0;
  ChatStreamId id = nextId_++;
  auto run = std::make_shared<Run>(*this, id, std::move(request), std::move(onComplete));
  running_.emplace(id, run);
  run->start();
  return id;
}

void ChatStreamer::cancelAll(std::string_view prefix) {
  std::vector<std::shared_ptr<Run>> matching;
  for (const auto& [id, run] : running_)
    if (run->key().starts_with(prefix)) matching.push_back(run);
  for (const auto& run : matching)
    run->abort();
}

void ChatStreamer::cancel(ChatStreamId id) {
  auto found = running_.find(id);
  if (found == running_.end()) return;
  std::shared_ptr<Run> run = found->second;
  run->abort();
}

bool ChatStreamer::isRunning(std::string_view streamKey) const {
  return std::any_of(running_.begin(), running_.end(),
                     [&](const auto& entry) { return entry.second->key() == streamKey; });
}

void ChatStreamer::ended(ChatStreamId id) {
  running_.erase(id);
}

}  // namespace kivotra::chat
