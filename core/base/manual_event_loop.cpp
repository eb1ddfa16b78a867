/*
 * Steps queued work and timers by hand against a clock that moves only in advance. runOne takes a
 * single ready item, runPending repeats it until nothing is ready, and advance does so at each due
 * time on the way. One mutex guards the queue, timers and clock, because other threads may post.
 */
#include "core/base/manual_event_loop.h"

#include <algorithm>
#include <chrono>

namespace kivotra::base {

ManualEventLoop::ManualEventLoop(std::int64_t startMs) : now_(startMs) {}

void ManualEventLoop::post(std::function<void()> work) {
  {
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(work));
  }
  posted_.notify_all();
}

TimerId ManualEventLoop::postDelayed(std::int64_t delayMs, std::function<void()> work) {
  std::lock_guard guard(lock_);
  TimerId id = nextId_++;
  std::int64_t due = now_ + std::max<std::int64_t>(delayMs, 0);
  // The id in the key keeps timers with the same due time apart and in scheduling order; dueOf_
  // lets cancel rebuild that key.
  timers_.emplace(std::make_pair(due, id), std::move(work));
  dueOf_.emplace(id, due);
  return id;
}

void ManualEventLoop::cancel(TimerId id) {
  std::lock_guard guard(lock_);
  auto it = dueOf_.find(id);
  if (it == dueOf_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  dueOf_.erase(it);
}

std::int64_t ManualEventLoop::nowMs() const {
  std::lock_guard guard(lock_);
  return now_;
}

bool ManualEventLoop::runOne() {
  std::function<void()> work;
  {
    std::lock_guard guard(lock_);
    // Posted work goes ahead of due timers.
    if (!queue_.empty()) {
      work = std::move(queue_.front());
      queue_.pop_front();
    } else if (!timers_.empty() && timers_.begin()->first.first <= now_) {
      auto first = timers_.begin();
      // Forgotten before it runs, so cancelling a timer from its own work does nothing.
      dueOf_.erase(first->first.second);
      work = std::move(first->second);
      timers_.erase(first);
    } else {
      return false;
    }
  }
  // Outside the lock: the work may post, schedule or cancel.
  work();
  return true;
}

std::size_t ManualEventLoop::runPending() {
  std::size_t ran = 0;
  while (runOne())
    ++ran;
  return ran;
}

std::size_t ManualEventLoop::advance(std::int64_t ms) {
  std::int64_t target;
  {
    std::lock_guard guard(lock_);
    target = now_ + std::max<std::int64_t>(ms, 0);
  }
  std::size_t ran = runPending();
  // The earliest timer is looked up afresh each round, so timers added on the way count too. From
  // 0 with timers at 10 and 30, advance(20) runs the first at 10 and stops at 20.
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (timers_.empty() || timers_.begin()->first.first > target) {
        now_ = target;
        break;
      }
      now_ = std::max(now_, timers_.begin()->first.first);
    }
    ran += runPending();
  }
  // Picks up work another thread posted after the last drain.
  return ran + runPending();
}

bool ManualEventLoop::waitForPosted(std::int64_t patienceMs) {
  std::unique_lock guard(lock_);
  // The wait releases the lock so post can get in; due timers don't end it.
  return posted_.wait_for(guard, std::chrono::milliseconds(patienceMs),
                          [this] { return !queue_.empty(); });
}

std::size_t ManualEventLoop::pendingCount() const {
  std::lock_guard guard(lock_);
  return queue_.size() + timers_.size();
}

std::optional<std::int64_t> ManualEventLoop::nextDueMs() const {
  std::lock_guard guard(lock_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

}  // namespace kivotra::base
