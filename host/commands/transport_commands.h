#pragma once
#include "host/app_state.h"
#include "host/commands/command_registry.h"
#include "host/transport/transport.h"

namespace kivotra::host {

// `stream_llm` {url, headers, body, roundId, llmId}, `cancel_stream` {key} and
// `workflow_http_request` {url, method, headers, body}: runtime commands whose network work runs
// on `transport`. Chunks go out as "stream-chunk" events of `registry`. Main thread.
void registerTransportCommands(CommandRegistry& registry, AppState& appState, Transport& transport);

// The "stream-chunk" payload: {roundId, llmId, data, done, error}, in this order.
Json streamChunkJson(const StreamChunk& chunk);

// The `workflow_http_request` result: {status, headers, body}, in this order.
Json httpResponseJson(const HttpResponsePayload& response);

}  // namespace kivotra::host
