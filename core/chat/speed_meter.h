#pragma once
// The measurements of one streamed answer while it streams: time to first token, a token
// estimate of characters / 4, the speed over measuring windows of at least 0.3 s, and one
// speed-grid dot per `tokensPerDot` estimated tokens. Counts reported by providers arrive at the
// end and are the business of answer_figures.h; the dots stay estimates.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/chat/session_records.h"

namespace kivotra::chat {

// A window shorter than this keeps the previous speed. Before the first window has completed
// there is no speed at all: the dots made meanwhile wait for the first measured speed (or, for an
// answer shorter than a window, for its average) instead of all reading 0.
inline constexpr std::int64_t kMinWindowMs = 300;

struct StreamMetrics {
  std::int64_t startTime = 0;        // when the stream started (ms on the meter's clock)
  std::int64_t firstTokenTime = 0;   // ms from startTime to the first text piece; 0 before it
  double totalTokens = 0;            // estimate of everything received
  std::int64_t lastTpsCalcTime = 0;  // start of the current window
  double lastTpsCalcTokens = 0;      // totalTokens at that start
  std::int64_t currentTps = 0;       // speed of the last completed window
  double dotBuffer = 0;              // estimated tokens not yet turned into a dot
};

// What one piece changed.
struct PieceMeasure {
  std::optional<std::int64_t> firstTokenTime;  // set for the first piece of the stream only
  std::vector<SpeedDot> dots;                  // made by this piece, oldest first
};

// Nearest integer, halves upwards (as the interface has always rounded).
std::int64_t roundToInteger(double value);

// The dot of a piece measured at `tps`: the colour of its speed class and the speed.
SpeedDot speedDot(std::int64_t tps);

// One stream's measurements. Main thread (it belongs to one stream).
class SpeedMeter {
 public:
  // Starts measuring at `startMs`. `tokensPerDot` is read once, when the stream starts, so a
  // later change of the setting does not touch a running stream; values below 1 count as 1
  // (a dot per zero tokens would never stop making dots).
  SpeedMeter(std::int64_t startMs, std::int64_t tokensPerDot);

  // Measures one non-empty text piece that arrived at `nowMs`; an empty piece changes nothing.
  PieceMeasure measure(std::string_view piece, std::int64_t nowMs);
  // The same for a piece of `utf16Length` code units.
  PieceMeasure measureLength(std::size_t utf16Length, std::int64_t nowMs);

  // The answer has ended with the average speed `avgTps`: the dots still waiting for a first
  // speed (an answer shorter than one window) take it.
  std::vector<SpeedDot> finish(std::int64_t avgTps);
  // Dots made but not yet given out, waiting for the first measured speed.
  std::size_t waitingDots() const { return waitingDots_; }

  const StreamMetrics& metrics() const { return metrics_; }
  // The token estimate as the response stores it.
  std::int64_t tokens() const { return roundToInteger(metrics_.totalTokens); }
  // Estimated tokens per second over `totalTimeMs`, rounded; 0 when that time is 0 (or less).
  std::int64_t averageTps(std::int64_t totalTimeMs) const;

 private:
  StreamMetrics metrics_;
  std::int64_t tokensPerDot_;
  bool speedKnown_ = false;
  std::size_t waitingDots_ = 0;
};

}  // namespace kivotra::chat
