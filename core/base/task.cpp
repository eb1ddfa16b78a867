#include "core/base/task.h"

namespace kivotra::base {

namespace {

// A wait on one loop item, which a cancellation (or the task going away) takes back.
CallbackAwaiter<bool> awaitLoopItem(EventLoop& loop,
                                    std::function<TimerId(EventLoop&, std::function<void()>)> add) {
  auto timer = std::make_shared<TimerId>(0);
  return awaitCallback<bool>(
      [&loop, timer, add = std::move(add)](Resume<bool> resume) {
        *timer = add(loop, [resume] { resume(true); });
      },
      [&loop, timer](Resume<bool> resume) {
        loop.cancel(std::exchange(*timer, 0));
        resume(false);
      });
}

}  // namespace

CallbackAwaiter<bool> yieldToLoop(EventLoop& loop) {
  // A plain post cannot be taken back; a wait that is cancelled simply ignores it.
  return awaitCallback<bool>(
      [&loop](Resume<bool> resume) { loop.post([resume] { resume(true); }); },
      [](Resume<bool> resume) { resume(false); });
}

CallbackAwaiter<bool> sleepFor(EventLoop& loop, std::int64_t delayMs) {
  return awaitLoopItem(loop, [delayMs](EventLoop& on, std::function<void()> work) {
    return on.postDelayed(delayMs, std::move(work));
  });
}

CallbackAwaiter<bool> nextFrame(EventLoop& loop) {
  return awaitLoopItem(loop, [](EventLoop& on, std::function<void()> work) {
    return on.nextFrame(std::move(work));
  });
}

}  // namespace kivotra::base
