// The event-loop seam: the manual loop that tests step through, and the GLib loop of the app.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "core/base/manual_event_loop.h"
#include "host/glib_event_loop.h"
#include "tests/support/main_loop.h"

namespace kivotra::base {
namespace {

// A delay of 0 still goes through the queue: both calls only add work, pendingCount() counts posts
// and timers alike, and runPending() returns how many callbacks it ran. At the same clock time the
// earlier post comes first.
TEST(ManualEventLoop, NothingRunsUntilAsked) {
  ManualEventLoop loop;
  std::vector<std::string> ran;
  loop.post([&] { ran.push_back("post"); });
  loop.postDelayed(0, [&] { ran.push_back("timer0"); });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(loop.pendingCount(), 2u);
  EXPECT_EQ(loop.runPending(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"post", "timer0"}));
}

TEST(ManualEventLoop, AdvanceRunsTimersInDueOrderAtTheirTime) {
  ManualEventLoop loop(1000);
  std::vector<std::pair<std::string, std::int64_t>> ran;
  auto record = [&](std::string name) {
    // The name is copied because the returned callback runs long after record() has returned; the
    // loop and the list live as long as the test.
    return [&, name] { ran.emplace_back(name, loop.nowMs()); };
  };
  loop.postDelayed(30, record("c"));
  loop.postDelayed(10, record("a"));
  loop.postDelayed(10, record("b"));  // same due time: scheduling order
  loop.nextFrame(record("frame"));
  loop.postDelayed(-5, record("negative"));  // counts as 0
  // From 1000 this reaches 1020. The frame asked for at 1000 is due 16 ms later, at 1016, so it
  // comes after both timers of 1010, while "c" at 1030 stays queued.
  loop.advance(20);
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, std::int64_t>>{
                     {"negative", 1000}, {"a", 1010}, {"b", 1010}, {"frame", 1016}}));
  // The clock ends at the full 1020, not at the 1016 of the last callback.
  EXPECT_EQ(loop.nowMs(), 1020);
  EXPECT_EQ(loop.nextDueMs(), 1030);
  loop.advance(10);
  EXPECT_EQ(ran.back(), (std::pair<std::string, std::int64_t>{"c", 1030}));
}

TEST(ManualEventLoop, WorkScheduledByWorkRunsInTheSameAdvanceWhenDue) {
  ManualEventLoop loop;
  std::vector<std::int64_t> times;
  // A std::function so that the callback can name itself when it schedules the next round; the
  // size check stops the chain at four.
  std::function<void()> tick = [&] {
    times.push_back(loop.nowMs());
    if (times.size() < 4) loop.postDelayed(10, tick);
  };
  loop.postDelayed(10, tick);
  // The rounds fall at 10, 20 and 30; the one asked for at 30 is due at 40, past 35. The next
  // advance of 5 lands exactly on 40, which counts as due.
  loop.advance(35);
  EXPECT_EQ(times, (std::vector<std::int64_t>{10, 20, 30}));
  loop.advance(5);
  EXPECT_EQ(times.size(), 4u);
}

TEST(ManualEventLoop, CancelDropsOnlyThatTimer) {
  ManualEventLoop loop;
  int a = 0, b = 0;
  TimerId first = loop.postDelayed(5, [&] { ++a; });
  loop.postDelayed(5, [&] { ++b; });
  loop.cancel(first);
  loop.cancel(first);  // twice: no effect
  // Ids that belong to no waiting timer leave the second timer alone, although it shares its due
  // time with the cancelled one.
  loop.cancel(0);
  loop.cancel(12345);
  loop.advance(5);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

TEST(ManualEventLoop, PostsFromAnotherThreadAreSeen) {
  ManualEventLoop loop;
  int ran = 0;
  // The worker only queues the callback; runPending() runs it on the test's thread, so the plain
  // int needs no lock.
  std::thread worker([&] { loop.post([&] { ++ran; }); });
  ASSERT_TRUE(loop.waitForPosted(20000));
  worker.join();
  loop.runPending();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kivotra::base

namespace kivotra::host {
namespace {

TEST(GlibEventLoop, RunsPostsAndTimersOnTheMainLoop) {
  GlibEventLoop loop;
  std::vector<std::string> ran;
  loop.postDelayed(20, [&] { ran.push_back("late"); });
  loop.nextFrame([&] { ran.push_back("frame"); });
  std::thread worker([&] { loop.post([&] { ran.push_back("posted"); }); });
  // Joined before the main loop runs, so the post is already queued and the list is changed only
  // by callbacks on this thread.
  worker.join();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return ran.size() == 3; }));
  // Which of them ran first depends on how busy the machine is; that all ran once does not.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"frame", "late", "posted"}));
}

TEST(GlibEventLoop, CancelledTimerNeverRuns) {
  GlibEventLoop loop;
  bool cancelledRan = false, laterRan = false;
  base::TimerId id = loop.postDelayed(1, [&] { cancelledRan = true; });
  loop.cancel(id);
  // The later timer marks the point by which the 1 ms timer would have had its turn.
  loop.postDelayed(5, [&] { laterRan = true; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return laterRan; }));
  EXPECT_FALSE(cancelledRan);
}

TEST(GlibEventLoop, TimerMayCancelItselfAndDestroyingTheLoopDropsTimers) {
  bool selfCancelled = false;
  {
    GlibEventLoop loop;
    // Declared ahead of the callback and captured by reference, since the id is known only once
    // postDelayed() returns. The callback waits for the main loop, so it sees the assigned id.
    base::TimerId self = 0;
    self = loop.postDelayed(0, [&] {
      loop.cancel(self);
      selfCancelled = true;
    });
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return selfCancelled; }));
    // Left waiting on purpose: the scope ends before the main loop runs again.
    loop.postDelayed(0, [] { FAIL() << "a timer outlived its loop"; });
  }
  bool tick = false;
  // A plain GLib timer, independent of the destroyed loop, keeps the main loop turning for 5 ms so
  // that a leftover 0 ms timer would get to fire.
  g_timeout_add(
      5,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        // One shot: the source must be gone before the flag on this stack frame is.
        return gboolean(G_SOURCE_REMOVE);
      },
      &tick);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return tick; }));
}

TEST(GlibEventLoop, WorkOfOneFrameRunsTogetherInOrderAndMayBeCancelled) {
  GlibEventLoop loop;
  std::vector<std::string> ran;
  // Still 0 while the first callback is being set up; the real id is assigned before any frame
  // runs, and the callback reads it by reference.
  base::TimerId dropped = 0;
  loop.nextFrame([&] {
    ran.push_back("first");
    loop.cancel(dropped);
    // Runs after the whole frame: nothing comes between the work of one frame.
    loop.post([&] { ran.push_back("posted"); });
    // Asked for from inside a frame: the next frame's.
    loop.nextFrame([&] { ran.push_back("next frame"); });
  });
  dropped = loop.nextFrame([&] { ran.push_back("cancelled by the first"); });
  base::TimerId cancelled = loop.nextFrame([&] { ran.push_back("cancelled"); });
  loop.nextFrame([&] { ran.push_back("last"); });
  loop.cancel(cancelled);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "last", "posted", "next frame"}));
}

TEST(GlibEventLoop, ClockIsMonotonic) {
  GlibEventLoop loop;
  std::int64_t a = loop.nowMs();
  EXPECT_GE(loop.nowMs(), a);
}

}  // namespace
}  // namespace kivotra::host
