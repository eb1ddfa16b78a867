#pragma once
// Driving host commands from tests the way callers do: through the CommandRegistry, with the
// answer and the "stream-chunk" events arriving on the main loop.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "host/commands/command_registry.h"
#include "tests/support/main_loop.h"

namespace kivotra::testsupport {

// One command call; the answer lands in shared state, so a call abandoned by a failed test
// cannot write into a destroyed object.
class CommandCall {
 public:
  // Invokes `name` with `args` as the desktop window would (all commands allowed). Main thread.
  static CommandCall invoke(host::CommandRegistry& registry, std::string_view name,
                            const Json& args);

  bool answered() const { return outcome_->has_value(); }
  // Runs the main loop until the answer arrives; false when it did not.
  bool wait(std::chrono::milliseconds timeout = kPatience) const;
  // The answer; the call must have been answered.
  const host::CommandOutcome& outcome() const { return **outcome_; }

 private:
  std::shared_ptr<std::optional<host::CommandOutcome>> outcome_ =
      std::make_shared<std::optional<host::CommandOutcome>>();
};

// Records every "stream-chunk" payload while it lives.
class ChunkRecorder {
 public:
  explicit ChunkRecorder(host::CommandRegistry& registry);
  ~ChunkRecorder();
  ChunkRecorder(const ChunkRecorder&) = delete;
  ChunkRecorder& operator=(const ChunkRecorder&) = delete;

  const std::vector<Json>& all() const { return *chunks_; }
  // The chunks of one stream, in arrival order.
  std::vector<Json> of(std::string_view roundId, std::string_view llmId) const;
  // The concatenated `data` of one stream's chunks.
  std::string textOf(std::string_view roundId, std::string_view llmId) const;

 private:
  host::CommandRegistry& registry_;
  host::ListenerId id_;
  std::shared_ptr<std::vector<Json>> chunks_ = std::make_shared<std::vector<Json>>();
};

}  // namespace kivotra::testsupport
