#pragma once
// The figures of one answer as benchmark tools give them: the time to the first token of any
// kind (reasoning included) and to the first answer token, the gaps between delivered pieces
// (inter-token latency: median and p99), the end-to-end time, and token counts: the provider's
// when it reported them, the characters / 4 estimate where it did not. The chat and
// `kivotra bench` measure alike through this unit.
//
// Inter-token gaps are kept as exact counts per whole millisecond (the clock's resolution), so
// their quantiles are exact at any length while the memory is bounded by the number of distinct
// gaps (a few dozen in practice; gaps over a minute are kept to the second).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/provider_event.h"

namespace kivotra::chat {

// The q-quantile (0 ≤ q ≤ 1) of `values` with linear interpolation between the two closest
// ranks (numpy's default, which benchmark tools use); nullopt when there are none. Free-threaded.
std::optional<double> quantile(std::vector<double> values, double q);

// A multiset of whole-millisecond gaps. Free-threaded (a value).
class LatencyStats {
 public:
  void add(std::int64_t gapMs);
  // Adds every gap of `other` (pooling the gaps of many answers).
  void merge(const LatencyStats& other);
  std::uint64_t count() const { return count_; }
  // As quantile() over every gap added; nullopt when there is none.
  std::optional<double> quantile(double q) const;
  // How many distinct values are held (the memory it takes).
  std::size_t distinct() const { return counts_.size(); }

 private:
  // The gap at 0-based rank `rank` of the sorted gaps.
  std::int64_t at(std::uint64_t rank) const;

  std::vector<std::pair<std::int64_t, std::uint64_t>> counts_;  // by value, ascending
  std::uint64_t count_ = 0;
};

// Where an answer's token counts come from.
enum class UsageSource { Provider, Estimate };

// "provider" or "estimate".
const char* usageSourceText(UsageSource source);

// A speed measured over less time than this reads far too high (20 tokens in 54 ms: 370 t/s); it
// is marked as such. The same as the speed windows' minimum length.
inline constexpr std::int64_t kShortMeasureMs = 300;

// The settled figures of one answer.
struct AnswerSummary {
  std::int64_t anyTtft = 0;            // ms to the first piece of any kind; 0: none came
  std::int64_t ttft = 0;               // ms to the first answer piece; 0: none came
  std::int64_t totalTime = 0;          // ms from the start to the end (end to end)
  std::optional<std::int64_t> itlP50;  // ms, rounded; absent below two pieces
  std::optional<std::int64_t> itlP99;
  UsageSource usageSource = UsageSource::Estimate;
  std::optional<std::int64_t> promptTokens;     // only the provider knows it
  std::int64_t completionTokens = 0;            // the provider's count, else the estimate
  std::optional<std::int64_t> reasoningTokens;  // the provider's, else the estimate of reasoning
  double outputTps = 0;       // completionTokens per second of totalTime, unrounded
  std::int64_t avgTps = 0;    // the same, rounded as the cards show speeds
  bool shortMeasure = false;  // the speed was measured over less than kShortMeasureMs
};

// One answer's measurement. Main thread (it belongs to one answer).
class AnswerFigures {
 public:
  explicit AnswerFigures(std::int64_t startMs) : startMs_(startMs) {}

  // Starts again at `startMs` (a request that is sent once more from scratch).
  void restart(std::int64_t startMs) { *this = AnswerFigures(startMs); }

  // A non-empty piece of `utf16Length` code units arrived at `nowMs`; `reasoning` when it is a
  // reasoning piece. Pieces delivered together arrive at the same time (a gap of 0).
  void piece(std::int64_t nowMs, std::size_t utf16Length, bool reasoning);

  // The counts one request reported, or nullopt when it reported none. An answer of several
  // requests (tool rounds) adds theirs up; counts hold only when every request gave them.
  void requestUsage(const std::optional<model::TokenUsage>& usage);

  std::int64_t startMs() const { return startMs_; }
  // Whether a piece of any kind, and an answer piece, has arrived.
  bool hasPiece() const { return lastPieceMs_.has_value(); }
  bool hasAnswer() const { return answerUnits_ > 0; }
  // ms from the start to the first piece of any kind, and to the first answer piece (0: none).
  std::int64_t anyTtft() const { return anyTtft_; }
  std::int64_t ttft() const { return ttft_; }
  const LatencyStats& gaps() const { return gaps_; }
  // The estimate of all pieces, and of the reasoning pieces alone (characters / 4).
  double estimatedTokens() const { return double(answerUnits_ + reasoningUnits_) / 4.0; }
  double estimatedReasoningTokens() const { return double(reasoningUnits_) / 4.0; }

  // The figures at `endMs`.
  AnswerSummary settle(std::int64_t endMs) const;

 private:
  std::int64_t startMs_;
  std::int64_t anyTtft_ = 0;
  std::int64_t ttft_ = 0;
  std::optional<std::int64_t> lastPieceMs_;
  LatencyStats gaps_;
  std::uint64_t answerUnits_ = 0;
  std::uint64_t reasoningUnits_ = 0;
  bool usageEveryRequest_ = true;
  bool anyRequest_ = false;
  model::TokenUsage usage_;  // summed over requests
};

}  // namespace kivotra::chat
