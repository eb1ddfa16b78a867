#pragma once
// Waiting in tests without sleeping: the GLib default main context runs (so postToMain work,
// command replies and events are delivered) until a condition holds or a generous time is up.
#include <chrono>
#include <functional>

namespace kivotra::testsupport {

// A bound for waits that should end at once; reaching it means the test failed, not that it
// was slow.
inline constexpr std::chrono::milliseconds kPatience{20000};

// Runs the main loop until `done()` is true (checked after every iteration and at least every
// few milliseconds, so conditions set by other threads are seen too) or `timeout` passed.
// Returns done(). Main thread.
bool runMainLoopUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = kPatience);

}  // namespace kivotra::testsupport
