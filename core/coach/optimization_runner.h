#pragma once
// OptimizationRunner: the engine of the coach mode. A run evaluates a prompt on every enabled
// case with every run model (the baseline round 0 first), has the coach model judge each answer,
// then asks it for a better prompt and evaluates that, round after round, until a round's mean
// score reaches the task's target or the round limit is used up. Every streamed piece and every
// result goes into the CoachStore as it comes, so the page shows the run live and the rounds
// survive a restart.
//
// One runner serves the program and lives as long as it, whether or not the coach page is
// shown; at most one run exists at a time, of whichever task. A run is a task (core/base/task.h)
// with one cancellation that every model call of the run listens to; the jobs of a round run
// through runPool, at most the task's llmParallel at once.
//
// What the page hears besides the store: the engine event "coach" with the data {"running":
// bool, "taskId": id or null} whenever a run begins or ends (`run` is the task's id).
//
// Main thread. stop() must not be called from inside a store listener that the run's own writes
// call (the views' calls and the terminal's signals come from the loop).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/engine_event.h"
#include "core/base/task.h"
#include "core/coach/coach_store.h"
#include "core/coach/run_pool.h"
#include "core/model/host_bridge.h"
#include "core/model/host_port.h"
#include "core/model/model_config.h"

namespace kivotra::coach {

inline constexpr const char* kCoachEngine = "coach";

inline constexpr const char* kNoPrompt = "请输入需要优化的系统提示词。";
inline constexpr const char* kNoCoachModel = "请选择有效的优化模型。";
inline constexpr const char* kNoRunModel = "请选择有效的运行模型。";
inline constexpr const char* kNoEnabledCase = "至少启用一个测试用例。";
inline constexpr const char* kCaseLacksInput = " 缺少用户输入。";
inline constexpr const char* kCaseLacksReference = " 缺少期望回答。";
inline constexpr const char* kEvaluationFailed = "本条用例执行或评估失败。";

// Every model configuration the run may use (the coach uses models whether or not they are
// enabled for the chat).
using ModelList = std::vector<model::ModelConfig>;

// The first problem that keeps `task` from running with `models`, or nullopt. Contents are
// checked as written, before their variables are filled.
std::optional<std::string> validateTask(const OptimizationTask& task, const ModelList& models);

// The skeleton of round `number` that evaluates `prompt`: one pending evaluation per enabled case
// and run model, cases in order and run models in `modelIds` order, with the case's input and
// reference answer already filled.
OptimizationIteration newIteration(std::int64_t number, const std::string& prompt,
                                   const std::vector<TestCasePtr>& cases,
                                   const std::vector<std::string>& modelIds, std::int64_t nowMs);

class OptimizationRunner {
 public:
  using Models = std::function<ModelList()>;

  // What a caller in the same process (the terminal, tests) may follow of one run.
  struct RunCallbacks {
    // A round has its results and best mark (before the optimizer reads it).
    std::function<void(const OptimizationIteration& round)> onRoundScored;
    // A round is over: the target or the limit ended the run on it, or the optimizer proposed
    // the next prompt, or the optimizer step failed.
    std::function<void(const OptimizationIteration& round)> onRoundEnded;
    // The run has ended, however (the task's status says how).
    std::function<void()> onEnded;
  };

  enum class StartOutcome {
    Started,  // the run has begun
    Invalid,  // a problem with the task: it is stored as the task's status "error" and error
    Busy,     // a run is going (of this task or another): nothing changed
    NoSuchTask,
  };

  // `store` and `host` must outlive the runner; `models` gives the current model configurations.
  OptimizationRunner(CoachStore& store, model::HostPort& host, Models models);
  // Drops a run in progress: its model calls stop, and its task keeps the status "running" (as
  // after a crash; stop() then leaves it).
  ~OptimizationRunner();
  OptimizationRunner(const OptimizationRunner&) = delete;
  OptimizationRunner& operator=(const OptimizationRunner&) = delete;

  // Begins a run of the task, or continues it: the rounds go on from the last one's number, with
  // its candidate prompt (or its own prompt when it has none). Returns once the run has begun;
  // `callbacks` follow it to its end.
  StartOutcome start(std::string_view taskId, RunCallbacks callbacks = {});

  // Stops the task's run: every model call in flight ends at once, nothing more is written, and
  // the task's status becomes "stopped". A task that reads "running" with no run behind it (it
  // was saved while running) becomes "stopped" too. Any other task is left alone.
  void stop(std::string_view taskId);

  // Whether a run is going, and of which task.
  bool running() const { return run_ != nullptr; }
  std::optional<std::string> runningTaskId() const;

  // Where the engine events go from now on (empty: nowhere).
  void setEventSink(base::EngineEventSink sink) { sink_ = std::move(sink); }

 private:
  struct Run;
  struct CaseJob {
    TestCasePtr testCase;
    model::ModelConfig runModel;
  };

  base::Task<void> runTask(Run& run);
  base::Task<std::optional<RunFailure>> runRounds(Run& run);
  base::Task<Outcome<CaseEvaluation>> evaluateCase(OptimizationTaskPtr task, std::string roundId,
                                                   std::string prompt, TestCasePtr testCase,
                                                   model::ModelConfig runModel,
                                                   model::ModelConfig coachModel);
  base::Task<std::optional<RunFailure>> optimize(Run& run, OptimizationTaskPtr task,
                                                 std::string roundId,
                                                 const std::vector<CaseEvaluation>& results,
                                                 std::string& prompt);
  // The run's end: the status a running task is left with, the callbacks, the flag.
  void ended(const std::shared_ptr<Run>& run, const base::TaskResult<void>& result);
  bool isCurrent(const Run& run) const;
  void setStatus(std::string_view taskId, const char* status);
  void emitState(const std::string& taskId);
  OptimizationIterationPtr storedRound(const std::string& taskId, const std::string& roundId) const;

  CoachStore& store_;
  model::HostBridge host_;
  Models models_;
  base::EngineEventSink sink_;
  std::shared_ptr<Run> run_;
  // Stopped runs whose tasks have not ended yet (a stop normally ends them at once).
  std::vector<std::shared_ptr<Run>> stopping_;
};

}  // namespace kivotra::coach
