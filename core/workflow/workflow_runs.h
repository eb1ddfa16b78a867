#pragma once
// WorkflowRuns: the trial runs and node debug runs in progress, each a task of the executor with
// its own cancellation and its own id. What a run reports leaves as engine events ("workflow",
// tagged with the run's id), the same for the window, serve mode and the terminal:
//
// - a trial run: every RunEvent as its JSON form (node-start, node-output, node-success,
//   node-error, complete), then {"type": "end", "status": "success" | "error" | "cancelled",
//   "output" (on success) | "error" (the message)};
// - a node debug run: {"type": "debug-output", "value": the text streamed so far}, {"type":
//   "trace", "entry": a trace entry} as each is made, then {"type": "end", "status", "result"
//   (the NodeDebugResult, on success) | "error" and "traces"}.
//
// Streamed text ("node-output", "debug-output") goes out at most once per display frame: each
// event carries all text so far, so the ones in between add nothing, and a fast model would
// otherwise send its whole answer again with every piece. Any other event of the run sends the
// waiting text first. Main thread.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/engine_event.h"
#include "core/base/event_loop.h"
#include "core/model/host_bridge.h"
#include "core/model/host_port.h"
#include "core/model/model_config.h"
#include "core/workflow/run_types.h"
#include "core/workflow/workflow_executor.h"

namespace kivotra::workflow {

inline constexpr const char* kWorkflowEngine = "workflow";

// What a run is given: the agent (its graph first), the model chosen for it and all models.
struct RunSetup {
  RunAgent agent;
  std::optional<model::ModelConfig> model;
  std::vector<model::ModelConfig> models;
};

class WorkflowRuns {
 public:
  // How a run ended, for callers in the same process (the terminal).
  using RunDone = std::function<void(const Result<WorkflowRunResult>& result)>;
  using DebugDone = std::function<void(const Result<NodeDebugResult>& result)>;

  // `loop` and `host` must outlive this object.
  WorkflowRuns(base::EventLoop& loop, model::HostPort& host);
  // Stops every run; their end events still go out.
  ~WorkflowRuns();
  WorkflowRuns(const WorkflowRuns&) = delete;
  WorkflowRuns& operator=(const WorkflowRuns&) = delete;

  // Starts a trial run of `setup.agent.graph` with `input` and returns its id. `onDone` runs
  // after its end event.
  std::string startRun(RunSetup setup, Json input, RunDone onDone = {});

  // Starts a debug run of one node and returns its id. `onDone` runs after its end event.
  std::string startDebug(RunSetup setup, NodeDebugInput input, DebugDone onDone = {});

  // Asks the run with `id` to stop; false when no such run is going.
  bool cancel(std::string_view id);
  // Asks every run to stop.
  void cancelAll();

  std::size_t runningCount() const { return runs_.size(); }

  // Where the events go from now on (empty: nowhere).
  void setEventSink(base::EngineEventSink sink) { sink_ = std::move(sink); }

 private:
  struct Run;
  Run& add(RunSetup setup);
  void emit(Run& run, Json data);
  void streamed(Run& run, Json data);
  void flushStreamed(Run& run);
  void finished(const std::string& id);

  base::EventLoop& loop_;
  model::HostBridge host_;
  std::map<std::string, std::shared_ptr<Run>, std::less<>> runs_;
  base::EngineEventSink sink_;
};

}  // namespace kivotra::workflow
