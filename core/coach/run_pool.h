#pragma once
// The steps of an optimization run and their outcomes, and the pool that runs the jobs of a round
// (one case on one run model each) with bounded concurrency.
//
// The coroutines of the coach await only named tasks and awaiters (`co_await std::move(x)`):
// the compiler this is built with destroys some temporaries of a co_await expression twice (a
// closure converted to a std::function argument, for one).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/task.h"

namespace kivotra::coach {

// Why a step of a run did not give its value: a message, or that the run was stopped. A stop is
// never reported as a failure.
struct RunFailure {
  std::string message;
  bool cancelled = false;

  static RunFailure stopped() { return {"stopped", true}; }
};

template <typename T>
using Outcome = std::variant<T, RunFailure>;

template <typename T>
const RunFailure* failureOf(const Outcome<T>& outcome) {
  return std::get_if<RunFailure>(&outcome);
}

template <typename Job, typename Result>
using PoolWorker = std::function<base::Task<Outcome<Result>>(const Job& job)>;

namespace detail {

template <typename Job, typename Result>
struct Pool {
  using Answer = base::Resume<Outcome<std::vector<Result>>>;

  std::vector<Job> jobs;
  PoolWorker<Job, Result> worker;
  std::vector<std::optional<Result>> results;
  std::size_t cursor = 0;   // the next job to take, shared by every worker
  std::size_t running = 0;  // workers that have not ended
  std::optional<RunFailure> failure;
  std::optional<Answer> answer;  // until the pool has answered
  std::vector<base::Task<void>> workers;

  void answerWith(Outcome<std::vector<Result>> outcome) {
    if (!answer) return;
    Answer waiting = std::move(*answer);
    answer.reset();
    waiting(std::move(outcome));
  }

  std::vector<Result> takeResults() {
    std::vector<Result> out;
    out.reserve(results.size());
    for (std::optional<Result>& result : results)
      out.push_back(std::move(*result));
    return out;
  }
};

template <typename Job, typename Result>
base::Task<void> poolWorker(std::shared_ptr<Pool<Job, Result>> pool) {
  while (!pool->failure && pool->cursor < pool->jobs.size()) {
    std::size_t index = pool->cursor++;
    base::Task<Outcome<Result>> job = pool->worker(pool->jobs[index]);
    Outcome<Result> outcome = co_await std::move(job);
    if (const RunFailure* failure = failureOf(outcome)) {
      if (!pool->failure) pool->failure = *failure;
      co_return;
    }
    pool->results[index] = std::move(std::get<Result>(outcome));
  }
}

// A worker's end, inside its final step: the pool may answer, and the answer may destroy every
// worker, this one included, which a task allows from its end.
template <typename Job, typename Result>
void poolWorkerEnded(const std::shared_ptr<Pool<Job, Result>>& pool,
                     const base::TaskResult<void>& result) {
  if (result.error && !pool->failure) {
    try {
      std::rethrow_exception(result.error);
    } catch (const std::exception& error) {
      pool->failure = RunFailure{error.what()};
    } catch (...) {
      pool->failure = RunFailure{"unknown failure"};
    }
  }
  --pool->running;
  if (pool->failure)
    pool->answerWith(*pool->failure);
  else if (pool->running == 0)
    pool->answerWith(pool->takeResults());
}

}  // namespace detail

// Runs `worker` on every job, at most max(1, limit) at a time, and gives the results in job
// order. The workers share one cursor over the jobs: each takes the next job as soon as its last
// one ended. The first failure ends the pool at once; the jobs still under way are dropped (their
// tasks destroyed, so their model calls stop) and their results lost. The jobs run under the
// pool's cancellation. Main thread.
template <typename Job, typename Result>
base::Task<Outcome<std::vector<Result>>> runPool(std::vector<Job> jobs, std::int64_t limit,
                                                 PoolWorker<Job, Result> worker) {
  using Pool = detail::Pool<Job, Result>;
  using Answer = typename Pool::Answer;
  auto pool = std::make_shared<Pool>();
  pool->jobs = std::move(jobs);
  pool->worker = std::move(worker);
  pool->results.resize(pool->jobs.size());
  std::size_t count =
      std::min(static_cast<std::size_t>(std::max<std::int64_t>(1, limit)), pool->jobs.size());
  if (count == 0) co_return std::vector<Result>{};

  base::CancelSignal signal = co_await base::currentSignal();
  auto startWorkers = [pool, count, signal](Answer answer) {
    pool->answer = std::move(answer);
    pool->running = count;
    for (std::size_t i = 0; i < count; ++i)
      pool->workers.push_back(detail::poolWorker(pool));
    // A worker may end at once (the run was stopped already) and answer for the pool.
    for (std::size_t i = 0; i < count && pool->answer; ++i)
      pool->workers[i].start(
          signal, [pool](base::TaskResult<void> result) { detail::poolWorkerEnded(pool, result); });
  };
  auto dropWorkers = [pool](Answer answer) {
    // Stopped, or the pool itself destroyed while it waits: the workers go with their calls.
    pool->answer.reset();
    std::vector<base::Task<void>> workers = std::move(pool->workers);
    workers.clear();
    answer(RunFailure::stopped());
  };
  base::CallbackAwaiter<Outcome<std::vector<Result>>> waiting(std::move(startWorkers),
                                                              std::move(dropWorkers));
  Outcome<std::vector<Result>> outcome = co_await std::move(waiting);
  // Ended workers hold the pool through their end handlers; the pool lets them go.
  std::vector<base::Task<void>> workers = std::move(pool->workers);
  workers.clear();
  co_return outcome;
}

}  // namespace kivotra::coach
