// How a streamed answer is measured and committed: speed classes, the token estimate, the
// measuring windows, the dots, the average speed, and the frame-paced commits of text and dots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/manual_event_loop.h"
#include "core/chat/frame_buffer.h"
#include "core/chat/speed_meter.h"
#include "core/chat/speed_tier.h"

namespace kivotra::chat {
namespace {

TEST(SpeedTier, BoundariesBelongToTheSlowerClass) {
  struct Case {
    std::int64_t tps;
    const char* name;
    const char* color;
  };
  for (const Case& c :
       {Case{0, "slow", "#f87171"}, Case{25, "slow", "#f87171"}, Case{26, "medium", "#fbbf24"},
        Case{50, "medium", "#fbbf24"}, Case{51, "fast", "#4ade80"}, Case{80, "fast", "#4ade80"},
        Case{81, "ultra", "#00d4aa"}}) {
    SpeedTier tier = speedTierOf(c.tps);
    EXPECT_EQ(speedTierName(tier), c.name) << c.tps;
    EXPECT_EQ(speedTierColor(tier), c.color) << c.tps;
  }
  EXPECT_EQ(speedTierLegend(SpeedTier::Ultra), "极快 >80 t/s");
  EXPECT_EQ(speedTierLegend(SpeedTier::Slow), "慢 <25");
}

std::vector<std::optional<std::int64_t>> speeds(const std::vector<SpeedDot>& dots) {
  std::vector<std::optional<std::int64_t>> out;
  for (const SpeedDot& dot : dots)
    out.push_back(dot.tps);
  return out;
}

TEST(SpeedMeter, FortyCharactersWithThreeTokensPerDot) {
  SpeedMeter meter(1000, 3);
  PieceMeasure first = meter.measure(std::string(40, 'a'), 1300);
  EXPECT_EQ(first.firstTokenTime, 300);
  EXPECT_DOUBLE_EQ(meter.metrics().totalTokens, 10);
  EXPECT_EQ(first.dots.size(), 3u);
  EXPECT_DOUBLE_EQ(meter.metrics().dotBuffer, 1);
  // The leftover token counts towards the next piece's dots: 1 + 2 = 3 makes one more.
  PieceMeasure second = meter.measure("12345678", 1350);
  EXPECT_EQ(second.firstTokenTime, std::nullopt);
  EXPECT_EQ(second.dots.size(), 1u);
  EXPECT_DOUBLE_EQ(meter.metrics().dotBuffer, 0);
  EXPECT_EQ(meter.tokens(), 12);
}

TEST(SpeedMeter, SpeedChangesOnlyOnceAWindowOfAtLeast300MsHasPassed) {
  SpeedMeter meter(0, 1);
  // Within 0.3 s of the start there is no speed yet: the dots wait for the first one.
  PieceMeasure early = meter.measure(std::string(8, 'a'), 100);
  EXPECT_EQ(meter.metrics().currentTps, 0);
  EXPECT_TRUE(early.dots.empty());
  EXPECT_TRUE(meter.measure(std::string(8, 'a'), 299).dots.empty());
  EXPECT_EQ(meter.waitingDots(), 4u);
  EXPECT_EQ(meter.metrics().currentTps, 0);
  // At 0.3 s exactly the window closes over everything since the start, and the waiting dots
  // come out with that first speed instead of all reading 0.
  PieceMeasure first = meter.measure(std::string(16, 'a'), 300);
  EXPECT_EQ(meter.metrics().currentTps, 27);  // (2 + 2 + 4) / 0.3 = 26.67 → 27
  EXPECT_EQ(speeds(first.dots), std::vector<std::optional<std::int64_t>>(8, 27));
  EXPECT_EQ(first.dots[0].color, "#fbbf24");
  EXPECT_EQ(meter.waitingDots(), 0u);
  EXPECT_EQ(meter.metrics().lastTpsCalcTime, 300);
  EXPECT_DOUBLE_EQ(meter.metrics().lastTpsCalcTokens, 8);
  // The next window starts there; a piece 0.2 s later keeps 27, one at 0.7 s measures again.
  PieceMeasure kept = meter.measure(std::string(400, 'a'), 500);
  EXPECT_EQ(meter.metrics().currentTps, 27);
  EXPECT_EQ(kept.dots.size(), 100u);
  EXPECT_EQ(kept.dots.front().color, "#fbbf24");
  meter.measure(std::string(8, 'a'), 700);
  EXPECT_EQ(meter.metrics().currentTps, 255);  // 102 tokens / 0.4 s
}

TEST(SpeedMeter, CountsUtf16UnitsAndIgnoresEmptyPieces) {
  SpeedMeter meter(0, 10);
  EXPECT_EQ(meter.measure("", 50).firstTokenTime, std::nullopt);
  meter.measure("你好\xF0\x9F\x98\x80", 60);  // 2 + 2 units
  EXPECT_DOUBLE_EQ(meter.metrics().totalTokens, 1);
  EXPECT_EQ(meter.metrics().firstTokenTime, 60);
}

TEST(SpeedMeter, AverageSpeed) {
  SpeedMeter meter(0, 3);
  meter.measure(std::string(42, 'a'), 10);  // 10.5 tokens
  EXPECT_EQ(meter.averageTps(0), 0);
  EXPECT_EQ(meter.averageTps(1000), 11);  // 10.5 rounds up
  EXPECT_EQ(meter.averageTps(250), 42);
}

TEST(SpeedMeter, TokensPerDotBelowOneCountsAsOne) {
  SpeedMeter meter(0, 0);
  EXPECT_EQ(meter.measure(std::string(8, 'a'), 300).dots.size(), 2u);
}

TEST(SpeedMeter, AnAnswerShorterThanAWindowGivesItsDotsTheAverage) {
  SpeedMeter meter(0, 2);
  meter.measure(std::string(80, 'a'), 20);  // 20 tokens in 54 ms: 370 t/s
  meter.measure(std::string(1, 'a'), 54);
  EXPECT_EQ(meter.waitingDots(), 10u);
  std::vector<SpeedDot> dots = meter.finish(meter.averageTps(54));
  EXPECT_EQ(speeds(dots), std::vector<std::optional<std::int64_t>>(10, 375));
  EXPECT_EQ(dots[0].color, "#00d4aa");
  EXPECT_TRUE(meter.finish(0).empty()) << "given out once";
}

// What the buffer committed, one element per commit.
struct Commit {
  std::string text;
  std::string reasoning;
  std::size_t dots;
  std::int64_t tps;
  std::int64_t tokens;
  std::int64_t at;
  bool operator==(const Commit&) const = default;
};

class FrameBufferTest : public ::testing::Test {
 protected:
  base::ManualEventLoop loop{0};
  std::vector<Commit> commits;
  FrameBuffer buffer{
      loop, [this](const std::string& text, const std::string& reasoning,
                   const std::vector<SpeedDot>& dots, std::int64_t tps, std::int64_t tokens) {
        commits.push_back({text, reasoning, dots.size(), tps, tokens, loop.nowMs()});
      }};
};

TEST_F(FrameBufferTest, OneCommitPerFrameWithEverythingSinceTheLast) {
  buffer.addReasoning("hm");
  buffer.add({}, {speedDot(10)}, 5, 1);
  buffer.add("a", {}, 5, 1);
  buffer.requestFlush();
  buffer.add("b", {}, 7, 2);
  buffer.requestFlush();  // already asked for: still one frame
  EXPECT_TRUE(commits.empty());
  loop.advance(base::kFrameIntervalMs);
  EXPECT_EQ(commits, (std::vector<Commit>{{"ab", "hm", 1, 7, 2, 16}}));
  // Nothing new: a frame asked for commits nothing.
  buffer.requestFlush();
  loop.advance(base::kFrameIntervalMs);
  EXPECT_EQ(commits.size(), 1u);
  EXPECT_EQ(buffer.tps(), 7);
  EXPECT_EQ(buffer.tokens(), 2);
}

TEST_F(FrameBufferTest, FlushNowDropsThePendingFrame) {
  buffer.add("x", {}, 1, 1);
  buffer.requestFlush();
  buffer.flushNow();
  EXPECT_EQ(commits, (std::vector<Commit>{{"x", "", 0, 1, 1, 0}}));
  EXPECT_FALSE(buffer.flushRequested());
  loop.advance(100);
  EXPECT_EQ(commits.size(), 1u);
}

TEST(FrameBuffer, DestroyedBufferLeavesNoFrameBehind) {
  base::ManualEventLoop loop;
  int commits = 0;
  {
    FrameBuffer buffer(loop, [&](auto&, auto&, auto&, auto, auto) { ++commits; });
    buffer.add("x", {}, 0, 0);
    buffer.requestFlush();
  }
  EXPECT_EQ(loop.pendingCount(), 0u);
  loop.advance(100);
  EXPECT_EQ(commits, 0);
}

}  // namespace
}  // namespace kivotra::chat
