/*
 * Hands work from any thread to the GLib main loop through one locked queue. The first post after
 * a drain schedules the next one, which takes the whole batch and runs it in order.
 */
#include "host/main_dispatch.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace kivotra::host {
namespace {

std::mutex queueLock;
std::deque<std::function<void()>> queue;
bool drainScheduled = false;

gboolean drainOnLoop(gpointer) {
  drainMainQueue();
  return G_SOURCE_REMOVE;
}

}  // namespace

void postToMain(std::function<void()> work) {
  bool schedule = false;
  {
    std::lock_guard lock(queueLock);
    queue.push_back(std::move(work));
    schedule = !drainScheduled;
    drainScheduled = true;
  }
  // Default priority, not idle: a busy web view must not starve stream delivery.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drainOnLoop, nullptr, nullptr);
}

void drainMainQueue() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queueLock);
    // Running the batch outside the lock lets an item post more work without deadlock; with the
    // flag cleared, that post schedules a new drain.
    batch.swap(queue);
    drainScheduled = false;
  }
  for (auto& work : batch)
    work();
}

}  // namespace kivotra::host
