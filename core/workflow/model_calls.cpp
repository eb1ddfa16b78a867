/*
 * Runs the model side of a workflow node as coroutine steps. runAgentLoop hands a plain agent to
 * callModelOnce; otherwise it alternates callModelWithTools and awaitTool, feeding replies and
 * tool results back through one growing conversation. Callback-style work is made awaitable with
 * base::awaitCallback, and errors and cancellation come back in the Result. Text pieces go to the
 * sinks as they arrive, so they may have been shown even when the call fails later. Two JSON
 * helpers stand apart: one builds an output schema, the other reads a JSON answer.
 */
#include "core/workflow/model_calls.h"

#include <cctype>
#include <utility>

#include "core/base/json_util.h"
#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/model/api_key_read.h"
#include "core/model/model_request.h"
#include "core/model/stream_await.h"
#include "core/model/stream_decoder.h"
#include "core/model/stream_model.h"
#include "core/model/tool_call_accumulator.h"
#include "core/tool/tool_execution.h"
#include "core/tool/tool_schema.h"
#include "core/workflow/run_values.h"

namespace kivotra::workflow {
namespace {

// An empty sink drops the trace, but the caller has already built the data by then.
void trace(const ModelCallSinks& sinks, std::string type, std::string title, Json data) {
  if (sinks.onTrace) sinks.onTrace(std::move(type), std::move(title), std::move(data));
}

// How one text-client call ended.
struct TextEnd {
  model::CallEnd end = model::CallEnd::Done;
  std::string text;  // the answer, or the failure text
};

// streamModel as a step of the task. The call gets a cancellation of its own that the task's
// fires (and that also fires when the task goes away mid-call, so that no piece reaches a node
// that no longer runs).
base::CallbackAwaiter<TextEnd> awaitTextCall(model::HostBridge& host,
                                             const model::ModelConfig& model,
                                             std::vector<model::ChatMessage> messages,
                                             std::function<void(const std::string&)> onChunk,
                                             Json overrides) {
  // Shared because both callbacks below need it: the first passes its signal to the stream, the
  // second fires it.
  auto stop = std::make_shared<base::CancelSource>();
  // host and model are captured by reference and must outlive the wait; callModelOnce ensures this
  // for model by taking it by value, which keeps a copy in its coroutine frame.
  return base::awaitCallback<TextEnd>(
      [&host, &model, messages = std::move(messages), onChunk = std::move(onChunk),
       overrides = std::move(overrides), stop](base::Resume<TextEnd> resume) mutable {
        model::TextStreamCallbacks callbacks;
        callbacks.onChunk = std::move(onChunk);
        callbacks.onDone = [resume](const std::string& text) {
          resume(TextEnd{model::CallEnd::Done, text});
        };
        callbacks.onError = [resume](const std::string& error) {
          resume(TextEnd{model::CallEnd::Failed, error});
        };
        // Only cancellation is taken from here: Done and Failed resume through the callbacks
        // above, which carry the text, while this one knows just the kind of end.
        callbacks.onComplete = [resume](model::CallEnd end) {
          if (end == model::CallEnd::Cancelled) resume(TextEnd{end, {}});
        };
        model::StreamModelOptions options;
        options.overrides = std::move(overrides);
        model::streamModel(host, model, messages, std::move(callbacks), stop->signal(),
                           std::move(options));
      },
      [stop](base::Resume<TextEnd>) { stop->cancel(); });
}

Json messageJson(const char* role, const std::string& content) {
  return {{"role", role}, {"content", content}};
}

Json toolCallsJson(const std::vector<model::ToolCall>& calls) {
  Json list = Json::array();
  for (const model::ToolCall& call : calls)
    list.push_back(model::toJson(call));
  return list;
}

}  // namespace

base::Task<Result<std::string>> callModelOnce(model::HostBridge& host, model::ModelConfig model,
                                              std::string systemPrompt, std::string userPrompt,
                                              const ModelCallSinks& sinks, Json extraBody) {
  Json summary = {{"provider", model.provider},
                  {"model", model.model},
                  {"messages", Json::array({messageJson("system", systemPrompt),
                                            messageJson("user", userPrompt)})}};
  // Members are laid over the summary by name, so an extraBody with its own "model" replaces the
  // one set above. A value that is not an object adds nothing to the trace.
  if (extraBody.is_object())
    for (const auto& [name, value] : extraBody.items())
      summary[name] = value;
  trace(sinks, "model-request", "模型请求", std::move(summary));

  // Checked after the trace and before the call: a task cancelled by now leaves a request trace
  // but starts no stream.
  if ((co_await base::currentSignal()).cancelled()) co_return RunError::cancellation();
  std::vector<model::ChatMessage> messages;
  // The trace lists the system message even when it is empty; the request leaves it out.
  if (!systemPrompt.empty()) messages.push_back(model::ChatMessage::system(systemPrompt));
  messages.push_back(model::ChatMessage::user(std::move(userPrompt)));
  TextEnd end =
      co_await awaitTextCall(host, model, std::move(messages), sinks.onChunk, std::move(extraBody));
  if (end.end == model::CallEnd::Cancelled) co_return RunError::cancellation();
  if (end.end == model::CallEnd::Failed) co_return RunError::failure(end.text);
  trace(sinks, "model-response", "模型响应", end.text);
  co_return end.text;
}

// Fills the reply from two places: the text from the pieces the decoder returns, the tool calls
// from the accumulator that the decoder was given.
base::Task<Result<ModelToolReply>> callModelWithTools(
    model::HostBridge& host, const model::ModelConfig& model,
    const std::vector<model::ChatMessage>& messages, const std::vector<tool::AgentTool>& tools,
    const ModelCallSinks& sinks) {
  model::RequestOptions options;
  options.tools = tool::toToolSchemas(tools);
  options.mergeExtraBody = false;
  // Always the OpenAI-compatible format: Anthropic models never reach the tool loop.
  model::ModelConfig openAi = model;
  // A key the keyring is still reading is waited for; one it cannot give fails the call.
  if (model.keyRead) {
    auto keyWait = model::awaitApiKey(model);
    model::ApiKeyResult key = co_await std::move(keyWait);
    // Comes before the key's error, so a task stopped during the wait ends as cancelled even if
    // the key could not be read.
    if ((co_await base::currentSignal()).cancelled()) co_return RunError::cancellation();
    if (key.error) co_return RunError::failure(*key.error);
    openAi.apiKey = std::move(key.key);
    // Cleared on the copy only. The caller's model is unchanged, so the next turn of the loop
    // decides afresh whether to wait for the key.
    openAi.keyRead = nullptr;
  }
  if (model::usesAnthropicFormat(openAi)) openAi.provider = model::kProviderOpenAi;
  model::ModelRequest request = model::buildModelRequest(openAi, messages, options);
  trace(sinks, "model-request", "模型请求",
        {{"model", model.model},
         {"messages", model::toJson(messages)},
         {"tools", Json(options.tools)},
         {"tool_choice", "auto"}});
  if ((co_await base::currentSignal()).cancelled()) co_return RunError::cancellation();

  ModelToolReply reply;
  model::ToolCallAccumulator accumulator;
  model::StreamDecoder decoder(model::RequestFormat::OpenAiCompatible, &accumulator);
  // awaitStream gets its address and onData cancels through it, so it has to be filled before the
  // first data arrives.
  std::optional<model::StreamHandle> session;
  std::optional<std::string> streamError;
  auto onData = [&](const std::string& data) {
    // Data may still arrive after the stream was asked to stop; it is dropped so that nothing
    // follows the error.
    if (streamError) return;
    // The pieces are passed on before the error is looked at, so text returned along with an error
    // still reaches onChunk.
    for (std::string& piece : decoder.feed(data)) {
      reply.content += piece;
      if (sinks.onChunk) sinks.onChunk(piece);
    }
    if (decoder.error()) {
      // An error event ends the call; the host is asked to stop sending the rest.
      streamError = decoder.error();
      // A copy, so that the cancel does not depend on session staying unchanged while it runs.
      model::StreamHandle handle = *session;
      handle.cancel(true);
    }
  };
  model::StreamRequest stream;
  stream.url = request.url;
  stream.headers = request.headers;
  stream.body = model::requestBodyText(request.body);
  stream.roundId = "workflow-" + base::newUuid();
  stream.llmId = model.id;
  model::StreamEnd end = co_await model::awaitStream(host, std::move(stream), onData, &session);
  // Tested first because onData cancelled the stream for this error; the cancelled end would
  // otherwise hide the reason.
  if (streamError) co_return RunError::failure(*streamError);
  if (end.cancelled()) co_return RunError::cancellation();
  if (end.failed()) co_return RunError::failure(end.error);
  // The decoder can still give text or an error once the body has ended, so the reply is complete,
  // and the accumulator read, only after this.
  model::StreamDecoder::BodyEnd tail = decoder.finish();
  if (tail.error) co_return RunError::failure(*tail.error);
  for (const std::string& piece : tail.texts) {
    reply.content += piece;
    if (sinks.onChunk) sinks.onChunk(piece);
  }
  reply.toolCalls = accumulator.finish();
  trace(sinks, "model-response", "模型响应",
        {{"content", reply.content}, {"toolCalls", toolCallsJson(reply.toolCalls)}});
  co_return reply;
}

base::Task<Result<std::string>> runAgentLoop(model::HostBridge& host,
                                             const model::ModelConfig& model,
                                             const LoopAgent& agent, std::string userPrompt,
                                             const ModelCallSinks& sinks) {
  if (model::usesAnthropicFormat(model) || agent.tools.empty())
    co_return co_await callModelOnce(host, model, agent.systemPrompt, std::move(userPrompt), sinks);

  // Unlike callModelOnce, this puts the system message in even when the prompt is empty.
  std::vector<model::ChatMessage> conversation = {model::ChatMessage::system(agent.systemPrompt),
                                                  model::ChatMessage::user(std::move(userPrompt))};
  std::string answer;
  // With a limit of 2, turns 0 and 1 may both call tools; those tools still run, and the loop then
  // fails without a third request. A limit of 0 fails without any request.
  for (std::int64_t turn = 0; turn < agent.maxIteration; ++turn) {
    Result<ModelToolReply> reply =
        co_await callModelWithTools(host, model, conversation, agent.tools, sinks);
    if (!reply) co_return std::move(reply.error());
    // Returned only when a turn ends without tool calls; a later failure drops it, though its
    // pieces already went to onChunk.
    answer += reply->content;
    if (reply->toolCalls.empty()) co_return answer;

    // The assistant message has to precede its tool messages, since each of those answers one of
    // its calls by id. The next turn sends them all.
    model::ChatMessage assistant;
    assistant.role = "assistant";
    if (!reply->content.empty()) assistant.content = reply->content;
    assistant.toolCalls = reply->toolCalls;
    conversation.push_back(std::move(assistant));
    for (const model::ToolCall& call : reply->toolCalls) {
      // Arguments that do not parse, such as a cut-off {"a":, are traced as plain text instead of
      // a JSON value.
      trace(sinks, "tool-call", "工具调用 · " + call.name,
            {{"id", call.id}, {"arguments", parseJsonOr(call.arguments, Json(call.arguments))}});
      std::string result;
      // A name the agent lacks gives a result text the model can react to in the next turn,
      // whereas a tool that fails ends the whole loop. found points into agent.tools, so agent
      // must stay alive through the wait.
      if (const tool::AgentTool* found = tool::findTool(agent.tools, call.name)) {
        tool::ToolOutcome outcome = co_await awaitTool(host, *found, call.arguments);
        if (!outcome.ok) co_return RunError::failure(outcome.error);
        result = std::move(outcome.result);
      } else {
        result = tool::unknownToolResult(call.name);
      }
      trace(sinks, "tool-result", "工具结果 · " + call.name, parseJsonOr(result, Json(result)));
      model::ChatMessage toolMessage;
      toolMessage.role = "tool";
      toolMessage.content = result;
      toolMessage.toolCallId = call.id;
      conversation.push_back(std::move(toolMessage));
      if (sinks.onChunk) sinks.onChunk("\n[tool:" + call.name + "] " + result + "\n");
    }
  }
  co_return RunError::failure("工具调用超过最大迭代次数 " + std::to_string(agent.maxIteration));
}

// awaitCallback gets no cancel callback here, unlike in awaitTextCall, so nothing tells a running
// tool to stop.
base::CallbackAwaiter<tool::ToolOutcome> awaitTool(model::HostBridge& host,
                                                   const tool::AgentTool& tool,
                                                   std::string arguments) {
  return base::awaitCallback<tool::ToolOutcome>(
      [&host, &tool, arguments = std::move(arguments)](base::Resume<tool::ToolOutcome> resume) {
        tool::executeTool(host, tool, arguments,
                          [resume](tool::ToolOutcome outcome) { resume(std::move(outcome)); });
      });
}

// For example, [{"name": "age", "type": "number", "required": true}] gives the properties {"age":
// {"type": "number"}} and the required list ["age"]. Anything but a list gives a schema without
// properties.
Json buildOutputSchema(const Json& fields) {
  Json properties = Json::object();
  Json required = Json::array();
  if (fields.is_array()) {
    for (const Json& field : fields) {
      if (!field.is_object()) continue;
      std::string name = base::stringOr(field, "name", "");
      Json property = {{"type", base::stringOr(field, "type", "")}};
      std::string description = base::stringOr(field, "description", "");
      if (!description.empty()) property["description"] = description;
      // A repeated name overwrites the earlier property, so the last field's type and description
      // count.
      properties[name] = std::move(property);
      if (isTruthy(base::findMember(field, "required"))) required.push_back(name);
    }
  }
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

// For example, "```JSON\n{}\n```" loses the fence, the four letters and the line break, then the
// closing fence and the break before it, which leaves "{}". Another tag, such as "js", stays in
// the text and makes the parse fail.
std::optional<Json> parseJsonAnswer(std::string_view text) {
  constexpr std::string_view kFence = "```";
  if (text.starts_with(kFence)) {
    text.remove_prefix(kFence.size());
    if (text.size() >= 4) {
      std::string_view tag = text.substr(0, 4);
      bool json = true;
      // The cast matters for bytes of non-ASCII text: std::tolower is undefined for negative
      // values other than EOF.
      for (std::size_t i = 0; i < 4; ++i)
        json = json && std::tolower(static_cast<unsigned char>(tag[i])) == "json"[i];
      if (json) text.remove_prefix(4);
    }
    while (std::size_t space = base::whitespaceLengthAt(text, 0))
      text.remove_prefix(space);
  }
  if (text.ends_with(kFence)) {
    text.remove_suffix(kFence.size());
    // trimmed views the same characters, so the pointer difference counts the leading white space.
    // For "  {}\n" that is 2, plus a size of 2, which keeps "  {}".
    std::string_view trimmed = base::trimWhitespace(text);
    // Only the white space before the fence goes; the start stays as it is.
    text = text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
    if (trimmed.empty()) text = {};
  }
  std::optional<Json> parsed = base::parseJson(text);
  // Scalars are valid JSON too, so an answer of 42 parses and is refused here.
  if (!parsed || !(parsed->is_object() || parsed->is_array())) return std::nullopt;
  return parsed;
}

}  // namespace kivotra::workflow
