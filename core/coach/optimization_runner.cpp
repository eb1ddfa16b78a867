/*
 * Runs the optimization loop of one task: start() checks the task, marks it running and launches
 * the coroutine chain runTask, runRounds, then per round evaluateCase for each job and optimize.
 * Texts and results go to the store, while control depends on run_: isCurrent() compares against
 * it after suspensions, so a stopped run falls out of the loop without further writes. start()
 * sets run_ and stop() moves it to stopping_; ended() is the common exit that releases the run
 * from whichever of the two holds it. The prompt travels through runRounds as a local that
 * optimize replaces between rounds.
 */
#include "core/coach/optimization_runner.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "core/base/iso_time.h"
#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/coach/coach_model_call.h"
#include "core/coach/coach_prompts.h"
#include "core/coach/coach_replies.h"
#include "core/coach/coach_variables.h"

namespace kivotra::coach {

// What a run works with, taken from the task when it begins: the task editor is locked while it
// runs, so the round texts read later agree with these unless the task is changed by other means.
struct RunSettings {
  std::vector<TestCasePtr> cases;  // the enabled ones
  // Models are held as copies, so the run does not depend on pointers into a model list.
  model::ModelConfig coachModel;
  std::vector<model::ModelConfig> runModels;  // in studentModelIds order
  // Matches runModels index by index: newIteration builds the skeleton from these ids, while the
  // jobs take the configurations.
  std::vector<std::string> modelIds;
  std::int64_t maxIterations = 0;
  std::int64_t llmParallel = 1;
  // Compared with a round's mean to end the run. The pass mark of a single answer is read from the
  // round's task instead.
  double targetAccuracy = 0;
};

// One run from start() to ended(), owned through run_ or, after a stop, stopping_. The run's
// coroutines hold plain references to it, so it must stay owned until its task has finished or
// been dropped.
struct OptimizationRunner::Run {
  std::string taskId;
  RunCallbacks callbacks;
  // The list fetched once in start(), so validation and the run look up the same configurations.
  ModelList models;
  RunSettings settings;
  // Its signal is handed to the task at start; stop() triggers it, and isCurrent() reads it too.
  base::CancelSource cancel;
  // Last: it goes first, while everything the run uses is still there.
  base::Task<void> task;
};

namespace {

// Returns a pointer into `models`, valid only while that list lives unchanged; the first match
// wins and an unknown id gives null.
const model::ModelConfig* findModel(const ModelList& models, std::string_view id) {
  for (const model::ModelConfig& config : models)
    if (config.id == id) return &config;
  return nullptr;
}

// An exact comparison: every other role counts as the input side in hasContent().
bool isAssistant(const CaseMessage& message) {
  return message.role == "assistant";
}

// With `assistant` true it looks for a reference answer, with false for input from any other role.
// A message of white space alone does not count.
bool hasContent(const TestCase& testCase, bool assistant) {
  for (const CaseMessage& message : testCase.messages)
    if (isAssistant(message) == assistant && base::hasNonSpace(message.content)) return true;
  return false;
}

// Null entries are dropped here, so validateTask and the job building can dereference the result
// without a check. Cases are shared, not copied, and keep the task's order.
std::vector<TestCasePtr> enabledCases(const OptimizationTask& task) {
  std::vector<TestCasePtr> cases;
  for (const TestCasePtr& testCase : task.cases)
    if (testCase && testCase->enabled) cases.push_back(testCase);
  return cases;
}

// The request members that ask the coach model for a reply by `schema`: only an
// OpenAI-compatible model takes them; an Anthropic one has the instruction in the text alone.
Json schemaOverrides(const model::ModelConfig& coachModel, const char* name, const Json& schema) {
  if (model::usesAnthropicFormat(coachModel)) return Json::object();
  return jsonSchemaFormat(name, schema);
}

// Uses the steady clock, so a change of the system time cannot distort the duration. Rounds to the
// nearest millisecond: 1499.6 gives 1500.
std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  auto elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  return std::llround(elapsed.count());
}

// Requires result.error to be set, since rethrowing a null exception pointer is undefined; ended()
// tests it first. Rethrowing is the way to reach the message inside an exception_ptr.
std::string failureText(const base::TaskResult<void>& result) {
  try {
    std::rethrow_exception(result.error);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

Json evaluationsJson(const std::vector<CaseEvaluation>& evaluations) {
  Json list = Json::array();
  for (const CaseEvaluation& evaluation : evaluations)
    list.push_back(toJson(evaluation));
  return list;
}

}  // namespace

// The order of the checks decides which message the user sees when several things are missing.
// Cases are checked last, and the message for a case begins with its name. Disabled cases may be
// incomplete without blocking the run.
std::optional<std::string> validateTask(const OptimizationTask& task, const ModelList& models) {
  if (!base::hasNonSpace(task.promptTemplate)) return kNoPrompt;
  if (!findModel(models, task.coachModelId)) return kNoCoachModel;
  if (task.studentModelIds.empty()) return kNoRunModel;
  for (const std::string& id : task.studentModelIds)
    if (!findModel(models, id)) return kNoRunModel;
  std::vector<TestCasePtr> cases = enabledCases(task);
  if (cases.empty()) return kNoEnabledCase;
  for (const TestCasePtr& testCase : cases) {
    if (!hasContent(*testCase, false)) return testCase->name + kCaseLacksInput;
    if (!hasContent(*testCase, true)) return testCase->name + kCaseLacksReference;
  }
  return std::nullopt;
}

// Two enabled cases and three model ids give six evaluations: the first case with each model, then
// the second, and totalCount 6. Disabled and null cases are skipped here as well, so the caller
// may pass an unfiltered list.
OptimizationIteration newIteration(std::int64_t number, const std::string& prompt,
                                   const std::vector<TestCasePtr>& cases,
                                   const std::vector<std::string>& modelIds, std::int64_t nowMs) {
  OptimizationIteration round;
  round.id = base::newUuid();
  round.iterationNumber = number;
  round.promptTemplate = prompt;
  for (const TestCasePtr& testCase : cases) {
    if (!testCase || !testCase->enabled) continue;
    // Built once per case, because the filled input and reference do not depend on the model.
    CaseMessages built = buildCaseMessages(*testCase, prompt);
    for (const std::string& modelId : modelIds) {
      auto evaluation = std::make_shared<CaseEvaluation>();
      evaluation->caseId = testCase->id;
      evaluation->modelId = modelId;
      evaluation->input = built.input;
      evaluation->expectedOutput = built.reference;
      round.caseEvaluations.push_back(std::move(evaluation));
    }
  }
  round.totalCount = static_cast<std::int64_t>(round.caseEvaluations.size());
  round.timestamp = nowMs;
  return round;
}

OptimizationRunner::OptimizationRunner(CoachStore& store, model::HostPort& host, Models models)
    : store_(store), host_(host), models_(std::move(models)) {}

// The sink goes first, so nothing is sent to it during teardown. The runs are dropped here while
// the store and the host bridge still exist. A completion holds its run only weakly, so it cannot
// reach ended() once the last owner has let go.
OptimizationRunner::~OptimizationRunner() {
  sink_ = nullptr;
  stopping_.clear();
  run_.reset();
}

std::optional<std::string> OptimizationRunner::runningTaskId() const {
  if (!run_) return std::nullopt;
  return run_->taskId;
}

// Busy is tested before anything is read or written, so a refused start leaves the going run and
// its task untouched.
OptimizationRunner::StartOutcome OptimizationRunner::start(std::string_view taskId,
                                                           RunCallbacks callbacks) {
  if (run_) return StartOutcome::Busy;
  OptimizationTaskPtr task = store_.findSession(taskId);
  if (!task) return StartOutcome::NoSuchTask;
  // Asked anew at each start, so configuration changes since the last run count. Without a
  // provider the list is empty, and validation fails at the coach model at the latest.
  ModelList models = models_ ? models_() : ModelList{};
  if (std::optional<std::string> problem = validateTask(*task, models)) {
    store_.updateConfig(taskId, {{"status", "error"}, {"error", *problem}});
    return StartOutcome::Invalid;
  }

  auto run = std::make_shared<Run>();
  run->taskId = std::string(taskId);
  run->callbacks = std::move(callbacks);
  run->models = std::move(models);
  // Must be set before emitState(), which reports run_, and before the task starts, because the
  // coroutines and ended() recognise the current run by it.
  run_ = run;
  Json patch = {{"status", "running"}, {"error", nullptr}};
  // A continued run keeps the best round of the runs before it.
  if (task->iterations.empty()) {
    patch["bestPrompt"] = task->promptTemplate;
    patch["bestScore"] = 0;
    // Marks that no round is best yet. The first round then wins even with a mean of 0, which
    // would not exceed the bestScore of 0.
    patch["bestIteration"] = -1;
  }
  store_.updateConfig(taskId, patch);
  emitState(run->taskId);

  run->task = runTask(*run);
  // The run owns its task, so the completion holds the run weakly instead of keeping its own owner
  // alive. The locked pointer then keeps the run alive through ended().
  run->task.start(run->cancel.signal(),
                  [this, weak = std::weak_ptr<Run>(run)](base::TaskResult<void> result) {
                    if (std::shared_ptr<Run> alive = weak.lock()) ended(alive, result);
                  });
  return StartOutcome::Started;
}

// The order matters: run_ is emptied first, which makes isCurrent() false, then the status is
// written, and only then is the run cancelled. Code that resumes during the cancellation therefore
// already sees a run that may not write its outcome.
void OptimizationRunner::stop(std::string_view taskId) {
  if (!run_ || run_->taskId != taskId) {
    // No run of this task: one saved while running is released; any other is left as it is.
    OptimizationTaskPtr task = store_.findSession(taskId);
    if (task && task->status == "running") setStatus(taskId, "stopped");
    return;
  }
  std::shared_ptr<Run> run = std::move(run_);
  // Keeps the run owned until ended() removes it; the local pointer also covers the case where
  // that happens inside cancel().
  stopping_.push_back(run);
  setStatus(taskId, "stopped");
  // Every call in flight ends at once; the run then ends without writing anything more.
  run->cancel.cancel();
  emitState(run->taskId);
}

// To be asked again after every co_await and every callback, since either may have let a stop
// through. The pointer test covers a run that stop() has already detached but not yet cancelled.
bool OptimizationRunner::isCurrent(const Run& run) const {
  return run_.get() == &run && !run.cancel.cancelled();
}

void OptimizationRunner::setStatus(std::string_view taskId, const char* status) {
  store_.updateConfig(taskId, {{"status", status}});
}

// The event carries the task it is about, while the data describes run_ as it is now. After a stop
// the event names the stopped task, but its data says running false and taskId null. Callers must
// therefore change run_ before calling.
void OptimizationRunner::emitState(const std::string& taskId) {
  if (!sink_) return;
  Json data = Json::object();
  data["running"] = run_ != nullptr;
  data["taskId"] = run_ ? Json(run_->taskId) : Json(nullptr);
  sink_(base::EngineEvent{kCoachEngine, taskId, std::move(data)});
}

// Reads the round afresh, so the callbacks get it with the updates just written. Gives null when
// the task or the round has been deleted, so callers must check.
OptimizationIterationPtr OptimizationRunner::storedRound(const std::string& taskId,
                                                         const std::string& roundId) const {
  OptimizationTaskPtr task = store_.findSession(taskId);
  if (!task) return nullptr;
  for (const OptimizationIterationPtr& round : task->iterations)
    if (round->id == roundId) return round;
  return nullptr;
}

// Reached for finished, failed and stopped runs alike. A stopped run is no longer current, so its
// stored status is left alone and it is only removed from stopping_.
void OptimizationRunner::ended(const std::shared_ptr<Run>& run,
                               const base::TaskResult<void>& result) {
  if (isCurrent(*run)) {
    // Exceptions that escaped the coroutines arrive here; expected failures were already stored by
    // runTask.
    if (result.error)
      store_.updateConfig(run->taskId, {{"status", "error"}, {"error", failureText(result)}});
    OptimizationTaskPtr task = store_.findSession(run->taskId);
    // Only a status still reading "running" becomes "done", so an error written above or by
    // runTask survives. This also covers a run that had no round left to do.
    if (task && task->status == "running") setStatus(run->taskId, "done");
  }
  if (run_ == run) {
    run_.reset();
    emitState(run->taskId);
  } else {
    std::erase(stopping_, run);
  }
  // Called last, when run_ no longer holds this run, so the callback sees the runner as free.
  if (run->callbacks.onEnded) run->callbacks.onEnded();
}

// Turns the outcome of the rounds into the stored status. A normal end writes nothing here:
// runRounds or ended() sets "done".
base::Task<void> OptimizationRunner::runTask(Run& run) {
  base::Task<std::optional<RunFailure>> rounds = runRounds(run);
  std::optional<RunFailure> failure = co_await std::move(rounds);
  // A failure after a stop writes nothing: the stop said how the run ended.
  if (failure && !failure->cancelled && isCurrent(run))
    store_.updateConfig(run.taskId, {{"status", "error"}, {"error", failure->message}});
}

// Copies the settings from the stored task, finds the round to begin with, then evaluates, scores
// and optimizes until a limit is met. Returns a failure only when the run must end on it; nullopt
// covers both a normal end and a stop noticed between steps.
base::Task<std::optional<RunFailure>> OptimizationRunner::runRounds(Run& run) {
  const std::string taskId = run.taskId;
  OptimizationTaskPtr task = store_.findSession(taskId);
  if (!task) co_return std::nullopt;
  RunSettings& settings = run.settings;
  settings.cases = enabledCases(*task);
  const model::ModelConfig* coachModel = findModel(run.models, task->coachModelId);
  // start() validated another read of the task, so the models are looked up again here instead of
  // being assumed present.
  if (!coachModel) co_return RunFailure{kNoCoachModel};
  settings.coachModel = *coachModel;
  for (const std::string& id : task->studentModelIds) {
    const model::ModelConfig* runModel = findModel(run.models, id);
    if (!runModel) co_return RunFailure{kNoRunModel};
    settings.runModels.push_back(*runModel);
  }
  settings.modelIds = task->studentModelIds;
  settings.maxIterations = task->maxIterations;
  settings.llmParallel = task->llmParallel;
  settings.targetAccuracy = task->targetAccuracy;

  std::int64_t number = 0;
  std::string prompt = task->promptTemplate;
  // If the last round is 2 and has an improved prompt, the run goes on as round 3 with it. If
  // round 2 was cut off before the optimizer answered, round 3 evaluates round 2's prompt again;
  // the number 2 is not reused.
  if (!task->iterations.empty()) {
    const OptimizationIteration& last = *task->iterations.back();
    number = last.iterationNumber + 1;
    if (!last.improvedPrompt.empty())
      prompt = last.improvedPrompt;
    else if (!last.promptTemplate.empty())
      prompt = last.promptTemplate;
  }

  // The limit is inclusive and counts from the baseline 0: a maximum of 2 allows rounds 0, 1 and
  // 2, with at most two optimizer calls. A continued task whose last round is already at the limit
  // skips the loop.
  while (number <= settings.maxIterations && isCurrent(run)) {
    // The round's texts (criteria, knowledge, example count, evaluation type, pass mark) as the
    // task holds them now; a task deleted meanwhile ends the run here.
    OptimizationTaskPtr current = store_.findSession(taskId);
    if (!current) break;
    OptimizationIteration skeleton =
        newIteration(number, prompt, settings.cases, settings.modelIds, base::nowEpochMs());
    // Copied before the skeleton is moved away; later updates address the round by this id.
    const std::string roundId = skeleton.id;
    // The round must be in the store before the jobs start, because streamed pieces are appended
    // to its evaluations by round, case and model id.
    store_.addIteration(taskId, std::move(skeleton));

    // Jobs follow the same order as the skeleton's evaluations: case by case, each with every run
    // model.
    std::vector<CaseJob> jobs;
    for (const TestCasePtr& testCase : settings.cases)
      for (const model::ModelConfig& runModel : settings.runModels)
        jobs.push_back(CaseJob{testCase, runModel});
    // Captures copies and shared pointers, and evaluateCase takes its arguments by value, so a
    // suspended job does not depend on this lambda or on the job it was given.
    PoolWorker<CaseJob, CaseEvaluation> worker = [this, current, roundId, prompt,
                                                  coach = settings.coachModel](const CaseJob& job) {
      return evaluateCase(current, roundId, prompt, job.testCase, job.runModel, coach);
    };
    base::Task<Outcome<std::vector<CaseEvaluation>>> pool =
        runPool(std::move(jobs), settings.llmParallel, std::move(worker));
    Outcome<std::vector<CaseEvaluation>> pooled = co_await std::move(pool);
    // A stop during the pool must end the run before the scores below are stored.
    if (!isCurrent(run)) break;
    // evaluateCase returns a failure only for a cancellation. An ordinary model error comes back
    // as an evaluation with score 0, so one bad job does not end the run.
    if (const RunFailure* failure = failureOf(pooled)) co_return *failure;
    const std::vector<CaseEvaluation>& results = std::get<std::vector<CaseEvaluation>>(pooled);

    double sum = 0;
    std::int64_t passed = 0;
    for (const CaseEvaluation& evaluation : results) {
      sum += evaluation.score;
      passed += evaluation.passed ? 1 : 0;
    }
    const auto total = static_cast<std::int64_t>(results.size());
    // Failed jobs count with their 0: scores of 90 and a failure give a mean of 45. Without
    // results the mean is 0, avoiding a division by zero.
    const double mean = total > 0 ? sum / static_cast<double>(total) : 0;
    const double successRate = total > 0 ? static_cast<double>(passed) / total : 0;
    // A tie keeps the earlier best; an earlier round keeps its mark.
    OptimizationTaskPtr latest = store_.findSession(taskId);
    const bool isBest = !latest || latest->bestIteration < 0 || mean > latest->bestScore;
    // Replaces the round's evaluations with the final list and stores the totals in the same
    // update.
    store_.updateIteration(taskId, roundId,
                           {{"caseEvaluations", evaluationsJson(results)},
                            {"score", mean},
                            {"successRate", successRate},
                            {"passedCount", passed},
                            {"totalCount", total},
                            {"isBest", isBest},
                            {"optimizerStatus", "idle"}});
    if (isBest)
      store_.updateConfig(taskId,
                          {{"bestPrompt", prompt}, {"bestScore", mean}, {"bestIteration", number}});
    // Read back after the update, so the callbacks receive the round with its scores and best
    // mark.
    OptimizationIterationPtr scored = storedRound(taskId, roundId);
    if (scored && run.callbacks.onRoundScored) run.callbacks.onRoundScored(*scored);
    // The callback may have stopped the run; without this check the code below could overwrite
    // "stopped" with "done".
    if (!isCurrent(run)) break;

    // The last permitted round skips the optimizer, as no round would be left to try a new prompt.
    if (mean >= settings.targetAccuracy || number >= settings.maxIterations) {
      setStatus(taskId, "done");
      if (scored && run.callbacks.onRoundEnded) run.callbacks.onRoundEnded(*scored);
      break;
    }
    store_.updateIteration(taskId, roundId, {{"optimizerStatus", "pending"}});
    base::Task<std::optional<RunFailure>> optimizing =
        optimize(run, current, roundId, results, prompt);
    std::optional<RunFailure> failure = co_await std::move(optimizing);
    // A cancelled optimizer step leaves without reporting the round as ended; any other failure
    // reports it first and then ends the run.
    if (failure && failure->cancelled) co_return failure;
    OptimizationIterationPtr over = storedRound(taskId, roundId);
    if (over && run.callbacks.onRoundEnded) run.callbacks.onRoundEnded(*over);
    if (failure) co_return failure;
    // optimize() has already put the new prompt into `prompt`, so the next pass evaluates that
    // one.
    ++number;
  }
  co_return std::nullopt;
}

// Sends the scored results and the history to the coach model and reads a proposal from the reply.
// `results` and `prompt` are references to locals of runRounds, which stay valid because it awaits
// this call. On failure `prompt` is unchanged.
base::Task<std::optional<RunFailure>> OptimizationRunner::optimize(
    Run& run, OptimizationTaskPtr task, std::string roundId,
    const std::vector<CaseEvaluation>& results, std::string& prompt) {
  // Every round the task holds now, this one with its new score and the rounds of earlier runs.
  std::vector<PromptVersion> history;
  if (OptimizationTaskPtr latest = store_.findSession(run.taskId))
    for (const OptimizationIterationPtr& round : latest->iterations)
      history.push_back({round->iterationNumber, round->score, round->promptTemplate});
  const model::ModelConfig& coach = run.settings.coachModel;
  std::vector<model::ChatMessage> messages{
      model::ChatMessage::user(buildOptimizerPrompt(*task, prompt, results, history))};
  // Shows the raw reply live; the parsed analysis and prompt are stored only once the whole reply
  // has been accepted.
  std::function<void(const std::string&)> onPiece = [this, taskId = run.taskId,
                                                     roundId](const std::string& piece) {
    store_.appendOptimizerContent(taskId, roundId, piece);
  };
  base::Task<Outcome<std::string>> call =
      callModelText(host_, coach, std::move(messages), kSelfLabel, std::move(onPiece),
                    schemaOverrides(coach, kOptimizerSchemaName, optimizerSchema()));
  Outcome<std::string> reply = co_await std::move(call);
  if (const RunFailure* failure = failureOf(reply)) co_return *failure;

  // Gives either a proposal or a text saying why the reply was rejected; a rejection ends the run
  // with that text.
  auto read = readOptimizerReply(std::get<std::string>(reply), prompt);
  if (const std::string* rejection = std::get_if<std::string>(&read))
    co_return RunFailure{*rejection};
  OptimizerProposal& proposal = std::get<OptimizerProposal>(read);
  store_.updateIteration(run.taskId, roundId,
                         {{"optimizerStatus", "done"},
                          {"analysis", proposal.analysis},
                          {"improvedPrompt", proposal.improvedPrompt}});
  // Moved only after the update above has used it.
  prompt = std::move(proposal.improvedPrompt);
  co_return std::nullopt;
}

// One job: the run model answers, then the coach model judges the answer. Errors of either call or
// an unreadable verdict end up in `problem` and become a stored error evaluation; only a
// cancellation is returned as a failure. Parameters are taken by value so that they live in the
// coroutine across its suspensions.
base::Task<Outcome<CaseEvaluation>> OptimizationRunner::evaluateCase(
    OptimizationTaskPtr task, std::string roundId, std::string prompt, TestCasePtr testCase,
    model::ModelConfig runModel, model::ModelConfig coachModel) {
  const auto started = std::chrono::steady_clock::now();
  CaseMessages built = buildCaseMessages(*testCase, prompt);
  CaseEvaluation evaluation;
  evaluation.caseId = testCase->id;
  evaluation.modelId = runModel.id;
  evaluation.input = built.input;
  evaluation.expectedOutput = built.reference;
  // Refers into the task that the `task` parameter keeps alive for the whole coroutine.
  const std::string& taskId = task->id;

  std::optional<std::string> problem;
  // Finds the skeleton's evaluation by round, case and model, so parallel jobs append to their own
  // entries.
  std::function<void(const std::string&)> onPiece =
      [this, taskId, roundId, caseId = evaluation.caseId,
       modelId = evaluation.modelId](const std::string& piece) {
        store_.appendEvaluationContent(taskId, roundId, caseId, modelId, piece);
      };
  base::Task<Outcome<std::string>> answering =
      callModelText(host_, runModel, std::move(built.messages), kStudentLabel, std::move(onPiece));
  Outcome<std::string> answer = co_await std::move(answering);
  if (const RunFailure* failure = failureOf(answer)) {
    if (failure->cancelled) co_return *failure;
    problem = failure->message;
  } else {
    // Not stored yet: until the judge has spoken the stored evaluation keeps streaming.
    evaluation.output = std::get<std::string>(answer);
    evaluation.status = "done";
    // Taken before judging, so a success records only the answer's time: 4 seconds of answering
    // and 2 of judging give 4000.
    evaluation.durationMs = millisecondsSince(started);
    std::vector<model::ChatMessage> judge{
        model::ChatMessage::user(buildJudgePrompt(*task, evaluation))};
    // The judge gets no piece callback, so its reply is not streamed into the stored output.
    base::Task<Outcome<std::string>> judging =
        callModelText(host_, coachModel, std::move(judge), kSelfLabel, {},
                      schemaOverrides(coachModel, kJudgeSchemaName, judgeSchema()));
    Outcome<std::string> reply = co_await std::move(judging);
    if (const RunFailure* failure = failureOf(reply)) {
      if (failure->cancelled) co_return *failure;
      problem = failure->message;
    } else {
      auto verdict = readJudgeReply(std::get<std::string>(reply));
      if (const std::string* rejection = std::get_if<std::string>(&verdict)) {
        problem = *rejection;
      } else {
        const JudgeVerdict& judged = std::get<JudgeVerdict>(verdict);
        evaluation.score = judged.score;
        // Reaching the mark exactly passes. The mark comes from the task as read at the round's
        // start.
        evaluation.passed = judged.score >= task->targetAccuracy;
        evaluation.reason = judged.reason;
      }
    }
  }
  // A stop may have come although the calls themselves returned normally, so the signal is checked
  // once more before the result is written.
  base::CancelSignal signal = co_await base::currentSignal();
  if (signal.cancelled()) co_return RunFailure::stopped();
  if (problem) {
    // The job failed, the round goes on; what had streamed of the answer is dropped.
    evaluation.output.clear();
    // Overrides what was set before judging, so an answer whose judging failed is not kept as
    // "done" with a partial score.
    evaluation.status = "error";
    evaluation.score = 0;
    evaluation.passed = false;
    evaluation.reason = kEvaluationFailed;
    evaluation.error = *problem;
    // Measured again up to the failure, so here it includes any time spent on judging.
    evaluation.durationMs = millisecondsSince(started);
  }
  // Stores this job's result at once, without waiting for the other jobs of the round; the same
  // value goes back to runRounds for the totals.
  store_.updateEvaluation(taskId, roundId, evaluation.caseId, evaluation.modelId,
                          toJson(evaluation));
  co_return evaluation;
}

}  // namespace kivotra::coach
