#pragma once
// Core's event loop in the application: the GLib default main context, the thread that runs the
// window and every command reply.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "core/base/event_loop.h"

namespace kivotra::host {

class GlibEventLoop final : public base::EventLoop {
 public:
  // The constructing thread must be the one that runs the GLib default main context.
  GlibEventLoop();
  // Drops the timers that have not fired yet. Loop thread only.
  ~GlibEventLoop() override;
  GlibEventLoop(const GlibEventLoop&) = delete;
  GlibEventLoop& operator=(const GlibEventLoop&) = delete;

  // Through postToMain, so core's posts and the transport's keep one FIFO order. Free-threaded.
  void post(std::function<void()> work) override;

  // A GLib timeout source at default priority. Loop thread only.
  base::TimerId postDelayed(std::int64_t delayMs, std::function<void()> work) override;

  // Removes the timer's source if it has not fired. Loop thread only.
  void cancel(base::TimerId id) override;

  // g_get_monotonic_time in milliseconds. Free-threaded.
  std::int64_t nowMs() const override;

 private:
  struct Timer;
  // Called by a timer's source when it fires.
  void fire(Timer& timer);

  base::TimerId nextId_ = 1;
  std::unordered_map<base::TimerId, unsigned> sources_;  // timer id → GLib source id
};

}  // namespace kivotra::host
