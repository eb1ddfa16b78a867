#pragma once
// The seam between core and the loop that runs it. Core's timers, its display-frame pacing and
// every hand-over from a worker thread go through an EventLoop, so the same engine runs on the
// application's GLib loop (host/glib_event_loop.h) and, step by step, on a ManualEventLoop in
// tests.
#include <cstdint>
#include <functional>

namespace kivotra::base {

// Identifies a delayed task for cancel(); 0 never names one.
using TimerId = std::uint64_t;

// About one display frame: the pace at which streamed text is committed to the stores.
inline constexpr std::int64_t kFrameIntervalMs = 16;

// A single-threaded loop ("the main thread") that runs queued work one item at a time.
class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Queues `work` to run on the loop's thread after everything posted before it.
  // Free-threaded: this is how worker threads (the storage writer, …) report back.
  virtual void post(std::function<void()> work) = 0;

  // Runs `work` on the loop's thread once at least `delayMs` milliseconds (negative counts as 0)
  // have passed on nowMs(). Loop thread only.
  virtual TimerId postDelayed(std::int64_t delayMs, std::function<void()> work) = 0;

  // Drops a task of postDelayed or nextFrame that has not started; unknown, finished or 0 ids
  // are ignored. Loop thread only.
  virtual void cancel(TimerId id) = 0;

  // Runs `work` at the next display frame, about kFrameIntervalMs from now. Loop thread only.
  virtual TimerId nextFrame(std::function<void()> work) {
    return postDelayed(kFrameIntervalMs, std::move(work));
  }

  // Monotonic milliseconds (not wall-clock time; only differences mean anything).
  // Free-threaded.
  virtual std::int64_t nowMs() const = 0;
};

}  // namespace kivotra::base
