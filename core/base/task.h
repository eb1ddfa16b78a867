#pragma once
// Task<T>: the engines' long algorithms (an answer with its tool rounds, a workflow run, a coach
// round) written as C++20 coroutines that read step by step:
//
//   Task<std::string> answer(...) {
//     model::StreamEnd end = co_await model::awaitStream(host, request, onData);
//     if (end.cancelled()) co_return "";
//     ...
//   }
//
// Rules:
// - A task runs on the loop thread only. It starts lazily: when another task awaits it, or when
//   its owner calls start(). It is resumed either by the loop (yieldToLoop, sleepFor, nextFrame:
//   work queued on the EventLoop) or inside a callback the loop thread is running (an operation
//   awaited with awaitCallback answers; the task goes on from there, as a callback would). A
//   worker thread never resumes a task: it hands the value over with Resume::postTo.
// - Each task has a cancellation signal: the one given to start(), or its awaiter's. Awaited
//   operations hear it (awaitCallback's `onCancel`) and end at once; cancellation is never an
//   error, so they end with a value that says so, and the algorithm decides what that means.
// - Destroying a Task destroys its coroutine, wherever it waits: the locals go, the operation it
//   waited for is told (as on cancellation) and a late answer of that operation does nothing.
// - An exception thrown in a task passes to its awaiter; a started task hands it to its `onDone`.
//   Expected failures (an HTTP status, a broken stream) are values, not exceptions.
// - A coroutine lambda reads its captures through the lambda object: it must outlive the task
//   (name it; never call a temporary one). References passed in must outlive the task too.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/base/cancel_signal.h"
#include "core/base/event_loop.h"

namespace kivotra::base {

template <typename T>
class Task;

// How a started task ended: its value, or the exception that ended it.
template <typename T>
struct TaskResult {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct TaskResult<void> {
  std::exception_ptr error;
};

namespace detail {

class PromiseBase {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      PromiseBase& promise = self.promise();
      if (promise.continuation_) return promise.continuation_;
      // Moved out of the frame first: the owner's handler may destroy the task.
      if (std::function<void()> finished = std::move(promise.onFinished_)) finished();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { error_ = std::current_exception(); }

  // The task's cancellation, which the operations it awaits listen to.
  const CancelSignal& cancelSignal() const { return signal_; }

 protected:
  template <typename>
  friend class base::Task;

  CancelSignal signal_;
  std::coroutine_handle<> continuation_;  // the task awaiting this one
  std::function<void()> onFinished_;      // a started task's end
  std::exception_ptr error_;
};

template <typename T>
class Promise : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& value) {
    value_.emplace(std::forward<U>(value));
  }
  T take() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }
  TaskResult<T> result() { return {std::move(value_), error_}; }

 private:
  std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error_) std::rethrow_exception(error_);
  }
  TaskResult<void> result() { return {error_}; }
};

// The cancellation signal of the coroutine behind `handle`, when it has one (a Task's does).
template <typename Promise>
CancelSignal signalOf(std::coroutine_handle<Promise> handle) {
  if constexpr (requires { handle.promise().cancelSignal(); })
    return handle.promise().cancelSignal();
  else
    return CancelSignal();
}

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Destroys the coroutine wherever it waits (see the rules above). Loop thread.
  ~Task() { reset(); }

  // Whether this holds a coroutine, and whether it has run to its end.
  bool valid() const { return static_cast<bool>(handle_); }
  bool done() const { return handle_ && handle_.done(); }

  // Runs the task now, on the loop thread, until it first waits; `onDone` gets its result once
  // it has ended (possibly before start returns) and may destroy this Task. `signal` is the
  // task's cancellation. A task is started or awaited once.
  void start(CancelSignal signal, std::function<void(TaskResult<T>)> onDone = {}) {
    promise_type& promise = handle_.promise();
    promise.signal_ = std::move(signal);
    promise.onFinished_ = [handle = handle_, onDone = std::move(onDone)] {
      TaskResult<T> result = handle.promise().result();
      if (onDone) onDone(std::move(result));
    };
    // Nothing of this object is touched once the coroutine runs: its end may destroy it.
    handle_.resume();
  }

  // Awaiting a task runs it within the awaiting one, under the awaiter's cancellation.
  struct Awaiter {
    Handle handle;
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
      handle.promise().continuation_ = awaiting;
      handle.promise().signal_ = detail::signalOf(awaiting);
      return handle;
    }
    T await_resume() { return handle.promise().take(); }
  };
  Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  friend class detail::Promise<T>;
  explicit Task(Handle handle) : handle_(handle) {}
  void reset() {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  Handle handle_;
};

