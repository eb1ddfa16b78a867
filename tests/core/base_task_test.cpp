// Task<T> on a manual loop: completion through nested tasks and loop waits, failures that pass
// to the awaiter, cancellation that reaches the operation a nested task waits for, and a task
// destroyed while it waits.
#include "core/base/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/manual_event_loop.h"

namespace kivotra::base {
namespace {

// An operation answered by the test: what a host command or a tool looks like to a task.
struct Pending {
  std::vector<Resume<std::string>> waits;
  int cancelled = 0;

  CallbackAwaiter<std::string> operation() {
    return awaitCallback<std::string>([this](Resume<std::string> r) { waits.push_back(r); },
                                      [this](Resume<std::string> r) {
                                        ++cancelled;
                                        r("cancelled");
                                      });
  }
};

Task<int> length(Pending& pending) {
  std::string text = co_await pending.operation();
  co_return static_cast<int>(text.size());
}

Task<std::string> twoSteps(EventLoop& loop, Pending& pending, std::vector<std::string>& log) {
  log.push_back("start");
  int first = co_await length(pending);
  log.push_back("first " + std::to_string(first));
  bool slept = co_await sleepFor(loop, 100);
  log.push_back(slept ? "slept" : "woken");
  int second = co_await length(pending);
  co_return std::to_string(first) + "+" + std::to_string(second);
}

TEST(Task, RunsStepByStepAndHandsItsValueToOnDone) {
  ManualEventLoop loop;
  Pending pending;
  std::vector<std::string> log;
  Task<std::string> task = twoSteps(loop, pending, log);
  EXPECT_TRUE(log.empty()) << "a task starts only when started";
  std::optional<std::string> result;
  task.start(CancelSignal(), [&](TaskResult<std::string> r) { result = r.value; });
  EXPECT_EQ(log, std::vector<std::string>{"start"});
  ASSERT_EQ(pending.waits.size(), 1u);

  pending.waits[0]("abc");  // goes on at once, inside the answer
  EXPECT_EQ(log.back(), "first 3");
  loop.advance(99);
  EXPECT_EQ(log.back(), "first 3");
  loop.advance(1);
  EXPECT_EQ(log.back(), "slept");
  pending.waits[0]("late");  // a second answer to an answered wait counts for nothing
  ASSERT_EQ(pending.waits.size(), 2u);
  EXPECT_FALSE(result);
  pending.waits[1]("hello");
  EXPECT_EQ(result, "3+5");
  EXPECT_TRUE(task.done());
}

TEST(Task, AnOperationThatAnswersAtOnceDoesNotSuspend) {
  auto immediate = []() -> Task<int> {
    int v = co_await awaitCallback<int>([](Resume<int> r) { r(7); });
    co_return v * 6;
  };
  std::optional<int> result;
  Task<int> task = immediate();
  task.start(CancelSignal(), [&](TaskResult<int> r) { result = r.value; });
  EXPECT_EQ(result, 42);
}

TEST(Task, AFailurePassesToTheAwaiterAndToOnDone) {
  Pending pending;
  auto failing = [](Pending& p) -> Task<int> {
    co_await p.operation();
    throw std::runtime_error("broken record");
  };
  auto outer = [&](Pending& p, bool& caught) -> Task<int> {
    try {
      co_await failing(p);
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "broken record";
    }
    co_return co_await failing(p);  // this time nobody catches it
  };
  bool caught = false;
  std::exception_ptr error;
  Task<int> task = outer(pending, caught);
  task.start(CancelSignal(), [&](TaskResult<int> r) {
    EXPECT_FALSE(r.value);
    error = r.error;
  });
  pending.waits.at(0)("x");
  EXPECT_TRUE(caught);
  pending.waits.at(1)("y");
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
}

TEST(Task, CancellationReachesTheOperationANestedTaskWaitsFor) {
  ManualEventLoop loop;
  Pending pending;
  std::vector<std::string> log;
  CancelSource source;
  std::optional<std::string> result;
  Task<std::string> task = twoSteps(loop, pending, log);
  task.start(source.signal(), [&](TaskResult<std::string> r) { result = r.value; });

  ASSERT_EQ(pending.waits.size(), 1u);
  // The nested length() waits: its operation ends at once, cancelled, and the task goes on
  // within the cancellation.
  source.cancel();
  EXPECT_EQ(log, (std::vector<std::string>{"start", "first 9", "woken"}))
      << "the sleep after it saw the cancellation too";
  // The second operation started already cancelled and was told at once.
  EXPECT_EQ(pending.waits.size(), 2u);
  EXPECT_EQ(pending.cancelled, 2);
  EXPECT_EQ(result, "9+9");  // "cancelled" twice: the algorithm decides what that means
  pending.waits[0]("too late");
  EXPECT_EQ(loop.pendingCount(), 0u) << "the cancelled sleep left no timer behind";
}

TEST(Task, WaitsWithoutOnCancelIgnoreCancellation) {
  CancelSource source;
  std::vector<Resume<int>> waits;
  // A coroutine lambda must outlive its task: the task reads the captures through it.
  auto body = [&]() -> Task<int> {
    co_return co_await awaitCallback<int>([&](Resume<int> r) { waits.push_back(r); });
  };
  Task<int> task = body();
  std::optional<int> result;
  task.start(source.signal(), [&](TaskResult<int> r) { result = r.value; });
  source.cancel();
  EXPECT_FALSE(result);
  waits.at(0)(5);
  EXPECT_EQ(result, 5);
}

TEST(Task, DestroyedWhileWaitingStopsTheOperationAndIgnoresItsLateAnswer) {
  ManualEventLoop loop;
  Pending pending;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool finished = false;
  {
    auto body = [](Pending& p, std::shared_ptr<int> local) -> Task<int> {
      co_await p.operation();
      co_return *local;
    };
    Task<int> task = body(pending, std::move(alive));
    task.start(CancelSignal(), [&](TaskResult<int>) { finished = true; });
    ASSERT_EQ(pending.waits.size(), 1u);
  }
  EXPECT_TRUE(watch.expired()) << "the task's locals went with it";
  EXPECT_EQ(pending.cancelled, 1) << "the operation was told to stop";
  EXPECT_TRUE(pending.waits[0].settled());
  pending.waits[0]("late");  // must not resume a destroyed coroutine
  EXPECT_FALSE(finished);

  // A task destroyed while it sleeps takes its timer back.
  {
    auto sleeper = [](EventLoop& l) -> Task<> { co_await sleepFor(l, 1000); };
    Task<> task = sleeper(loop);
    task.start(CancelSignal());
    EXPECT_EQ(loop.pendingCount(), 1u);
  }
  EXPECT_EQ(loop.pendingCount(), 0u);
  // Never started: nothing ran, nothing to stop.
  { Task<int> unstarted = length(pending); }
  EXPECT_EQ(pending.waits.size(), 1u);
}

TEST(Task, OnDoneMayDestroyTheTask) {
  Pending pending;
  auto owner = std::make_unique<Task<int>>(length(pending));
  int result = 0;
  owner->start(CancelSignal(), [&](TaskResult<int> r) {
    result = *r.value;
    owner.reset();
  });
  pending.waits.at(0)("four");
  EXPECT_EQ(result, 4);
  EXPECT_FALSE(owner);
}

TEST(Task, YieldAndWorkerThreadsGoThroughTheLoop) {
  ManualEventLoop loop;
  std::vector<std::string> log;
  auto body = [&]() -> Task<> {
    log.push_back("before");
    co_await yieldToLoop(loop);
    log.push_back("after yield");
    std::string fromWorker = co_await awaitCallback<std::string>([&](Resume<std::string> r) {
      std::thread([r, &loop] { r.postTo(loop, "from the worker"); }).join();
    });
    log.push_back(fromWorker);
  };
  Task<> task = body();
  task.start(CancelSignal());
  EXPECT_EQ(log, std::vector<std::string>{"before"});
  loop.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"before", "after yield", "from the worker"}));
  EXPECT_TRUE(task.done());
}

TEST(Task, CurrentSignalIsTheStartersOrTheAwaitersSignal) {
  CancelSource source;
  auto inner = []() -> Task<bool> { co_return (co_await currentSignal()).cancelled(); };
  auto outer = [&]() -> Task<bool> {
    source.cancel();
    co_return co_await inner();
  };
  std::optional<bool> seen;
  Task<bool> task = outer();
  task.start(source.signal(), [&](TaskResult<bool> r) { seen = r.value; });
  EXPECT_EQ(seen, true);
}

}  // namespace
}  // namespace kivotra::base
