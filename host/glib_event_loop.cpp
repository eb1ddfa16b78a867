#include "host/glib_event_loop.h"

#include <glib.h>

#include <algorithm>
#include <limits>

#include "host/main_dispatch.h"

namespace kivotra::host {

struct GlibEventLoop::Timer {
  GlibEventLoop* loop;
  base::TimerId id;
  std::function<void()> work;
};

GlibEventLoop::GlibEventLoop() = default;

GlibEventLoop::~GlibEventLoop() {
  // Removing a source destroys its Timer through the destroy notify.
  for (auto& [id, source] : sources_)
    g_source_remove(source);
}

void GlibEventLoop::post(std::function<void()> work) {
  postToMain(std::move(work));
}

base::TimerId GlibEventLoop::postDelayed(std::int64_t delayMs, std::function<void()> work) {
  auto interval =
      static_cast<guint>(std::clamp<std::int64_t>(delayMs, 0, std::numeric_limits<guint>::max()));
  base::TimerId id = nextId_++;
  auto* timer = new Timer{this, id, std::move(work)};
  guint source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, interval,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Timer*>(data);
        t->loop->fire(*t);
        return G_SOURCE_REMOVE;
      },
      timer, [](gpointer data) { delete static_cast<Timer*>(data); });
  sources_.emplace(id, source);
  return id;
}

void GlibEventLoop::fire(Timer& timer) {
  // Forgotten before it runs, so a cancel() of its own id from inside the work is a no-op; the
  // Timer itself lives until the source's destroy notify, after this dispatch.
  sources_.erase(timer.id);
  auto work = std::move(timer.work);
  work();
}

base::TimerId GlibEventLoop::nextFrame(std::function<void()> work) {
  base::TimerId id = nextId_++;
  frameWork_.emplace_back(id, std::move(work));
  if (frameTimer_ == 0) frameTimer_ = postDelayed(base::kFrameIntervalMs, [this] { runFrame(); });
  return id;
}

void GlibEventLoop::runFrame() {
  frameTimer_ = 0;
  // Work asked for from inside this frame waits for the next one.
  runningFrame_ = std::move(frameWork_);
  frameWork_.clear();
  for (std::size_t i = 0; i < runningFrame_.size(); ++i) {
    auto work = std::move(runningFrame_[i].second);
    runningFrame_[i].second = nullptr;
    if (work) work();
  }
  runningFrame_.clear();
}

void GlibEventLoop::cancel(base::TimerId id) {
  for (auto* frame : {&frameWork_, &runningFrame_}) {
    for (auto& [frameId, work] : *frame) {
      if (frameId == id) {
        work = nullptr;
        return;
      }
    }
  }
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  guint source = it->second;
  sources_.erase(it);
  g_source_remove(source);
}

std::int64_t GlibEventLoop::nowMs() const {
  return g_get_monotonic_time() / 1000;
}

}  // namespace kivotra::host