namespace detail {

template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// What an awaited callback operation and its awaiter share.
template <typename T>
struct CallbackState {
  std::optional<T> value;
  std::coroutine_handle<> waiting;  // set while the task is suspended on it
  bool abandoned = false;           // the awaiting task is gone
  CancelSignal signal;
  CancelListenerId listener = 0;

  void stopListening() {
    if (listener) signal.removeListener(std::exchange(listener, 0));
  }
};

}  // namespace detail

// The answer of an awaited operation: calling it (on the loop thread) ends the wait with
// `value` and goes on with the task at once. Only the first call counts; calls after the
// awaiting task has gone do nothing. Copies share one wait.
template <typename T>
class Resume {
 public:
  explicit Resume(std::shared_ptr<detail::CallbackState<T>> state) : state_(std::move(state)) {}

  void operator()(T value) const {
    detail::CallbackState<T>& state = *state_;
    if (state.value || state.abandoned) return;
    state.value.emplace(std::move(value));
    state.stopListening();
    if (std::coroutine_handle<> waiting = std::exchange(state.waiting, {})) waiting.resume();
  }

  // The same from any thread: the value goes through `loop`, which resumes the task on its
  // thread.
  void postTo(EventLoop& loop, T value) const {
    loop.post([self = *this, value = std::move(value)]() mutable { self(std::move(value)); });
  }

  // True once answered, or once nobody waits any more.
  bool settled() const { return state_->value.has_value() || state_->abandoned; }

 private:
  std::shared_ptr<detail::CallbackState<T>> state_;
};

// Awaits an operation that answers through a callback. `start` begins it and hands it the
// Resume it answers through (now or later). `onCancel`, when given, runs when the task's
// cancellation fires while it waits, and when the task is destroyed while it waits: it stops the
// operation, and on cancellation answers (at once, or through the operation's own end) with a
// value that says the operation was cancelled. Without `onCancel` the wait ignores
// cancellation.
template <typename T>
class CallbackAwaiter {
 public:
  using Start = std::function<void(Resume<T>)>;
  using OnCancel = std::function<void(Resume<T>)>;

  CallbackAwaiter(Start start, OnCancel onCancel)
      : start_(std::move(start)),
        onCancel_(std::move(onCancel)),
        state_(std::make_shared<detail::CallbackState<T>>()) {}
  CallbackAwaiter(CallbackAwaiter&&) noexcept = default;
  CallbackAwaiter(const CallbackAwaiter&) = delete;
  CallbackAwaiter& operator=(const CallbackAwaiter&) = delete;
  CallbackAwaiter& operator=(CallbackAwaiter&&) = delete;
  ~CallbackAwaiter() {
    if (!state_ || !state_->waiting) return;
    // The awaiting task is being destroyed while it waits: the operation stops, and whatever
    // it still answers goes nowhere.
    state_->abandoned = true;
    state_->waiting = {};
    state_->stopListening();
    if (onCancel_) onCancel_(Resume<T>(state_));
  }

  bool await_ready() const noexcept { return false; }

  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) {
    state_->signal = detail::signalOf(awaiting);
    start_(Resume<T>(state_));
    if (state_->value) return false;  // answered at once
    if (onCancel_) {
      // Fires at once when the task is cancelled already.
      state_->listener = state_->signal.onCancel(
          [state = std::weak_ptr<detail::CallbackState<T>>(state_), onCancel = onCancel_] {
            if (auto alive = state.lock()) {
              alive->listener = 0;
              onCancel(Resume<T>(alive));
            }
          });
      if (state_->value) return false;
    }
    state_->waiting = awaiting;
    return true;
  }

  T await_resume() { return std::move(*state_->value); }

 private:
  Start start_;
  OnCancel onCancel_;
  std::shared_ptr<detail::CallbackState<T>> state_;
};

template <typename T>
CallbackAwaiter<T> awaitCallback(typename CallbackAwaiter<T>::Start start,
                                 typename CallbackAwaiter<T>::OnCancel onCancel = {}) {
  return CallbackAwaiter<T>(std::move(start), std::move(onCancel));
}

// Goes on in a later turn of the loop, after the work queued before it.
CallbackAwaiter<bool> yieldToLoop(EventLoop& loop);

// Goes on once `delayMs` have passed, with true; a cancellation ends the wait at once, with
// false.
CallbackAwaiter<bool> sleepFor(EventLoop& loop, std::int64_t delayMs);

// Goes on at the next display frame, with true; a cancellation ends the wait at once, with
// false.
CallbackAwaiter<bool> nextFrame(EventLoop& loop);

// The cancellation signal of the running task: `co_await currentSignal()`.
struct CurrentSignal {
  CancelSignal signal;
  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
    signal = detail::signalOf(awaiting);
    return false;
  }
  CancelSignal await_resume() { return std::move(signal); }
};
inline CurrentSignal currentSignal() {
  return {};
}

}  // namespace kivotra::base
