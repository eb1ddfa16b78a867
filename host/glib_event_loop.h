#pragma once
// Core's event loop in the application: the GLib default main context, the thread that runs the
// window and every command reply.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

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

  // Work asked for within one display frame runs together at its end, in the order asked: the
  // answers of several streams are then committed, and pushed to the view, in one go rather than
  // each on a timer of its own. Loop thread only.
  base::TimerId nextFrame(std::function<void()> work) override;

  // g_get_monotonic_time in milliseconds. Free-threaded.
  std::int64_t nowMs() const override;

 private:
  struct Timer;
  // Called by a timer's source when it fires.
  void fire(Timer& timer);

  // Runs the work of the frame that has come.
  void runFrame();

  base::TimerId nextId_ = 1;
  std::unordered_map<base::TimerId, unsigned> sources_;  // timer id → GLib source id
  // Work waiting for the coming frame, and the frame's own timer (0: none asked for).
  std::vector<std::pair<base::TimerId, std::function<void()>>> frameWork_;
  base::TimerId frameTimer_ = 0;
  // The frame being run: its work may still be cancelled by work before it.
  std::vector<std::pair<base::TimerId, std::function<void()>>> runningFrame_;
};

}  // namespace kivotra::host
