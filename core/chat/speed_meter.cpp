/*
 * Turns the pieces of a streamed answer into a token estimate, a speed per window and grid dots.
 * Each piece adds to the totals, may close the current window, and may complete dots, which are
 * held back until a first speed exists. When the answer ends, finish hands out the dots still
 * held.
 */
#include "core/chat/speed_meter.h"

#include <algorithm>
#include <cmath>

#include "core/base/utf16.h"
#include "core/chat/speed_tier.h"

namespace kivotra::chat {

std::int64_t roundToInteger(double value) {
  // Halves go up for negative values as well: 2.5 gives 3, -2.5 gives -2.
  return std::int64_t(std::floor(value + 0.5));
}

SpeedDot speedDot(std::int64_t tps) {
  SpeedDot dot;
  dot.color = std::string(speedTierColor(speedTierOf(tps)));
  dot.tps = tps;
  return dot;
}

SpeedMeter::SpeedMeter(std::int64_t startMs, std::int64_t tokensPerDot)
    : tokensPerDot_(std::max<std::int64_t>(tokensPerDot, 1)) {
  metrics_.startTime = startMs;
  // The first window opens with the stream, so the wait for the first piece lowers the first
  // speed.
  metrics_.lastTpsCalcTime = startMs;
}

PieceMeasure SpeedMeter::measure(std::string_view piece, std::int64_t nowMs) {
  if (piece.empty()) return {};
  return measureLength(base::utf16Length(piece), nowMs);
}

PieceMeasure SpeedMeter::measureLength(std::size_t utf16Length, std::int64_t nowMs) {
  PieceMeasure result;
  if (utf16Length == 0) return result;
  if (metrics_.firstTokenTime == 0) {
    metrics_.firstTokenTime = nowMs - metrics_.startTime;
    result.firstTokenTime = metrics_.firstTokenTime;
  }
  std::int64_t windowMs = nowMs - metrics_.lastTpsCalcTime;
  double tokens = double(utf16Length) / 4.0;
  metrics_.totalTokens += tokens;
  metrics_.dotBuffer += tokens;
  // For example, 120 code units over a 500 ms window are 30 tokens in 0.5 s, so 60 t/s.
  if (windowMs >= kMinWindowMs) {
    double seconds = double(windowMs) / 1000.0;
    metrics_.currentTps =
        roundToInteger((metrics_.totalTokens - metrics_.lastTpsCalcTokens) / seconds);
    metrics_.lastTpsCalcTime = nowMs;
    metrics_.lastTpsCalcTokens = metrics_.totalTokens;
    speedKnown_ = true;
  }
  // One piece can complete several dots: with 10 tokens per dot, a buffer of 25 makes two and
  // keeps 5.
  while (metrics_.dotBuffer >= double(tokensPerDot_)) {
    ++waitingDots_;
    metrics_.dotBuffer -= double(tokensPerDot_);
  }
  // Runs after the window update, so a piece that closes a window gives its dots the new speed.
  if (speedKnown_ && waitingDots_ > 0) {
    result.dots.assign(waitingDots_, speedDot(metrics_.currentTps));
    waitingDots_ = 0;
  }
  return result;
}

std::vector<SpeedDot> SpeedMeter::finish(std::int64_t avgTps) {
  std::vector<SpeedDot> dots(waitingDots_, speedDot(avgTps));
  waitingDots_ = 0;
  return dots;
}

std::int64_t SpeedMeter::averageTps(std::int64_t totalTimeMs) const {
  if (totalTimeMs <= 0) return 0;
  return roundToInteger(metrics_.totalTokens / (double(totalTimeMs) / 1000.0));
}

}  // namespace kivotra::chat
