#include "core/chat/chat_streamer.h"

#include <algorithm>
#include <utility>

#include "core/base/console.h"
#include "core/base/json_util.h"
#include "core/base/utf16.h"
#include "core/chat/answer_figures.h"
#include "core/chat/frame_buffer.h"
#include "core/chat/response_writer.h"
#include "core/chat/speed_meter.h"
#include "core/model/api_key_read.h"
#include "core/model/model_request.h"
#include "core/model/request_log.h"
#include "core/model/stream_await.h"
#include "core/model/stream_decoder.h"
#include "core/model/tool_call_accumulator.h"

namespace kivotra::chat {

// One answer: a task that loops over requests (more than one only while the model calls
// tools), then settles the response and writes the log entry. Owned by the streamer's registry
// until its task has ended.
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
        figures_(startMs_),
        frame_(owner.loop_,
               [this](const std::string& text, const std::string& reasoning,
                      const std::vector<SpeedDot>& dots, std::int64_t tps,
                      std::int64_t tokens) { writer_.append(text, dots, tps, tokens, reasoning); }),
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
    task_ = answer();
    task_.start(stop_.signal(),
                [this](base::TaskResult<ChatStreamEnd> result) { complete(std::move(result)); });
  }

  // A stop: ends the answer at once, whatever the host still sends for it. The open request is
  // cancelled at the host; a running tool's late result is dropped.
  void abort() { stop_.cancel(); }

 private:
  base::Task<ChatStreamEnd> answer() {
    writer_.start();
    // A key the keyring is still reading is waited for; one it cannot give fails the answer
    // with the reason, rather than a request without a key reaching the endpoint.
    if (config_.keyRead) {
      auto keyWait = model::awaitApiKey(config_);
      model::ApiKeyResult key = co_await std::move(keyWait);
      if ((co_await base::currentSignal()).cancelled()) co_return settleUnsent(kStoppedText);
      if (key.error) co_return settleUnsent(*key.error);
      config_.apiKey = std::move(key.key);
      config_.keyRead = nullptr;
    }
    for (;;) {
      model::StreamEnd end = co_await sendRequest();
      frame_.flushNow();
      noteUsageRetry(end);
      if (streamError_) co_return fail(*streamError_);
      if (end.failed() && retryWithoutUsage(end.error)) continue;
      if (end.failed()) co_return fail(end.error);
      if (end.cancelled()) co_return endAborted();
      model::StreamDecoder::BodyEnd tail = decoder_->finish();
      if (tail.error) co_return fail(*tail.error);
      std::int64_t now = owner_.loop_.nowMs();
      for (const std::string& piece : tail.texts)
        takePiece(piece, now);
      frame_.flushNow();
      figures_.requestUsage(decoder_->usage());
      std::vector<model::ToolCall> toolCalls = accumulator_.finish();
      if (toolCalls.empty()) co_return finish();

      model::ChatMessage assistant;
      assistant.role = "assistant";
      if (!requestText_.empty()) assistant.content = requestText_;
      assistant.toolCalls = toolCalls;
      messages_.push_back(std::move(assistant));
      for (const model::ToolCall& call : toolCalls) {
        std::optional<ToolRun> run = co_await runTool(call);
        if (!run) co_return endAborted();  // stopped while the tool ran
        if (!run->ok) co_return fail(run->text);
        toolAnswered(call, std::move(run->text));
      }
      if (round_ >= toolLimit_) co_return fail(kToolLimitError);
      ++round_;
    }
  }

  // An HTTP 400 to a request that asked for usage counts: endpoints written for older clients
  // refuse `stream_options`. The request is sent once more without it (nothing of it was
  // shown); whether the endpoint then takes it decides if the model stops asking for good.
  bool retryWithoutUsage(const std::string& error) {
    if (!askedUsage_ || usageRetried_ || !requestText_.empty() || !error.starts_with("HTTP 400"))
      return false;
    usageRetried_ = true;
    usageOff_ = true;
    return true;
  }

  // After the retry: an endpoint that took the request without the option (anything but another
  // HTTP 400) refused the option, and the model's configuration is told so once.
  void noteUsageRetry(const model::StreamEnd& end) {
    if (!usageRetried_ || usageRefusalTold_ || askedUsage_) return;
    usageRefusalTold_ = true;
    if (end.failed() && end.error.starts_with("HTTP 400")) return;  // refused for another reason
    if (owner_.onStreamUsageRefused_) owner_.onStreamUsageRefused_(config_.id);
  }

  base::CallbackAwaiter<model::StreamEnd> sendRequest() {
    model::RequestOptions options;
    options.tools = offeredTools_;
    options.mergeExtraBody = true;
    options.streamUsage = config_.streamUsage && !usageOff_;
    askedUsage_ = options.streamUsage && !model::usesAnthropicFormat(config_);
    request_ = model::buildModelRequest(config_, messages_, options);
    accumulator_ = model::ToolCallAccumulator();
    // Tool calls are read only when tools were offered: a model that calls one unasked still
    // answers with its text.
    decoder_.emplace(model::requestFormatOf(config_),
                     offeredTools_.empty() ? nullptr : &accumulator_);
    decoder_->collectReasoning();
    requestText_.clear();
    model::StreamRequest stream;
    stream.url = request_.url;
    stream.headers = request_.headers;
    stream.body = model::requestBodyText(request_.body);
    stream.roundId = writer_.roundId();
    stream.llmId = config_.id;
    // The session lets go of this handler when it ends, and it ends before the run does.
    return model::awaitStream(
        owner_.host_, std::move(stream), [this](const std::string& data) { onData(data); },
        &session_);
  }

  void onData(const std::string& data) {
    if (streamError_) return;
    std::vector<std::string> texts = decoder_->feed(data);
    std::vector<std::string> thoughts = decoder_->takeReasoning();
    if (!texts.empty() || !thoughts.empty()) {
      // The pieces of one delivery arrived together.
      std::int64_t now = owner_.loop_.nowMs();
      for (const std::string& piece : thoughts)
        takePiece(piece, now, true);
      for (const std::string& piece : texts)
        takePiece(piece, now);
    }
    frame_.requestFlush();
    if (decoder_->error()) {
      // An error event ends the request; the host is asked to stop sending the rest. The answer
      // ends within the cancellation (and this run may be gone after it): a copy of the handle.
      streamError_ = decoder_->error();
      model::StreamHandle session = *session_;
      session.cancel(true);
    }
  }

  // One piece of the answer, or of its reasoning: measured as it arrives (reasoning is
  // generated text too, so it counts towards the speed and the dots), shown at the next display
  // frame. The first piece of any kind and the first answer piece are written at once.
  void takePiece(const std::string& piece, std::int64_t now, bool reasoning = false) {
    std::size_t units = base::utf16Length(piece);
    bool firstAny = !figures_.hasPiece();
    bool firstAnswer = !reasoning && !figures_.hasAnswer();
    figures_.piece(now, units, reasoning);
    if (firstAny || firstAnswer)
      writer_.setFirstTimes(firstAny ? std::optional(figures_.anyTtft()) : std::nullopt,
                            firstAnswer ? std::optional(figures_.ttft()) : std::nullopt);
    PieceMeasure measured = meter_.measureLength(units, now);
    if (reasoning) {
      frame_.addReasoning(piece);
      frame_.add({}, std::move(measured.dots), meter_.metrics().currentTps, meter_.tokens());
      return;
    }
    requestText_ += piece;
    wholeText_ += piece;
    frame_.add(piece, std::move(measured.dots), meter_.metrics().currentTps, meter_.tokens());
  }

  // The figures at this moment; the dots still waiting for a first speed take the average.
  AnswerSummary settleFigures() {
    AnswerSummary figures = figures_.settle(owner_.loop_.nowMs());
    std::vector<SpeedDot> late = meter_.finish(figures.avgTps);
    if (!late.empty()) {
      frame_.add({}, std::move(late), frame_.tps(), frame_.tokens());
      frame_.flushNow();
    }
    return figures;
  }

  // Runs the tool the call names; nullopt when the answer was stopped meanwhile.
  base::CallbackAwaiter<std::optional<ToolRun>> runTool(const model::ToolCall& call) {
    auto tool = std::find_if(agentTools_.begin(), agentTools_.end(),
                             [&](const tool::AgentTool& t) { return t.name() == call.name; });
    const ChatTools& tools = owner_.tools_;
    const tool::AgentTool* found = tool == agentTools_.end() ? nullptr : &*tool;
    return base::awaitCallback<std::optional<ToolRun>>(
        [&tools, found, &call](base::Resume<std::optional<ToolRun>> resume) {
          if (!found || !tools.execute) {
            std::string result = tools.unknownResult ? tools.unknownResult(call.name) : "";
            return resume(ToolRun{true, std::move(result)});
          }
          tools.execute(*found, call.arguments, [resume](ToolRun run) { resume(std::move(run)); });
        },
        [](base::Resume<std::optional<ToolRun>> resume) { resume(std::nullopt); });
  }

  void toolAnswered(const model::ToolCall& call, std::string result) {
    std::string line = toolResultLine(call.name, result);
    wholeText_ += line;
    writer_.append(line, {}, frame_.tps(), frame_.tokens());
    model::ChatMessage toolMessage;
    toolMessage.role = "tool";
    toolMessage.content = std::move(result);
    toolMessage.toolCallId = call.id;
    messages_.push_back(std::move(toolMessage));
  }

  ChatStreamEnd finish() {
    AnswerSummary figures = settleFigures();
    writer_.finalize(figures);
    log(std::nullopt, figures.totalTime);
    return ChatStreamEnd::Done;
  }

  ChatStreamEnd fail(const std::string& message) {
    frame_.flushNow();
    AnswerSummary figures = settleFigures();
    writer_.fail(message, figures);
    log(message, figures.totalTime);
    return ChatStreamEnd::Failed;
  }

  // Ends an answer that sent nothing (so there is no call to log).
  ChatStreamEnd settleUnsent(const std::string& message) {
    writer_.fail(message);
    return message == kStoppedText ? ChatStreamEnd::Aborted : ChatStreamEnd::Failed;
  }

  ChatStreamEnd endAborted() {
    frame_.flushNow();
    AnswerSummary figures = settleFigures();
    log(std::string(kUserAborted), figures.totalTime);
    // A stopped answer is settled rather than left waiting: see kStoppedText.
    writer_.fail(kStoppedText, figures);
    return ChatStreamEnd::Aborted;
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

  // The task's end (it may have ended inside start()).
  void complete(base::TaskResult<ChatStreamEnd> result) {
    ChatStreamEnd end = result.value.value_or(ChatStreamEnd::Failed);
    if (result.error) {
      // A fault of this code, not of the model: the answer still settles, with the fault's text.
      std::string text = "internal error";
      try {
        std::rethrow_exception(result.error);
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
      }
      base::consoleError("chat answer " + key_ + ": " + text);
      fail(text);
    }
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
  AnswerFigures figures_;
  FrameBuffer frame_;
  Completion onComplete_;

  std::vector<tool::AgentTool> agentTools_;
  std::vector<Json> offeredTools_;
  std::int64_t toolLimit_ = 0;
  std::int64_t round_ = 0;

  model::ModelRequest request_;  // the latest request: the log shows its body
  model::ToolCallAccumulator accumulator_;
  std::optional<model::StreamDecoder> decoder_;
  std::optional<model::StreamHandle> session_;
  std::optional<std::string> streamError_;
  bool askedUsage_ = false;    // the latest request asked for usage counts
  bool usageOff_ = false;      // no longer asked: the endpoint refused the option
  bool usageRetried_ = false;  // the request was sent again without it (once per answer)
  bool usageRefusalTold_ = false;
  std::string requestText_;  // this request's text: the assistant turn of a tool round
  std::string wholeText_;    // everything shown in the answer, tool lines included

  base::CancelSource stop_;
  // Last: it goes first, while everything the answer uses is still there.
  base::Task<ChatStreamEnd> task_;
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
