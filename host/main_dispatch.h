#pragma once
// The single way worker threads reach the interface thread (the GLib default main context).
#include <functional>

namespace kivotra::host {

// Queues `work` to run on the main loop, after everything queued before it (FIFO across all
// threads). Free-threaded. Many posts between two loop iterations cost one wake-up.
void postToMain(std::function<void()> work);

// Runs every queued item now. Main thread only; for shutdown and tests.
void drainMainQueue();

}  // namespace kivotra::host
