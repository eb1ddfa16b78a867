/*
 * Measures one answer while it streams and turns the measurements into a summary. Each piece feeds
 * the gap counts, the first-token times and the character totals, while each request's usage goes
 * into running sums. settle only reads this state, so calling it does not disturb the measurement.
 * Quantiles of plain values and of counted gaps share one interpolation, which needs nothing but a
 * way to look up the value at a rank.
 */
#include "core/chat/answer_figures.h"

#include <algorithm>
#include <cmath>

namespace kivotra::chat {

namespace {

// Gaps longer than this are kept to the whole second: a stream that stalls now and then adds no
// more than one value per second of stalls.
constexpr std::int64_t kExactGapLimitMs = 60'000;

// Halves go up, also below zero: 2.5 gives 3 and -2.5 gives -2.
std::int64_t roundMs(double value) {
  return std::int64_t(std::floor(value + 0.5));
}

// Interpolates between the values at the ranks around q × (n − 1), given a rank lookup.
template <class At>
double interpolate(std::uint64_t n, double q, At at) {
  q = std::clamp(q, 0.0, 1.0);
  // n must be at least 1, because n - 1 wraps around for an unsigned 0; both callers return before
  // this when they hold no values.
  double position = q * double(n - 1);
  auto lower = std::uint64_t(std::floor(position));
  std::uint64_t upper = std::min(lower + 1, n - 1);
  double fraction = position - double(lower);
  double low = at(lower);
  // For 10, 20, 30, 40 and q = 0.5 the position is 1.5, so ranks 1 and 2 give 20 + (30 - 20) * 0.5
  // = 25.
  return low + (at(upper) - low) * fraction;
}

// Sums a count over requests: absent once one request lacks it.
void addCount(std::optional<std::int64_t>& sum, const std::optional<std::int64_t>& count,
              bool first) {
  if (!count) {
    sum.reset();
    return;
  }
  // first tells a sum that has not begun from one that was cleared; without it a count after a
  // missing one would start a partial total.
  if (first)
    sum = count;
  else if (sum)
    *sum += *count;
}

}  // namespace

std::optional<double> quantile(std::vector<double> values, double q) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return interpolate(values.size(), q, [&](std::uint64_t rank) { return values[rank]; });
}

void LatencyStats::add(std::int64_t gapMs) {
  gapMs = std::max<std::int64_t>(gapMs, 0);
  // Integer division drops the part below a second: 61,999 is kept as 61,000.
  if (gapMs > kExactGapLimitMs) gapMs = gapMs / 1000 * 1000;
  // Inserting at the lower bound keeps the entries ascending and distinct, which the rank walk in
  // at() relies on.
  auto at =
      std::lower_bound(counts_.begin(), counts_.end(), gapMs,
                       [](const auto& entry, std::int64_t value) { return entry.first < value; });
  if (at != counts_.end() && at->first == gapMs)
    ++at->second;
  else
    counts_.insert(at, {gapMs, 1});
  ++count_;
}

void LatencyStats::merge(const LatencyStats& other) {
  for (const auto& [value, times] : other.counts_) {
    auto at = std::lower_bound(counts_.begin(), counts_.end(), value,
                               [](const auto& entry, std::int64_t v) { return entry.first < v; });
    if (at != counts_.end() && at->first == value)
      at->second += times;
    else
      counts_.insert(at, {value, times});
  }
  count_ += other.count_;
}

// Takes each entry's times off the rank until the rank falls inside an entry. With 5 ms held twice
// and 9 ms three times, rank 3 becomes 1 after the first entry and gives 9.
std::int64_t LatencyStats::at(std::uint64_t rank) const {
  for (const auto& [value, times] : counts_) {
    if (rank < times) return value;
    rank -= times;
  }
  return counts_.empty() ? 0 : counts_.back().first;
}

std::optional<double> LatencyStats::quantile(double q) const {
  if (count_ == 0) return std::nullopt;
  return interpolate(count_, q, [&](std::uint64_t rank) { return double(at(rank)); });
}

const char* usageSourceText(UsageSource source) {
  return source == UsageSource::Provider ? "provider" : "estimate";
}

void AnswerFigures::piece(std::int64_t nowMs, std::size_t utf16Length, bool reasoning) {
  if (lastPieceMs_)
    gaps_.add(nowMs - *lastPieceMs_);
  else
    anyTtft_ = nowMs - startMs_;
  lastPieceMs_ = nowMs;
  if (reasoning) {
    reasoningUnits_ += utf16Length;
  } else {
    // Reasoning pieces leave answerUnits_ at 0, so this still catches the first answer piece after
    // them. An empty answer piece would leave it at 0 too, and the next one would overwrite ttft_.
    if (answerUnits_ == 0) ttft_ = nowMs - startMs_;
    answerUnits_ += utf16Length;
  }
}

void AnswerFigures::requestUsage(const std::optional<model::TokenUsage>& usage) {
  bool first = !anyRequest_;
  anyRequest_ = true;
  if (!usage || !usage->completionTokens) usageEveryRequest_ = false;
  model::TokenUsage given = usage.value_or(model::TokenUsage{});
  addCount(usage_.promptTokens, given.promptTokens, first);
  addCount(usage_.completionTokens, given.completionTokens, first);
  addCount(usage_.reasoningTokens, given.reasoningTokens, first);
}

AnswerSummary AnswerFigures::settle(std::int64_t endMs) const {
  AnswerSummary summary;
  summary.anyTtft = anyTtft_;
  summary.ttft = ttft_;
  summary.totalTime = std::max<std::int64_t>(endMs - startMs_, 0);
  if (auto p50 = gaps_.quantile(0.5)) summary.itlP50 = roundMs(*p50);
  if (auto p99 = gaps_.quantile(0.99)) summary.itlP99 = roundMs(*p99);
  // One request without a completion count turns the whole answer into an estimate; the prompt sum
  // is judged separately and can still be present.
  bool provider = anyRequest_ && usageEveryRequest_ && usage_.completionTokens;
  summary.usageSource = provider ? UsageSource::Provider : UsageSource::Estimate;
  summary.promptTokens = usage_.promptTokens;
  summary.completionTokens = provider ? *usage_.completionTokens : roundMs(estimatedTokens());
  if (provider && usage_.reasoningTokens)
    summary.reasoningTokens = usage_.reasoningTokens;
  else if (reasoningUnits_ > 0)
    summary.reasoningTokens = roundMs(estimatedReasoningTokens());
  if (summary.totalTime > 0) {
    // The speed uses the estimate before rounding: 10 characters are 2.5 tokens, which over 500 ms
    // is 5 per second, although completionTokens shows 3.
    double tokens = provider ? double(*usage_.completionTokens) : estimatedTokens();
    summary.outputTps = tokens / (double(summary.totalTime) / 1000.0);
    summary.avgTps = roundMs(summary.outputTps);
  }
  summary.shortMeasure = lastPieceMs_.has_value() && summary.totalTime < kShortMeasureMs;
  return summary;
}

}  // namespace kivotra::chat
