/*
 * Connects the network commands to the transport and to the shared cancellation marks. Each
 * handler reads its arguments, checks the reader once and only then acts. A stream reports on two
 * paths: its pieces go out as registry events, while the command's reply waits for the finish
 * callback and carries only success or the failure text.
 */
#include "host/commands/transport_commands.h"

namespace kivotra::host {

Json streamChunkJson(const StreamChunk& chunk) {
  Json payload = Json::object();
  // Every "stream-chunk" listener gets the pieces of all streams, so both ids travel with each
  // piece to tell them apart.
  payload["roundId"] = chunk.roundId;
  payload["llmId"] = chunk.llmId;
  payload["data"] = chunk.data;
  payload["done"] = chunk.done;
  // The key is present even without an error, as null, so listeners can read it unconditionally.
  payload["error"] = chunk.error ? Json(*chunk.error) : Json(nullptr);
  return payload;
}

Json httpResponseJson(const HttpResponsePayload& response) {
  Json headers = Json::object();
  // Assigning by name leaves one value per name: if `a` came twice, the later value would stay.
  for (const auto& [name, value] : response.headers)
    headers[name] = value;
  Json result = Json::object();
  result["status"] = response.status;
  result["headers"] = std::move(headers);
  result["body"] = response.body;
  return result;
}

void registerTransportCommands(CommandRegistry& registry, AppState& appState,
                               Transport& transport) {
  registry.add(
      "stream_llm", CommandRuns::Runtime,
      [&registry, &transport](const Json& args, CommandReply reply) {
        ArgReader reader("stream_llm", args);
        StreamLlmRequest request;
        request.url = reader.text("url");
        request.headers = reader.textMap("headers");
        request.body = reader.text("body");
        request.roundId = reader.text("roundId");
        request.llmId = reader.text("llmId");
        // Must come before the request is handed over: a bad argument ends the call here, with no
        // network work begun.
        if (reader.failure()) return reply(CommandOutcome::failure(*reader.failure()));
        StreamCallbacks callbacks;
        callbacks.onChunk = [&registry](const StreamChunk& chunk) {
          registry.emit("stream-chunk", streamChunkJson(chunk));
        };
        // The reply moves into the callback, so this handler can no longer answer by itself after
        // this point.
        callbacks.onFinish = [reply = std::move(reply)](std::optional<std::string> failure) {
          reply(failure ? CommandOutcome::failure(std::move(*failure)) : CommandOutcome::success());
        };
        transport.streamLlm(std::move(request), std::move(callbacks));
      });

  registry.add("cancel_stream", CommandRuns::Runtime,
               [&appState](const Json& args, CommandReply reply) {
                 ArgReader reader("cancel_stream", args);
                 std::string key = reader.text("key");
                 if (reader.failure()) return reply(CommandOutcome::failure(*reader.failure()));
                 // Marked here, synchronously: a stream started before this call sees it at its
                 // next piece whatever the transport thread is doing.
                 appState.markCancelled(key);
                 // Success means the mark is set, not that a stream with this key exists or has
                 // already stopped.
                 reply(CommandOutcome::success());
               });

  registry.add(
      "workflow_http_request", CommandRuns::Runtime,
      [&transport](const Json& args, CommandReply reply) {
        ArgReader reader("workflow_http_request", args);
        HttpCallRequest request;
        request.url = reader.text("url");
        request.method = reader.text("method");
        request.headers = reader.textMap("headers");
        request.body = reader.textOrNull("body");
        if (reader.failure()) return reply(CommandOutcome::failure(*reader.failure()));
        transport.httpRequest(std::move(request), [reply = std::move(reply)](HttpOutcome outcome) {
          // The presence of a response decides, not its status: a response with status 404 is
          // still a success, with 404 in `status`.
          reply(outcome.response ? CommandOutcome::success(httpResponseJson(*outcome.response))
                                 : CommandOutcome::failure(std::move(outcome.error)));
        });
      });
}

}  // namespace kivotra::host
