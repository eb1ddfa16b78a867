/*
 * Runs workflows and single-node debug sessions as coroutine tasks and turns their reports into
 * engine events. A run sits in `runs_` under its id from add() until its task ends and finished()
 * erases it. Reports take two paths: streamed() holds the latest text until the next frame, while
 * emit() flushes that text and then sends at once, which keeps a run's events in order. Cancelling
 * only signals the run's stop source; the end event comes from the run's own body.
 */
#include "core/workflow/workflow_runs.h"

#include "core/base/iso_time.h"
#include "core/base/task.h"
#include "core/base/uuid.h"

namespace kivotra::workflow {

// Has to stay at one address, because `context` is given a pointer into the run's own `setup`.
// `setup` is declared before `context` so that it is filled first.
struct WorkflowRuns::Run {
  Run(model::HostBridge& host, RunSetup given)
      : id(base::newUuid()),
        setup(std::move(given)),
        context{host, setup.agent, setup.model ? &*setup.model : nullptr, setup.models,
                base::nowEpochMs} {}

  std::string id;
  RunSetup setup;
  RunContext context;
  base::CancelSource stop;
  std::optional<Json> waitingText;  // streamed text not sent yet
  base::TimerId flushTimer = 0;
  // Last: it goes first, while everything the run uses is still there.
  base::Task<void> task;
};

namespace {

// A cancelled run arrives as an error too; the flag alone picks the status, and the message is
// sent either way.
Json errorEnd(const RunError& error) {
  return {{"type", "end"},
          {"status", error.cancelled ? "cancelled" : "error"},
          {"error", error.message}};
}

}  // namespace

WorkflowRuns::WorkflowRuns(base::EventLoop& loop, model::HostPort& host)
    : loop_(loop), host_(host) {}

WorkflowRuns::~WorkflowRuns() {
  // Each run ends within its cancellation (a waiting model call ends at once); one that waits for
  // a request already sent is dropped with the rest.
  cancelAll();
  // From here on no event goes out; runs that stopped inside cancelAll() have already sent theirs.
  sink_ = nullptr;
  // The frame callbacks capture this object, so none may stay scheduled after it is gone.
  for (auto& [id, run] : runs_)
    if (run->flushTimer) loop_.cancel(run->flushTimer);
  runs_.clear();
}

WorkflowRuns::Run& WorkflowRuns::add(RunSetup setup) {
  auto run = std::make_shared<Run>(host_, std::move(setup));
  Run& added = *run;
  runs_.emplace(added.id, std::move(run));
  return added;
}

std::string WorkflowRuns::startRun(RunSetup setup, Json input, RunDone onDone) {
  Run& run = add(std::move(setup));
  // Copied before the start: if the task ends within start(), finished() may destroy the Run, and
  // `run` must not be read after that.
  std::string id = run.id;
  // The run's body; a named coroutine lambda would have to outlive the task, a member function
  // of a heap object does.
  auto body = [](WorkflowRuns& self, Run& run, Json input, RunDone onDone) -> base::Task<void> {
    Result<WorkflowRunResult> result =
        co_await runWorkflow(run.context, std::move(input), [&self, &run](const RunEvent& event) {
          if (event.type == "node-output")
            self.streamed(run, toJson(event));
          else
            self.emit(run, toJson(event));
        });
    if (result)
      self.emit(run, {{"type", "end"}, {"status", "success"}, {"output", result->output}});
    else
      self.emit(run, errorEnd(result.error()));
    // The run is still in `runs_` here, so runningCount() counts it until the task has ended.
    if (onDone) onDone(result);
  };
  run.task = body(*this, run, std::move(input), std::move(onDone));
  run.task.start(run.stop.signal(), [this, id](base::TaskResult<void>) { finished(id); });
  return id;
}

std::string WorkflowRuns::startDebug(RunSetup setup, NodeDebugInput input, DebugDone onDone) {
  Run& run = add(std::move(setup));
  std::string id = run.id;
  auto body = [](WorkflowRuns& self, Run& run, NodeDebugInput input,
                 DebugDone onDone) -> base::Task<void> {
    // Replaces a callback the caller may have set in `input`.
    input.onChunk = [&self, &run](const std::string& text) {
      self.streamed(run, {{"type", "debug-output"}, {"value", text}});
    };
    input.onTrace = [&self, &run](const Json& entry) {
      self.emit(run, {{"type", "trace"}, {"entry", entry}});
    };
    Result<NodeDebugResult> result = co_await runSingleNode(run.context, std::move(input));
    if (result) {
      self.emit(run, {{"type", "end"}, {"status", "success"}, {"result", toJson(*result)}});
    } else {
      Json end = errorEnd(result.error());
      end["traces"] = Json(result.error().traces);
      self.emit(run, std::move(end));
    }
    if (onDone) onDone(result);
  };
  run.task = body(*this, run, std::move(input), std::move(onDone));
  run.task.start(run.stop.signal(), [this, id](base::TaskResult<void>) { finished(id); });
  return id;
}

bool WorkflowRuns::cancel(std::string_view id) {
  auto found = runs_.find(id);
  if (found == runs_.end()) return false;
  // The run may end, and leave the list, within its cancellation.
  std::shared_ptr<Run> run = found->second;
  run->stop.cancel();
  return true;
}

void WorkflowRuns::cancelAll() {
  // cancel() can lead to entries leaving `runs_`, which would break a loop over the map, so the
  // ids are collected first. One that is gone by its turn is passed over.
  std::vector<std::string> ids;
  for (const auto& [id, run] : runs_)
    ids.push_back(id);
  for (const std::string& id : ids)
    cancel(id);
}

void WorkflowRuns::emit(Run& run, Json data) {
  flushStreamed(run);
  if (sink_) sink_(base::EngineEvent{kWorkflowEngine, run.id, std::move(data)});
}

void WorkflowRuns::streamed(Run& run, Json data) {
  // Overwrites text not sent yet: when "a", "ab" and "abc" arrive within one frame, only "abc"
  // goes out.
  run.waitingText = std::move(data);
  if (run.flushTimer) return;
  // Captures the id and not the Run, which may be gone when the frame comes.
  run.flushTimer = loop_.nextFrame([this, id = run.id] {
    auto found = runs_.find(id);
    if (found == runs_.end()) return;
    // This timer has just fired; clearing it keeps flushStreamed() from cancelling it.
    found->second->flushTimer = 0;
    flushStreamed(*found->second);
  });
}

void WorkflowRuns::flushStreamed(Run& run) {
  if (run.flushTimer) {
    loop_.cancel(run.flushTimer);
    run.flushTimer = 0;
  }
  if (!run.waitingText) return;
  // Taken out before the sink is called, so a sink that leads back here does not send the same
  // text twice.
  Json data = std::move(*run.waitingText);
  run.waitingText.reset();
  if (sink_) sink_(base::EngineEvent{kWorkflowEngine, run.id, std::move(data)});
}

void WorkflowRuns::finished(const std::string& id) {
  // A task may be destroyed from its own end (base::Task::start).
  auto found = runs_.find(id);
  if (found == runs_.end()) return;
  // The destructor finds timers only through `runs_`, so one left behind by an erased run could
  // fire after this object is gone.
  if (found->second->flushTimer) loop_.cancel(found->second->flushTimer);
  runs_.erase(found);
}

}  // namespace kivotra::workflow
