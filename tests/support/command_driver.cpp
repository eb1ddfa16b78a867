/*
 * Lets a test call a host command and run the main loop until its answer is there, while a
 * recorder collects the chunks streamed meanwhile.
 */
#include "tests/support/command_driver.h"

namespace kivotra::testsupport {

CommandCall CommandCall::invoke(host::CommandRegistry& registry, std::string_view name,
                                const Json& args) {
  CommandCall call;
  // The callback owns a share of the slot, so a late answer still has somewhere to go.
  registry.invoke(
      name, args, host::windowPermissions(),
      [outcome = call.outcome_](host::CommandOutcome answer) { *outcome = std::move(answer); });
  return call;
}

bool CommandCall::wait(std::chrono::milliseconds timeout) const {
  return runMainLoopUntil([this] { return answered(); }, timeout);
}

// The listener shares the list and does not capture this object.
ChunkRecorder::ChunkRecorder(host::CommandRegistry& registry) : registry_(registry) {
  id_ = registry_.listen("stream-chunk",
                         [chunks = chunks_](const Json& payload) { chunks->push_back(payload); });
}

// Uses the registry, which must therefore outlive the recorder.
ChunkRecorder::~ChunkRecorder() {
  registry_.unlisten(id_);
}

std::vector<Json> ChunkRecorder::of(std::string_view roundId, std::string_view llmId) const {
  std::vector<Json> selected;
  // A chunk without one of the ids counts as having an empty one.
  for (const Json& chunk : *chunks_)
    if (chunk.value("roundId", "") == roundId && chunk.value("llmId", "") == llmId)
      selected.push_back(chunk);
  return selected;
}

std::string ChunkRecorder::textOf(std::string_view roundId, std::string_view llmId) const {
  std::string text;
  for (const Json& chunk : of(roundId, llmId))
    text += chunk.value("data", "");
  return text;
}

}  // namespace kivotra::testsupport
