#pragma once
// An EventLoop for tests: time stands still until the test moves it, and work runs only when the
// test asks, so timer-driven code can be stepped through deterministically.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/event_loop.h"

namespace kivotra::base {

class ManualEventLoop final : public EventLoop {
 public:
  // Starts the clock at `startMs`. The constructing thread is the loop's thread.
  explicit ManualEventLoop(std::int64_t startMs = 0);

  // Queues `work` for the next runPending(). Free-threaded.
  void post(std::function<void()> work) override;

  // Schedules `work` for nowMs() + delayMs. Loop thread only.
  TimerId postDelayed(std::int64_t delayMs, std::function<void()> work) override;

  // Drops a scheduled task. Loop thread only.
  void cancel(TimerId id) override;

  // The manual clock. Free-threaded.
  std::int64_t nowMs() const override;

  // Runs posted work and timers due at the current time, including work that those add, until
  // none is left; returns how many items ran. Loop thread only.
  std::size_t runPending();

  // Moves the clock forward by `ms`, stopping at each timer's due time to run it (and the work
  // it posts) in due order; returns how many items ran. Loop thread only.
  std::size_t advance(std::int64_t ms);

  // Blocks until posted work is waiting or `patienceMs` of real time passed; true if work is
  // waiting. For results that a worker thread posts. Loop thread only.
  bool waitForPosted(std::int64_t patienceMs);

  // Number of posted items and scheduled timers not run yet. Loop thread only.
  std::size_t pendingCount() const;

  // Due time of the earliest scheduled timer, if any. Loop thread only.
  std::optional<std::int64_t> nextDueMs() const;

 private:
  // Runs one posted item or one due timer; false when nothing was ready.
  bool runOne();

  mutable std::mutex lock_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  // Ordered by due time, then by scheduling order.
  std::map<std::pair<std::int64_t, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, std::int64_t> dueOf_;
  TimerId nextId_ = 1;
  std::int64_t now_;
};

}  // namespace kivotra::base
