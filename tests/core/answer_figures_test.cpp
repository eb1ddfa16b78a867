// The figures of one answer: percentiles (interpolated as benchmark tools do), the bounded
// inter-token gaps, both first-token times, the provider's counts against the estimate, and the
// mark of a speed measured over too short a time.
#include "core/chat/answer_figures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kivotra::chat {
namespace {

TEST(AnswerFigures, QuantilesInterpolateBetweenTheClosestRanks) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double q;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"none", {}, 0.5, std::nullopt},
      {"one value is every quantile", {7}, 0.99, 7},
      {"median of an even count", {4, 1, 3, 2}, 0.5, 2.5},
      {"p90 of 1..10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.9, 9.1},
      {"p99 of 1..100", {}, 0.99, 99.01},
      {"p0 and p100 are the ends", {5, 9, 1}, 0.0, 1},
      {"q past 1 counts as 1", {5, 9, 1}, 2.0, 9},
  };
  for (Case c : cases) {
    if (std::string(c.name) == "p99 of 1..100") {
      for (int i = 1; i <= 100; ++i)
        c.values.push_back(i);
    }
    std::optional<double> got = quantile(c.values, c.q);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-9) << c.name;
    }
  }
}

TEST(AnswerFigures, LatencyStatsAgreeWithTheListOfGapsAndStayBounded) {
  // A scripted pacing: a gap of 20 ms, every tenth 35 ms, one stall of 2 s.
  LatencyStats stats;
  std::vector<double> gaps;
  for (int i = 1; i < 1000; ++i) {
    std::int64_t gap = i == 500 ? 2000 : i % 10 == 0 ? 35 : 20;
    stats.add(gap);
    gaps.push_back(double(gap));
  }
  EXPECT_EQ(stats.count(), 999u);
  EXPECT_EQ(stats.distinct(), 3u);
  for (double q : {0.0, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0})
    EXPECT_NEAR(*stats.quantile(q), *quantile(gaps, q), 1e-9) << q;

  // Pooling two answers' gaps is the same as one list of all of them.
  LatencyStats other;
  for (std::int64_t gap : {1, 20, 90, 35})
    other.add(gap);
  stats.merge(other);
  for (double gap : {1.0, 20.0, 90.0, 35.0})
    gaps.push_back(gap);
  EXPECT_EQ(stats.count(), 1003u);
  for (double q : {0.01, 0.5, 0.99})
    EXPECT_NEAR(*stats.quantile(q), *quantile(gaps, q), 1e-9) << q;

  // A very long answer of very many gaps holds one entry per distinct gap; long stalls are kept
  // to the second, negative gaps (a clock stepping back) as 0.
  LatencyStats many;
  for (int i = 0; i < 200000; ++i)
    many.add(i % 50);
  many.add(61'234);
  many.add(61'900);
  many.add(-3);
  EXPECT_EQ(many.distinct(), 51u);
  EXPECT_EQ(*many.quantile(1.0), 61'000);
  EXPECT_EQ(*many.quantile(0.0), 0);
  EXPECT_EQ(LatencyStats().quantile(0.5), std::nullopt);
}

TEST(AnswerFigures, ReasoningThenAnswerWithTheProvidersCounts) {
  AnswerFigures figures(1000);
  EXPECT_FALSE(figures.hasPiece());
  figures.piece(1200, 8, true);    // reasoning first: the first token of any kind
  figures.piece(1250, 8, true);    // gap 50
  figures.piece(1250, 4, false);   // delivered together: gap 0; the first answer token
  figures.piece(1300, 40, false);  // gap 50
  EXPECT_EQ(figures.anyTtft(), 200);
  EXPECT_EQ(figures.ttft(), 250);
  figures.requestUsage(model::TokenUsage{12, 30, 9});
  AnswerSummary s = figures.settle(2000);
  EXPECT_EQ(s.anyTtft, 200);
  EXPECT_EQ(s.ttft, 250);
  EXPECT_EQ(s.totalTime, 1000);
  EXPECT_EQ(s.itlP50, 50);
  EXPECT_EQ(s.itlP99, 50);
  EXPECT_EQ(s.usageSource, UsageSource::Provider);
  EXPECT_EQ(s.promptTokens, 12);
  EXPECT_EQ(s.completionTokens, 30);
  EXPECT_EQ(s.reasoningTokens, 9);
  EXPECT_DOUBLE_EQ(s.outputTps, 30);
  EXPECT_EQ(s.avgTps, 30);
  EXPECT_FALSE(s.shortMeasure);
  EXPECT_STREQ(usageSourceText(s.usageSource), "provider");
}

TEST(AnswerFigures, EstimatesWhereTheProviderGaveNoCount) {
  struct Case {
    const char* name;
    std::vector<std::optional<model::TokenUsage>> requests;
    UsageSource source;
    std::int64_t completion;
    std::optional<std::int64_t> prompt;
  };
  const Case cases[] = {
      {"no usage at all", {std::nullopt}, UsageSource::Estimate, 15, std::nullopt},
      {"usage without a completion count",
       {model::TokenUsage{7, {}, {}}},
       UsageSource::Estimate,
       15,
       7},
      {"two requests (a tool round), both counted",
       {model::TokenUsage{5, 10, {}}, model::TokenUsage{8, 4, {}}},
       UsageSource::Provider,
       14,
       13},
      {"two requests, one uncounted",
       {model::TokenUsage{5, 10, {}}, std::nullopt},
       UsageSource::Estimate,
       15,
       std::nullopt},
  };
  for (const Case& c : cases) {
    AnswerFigures figures(0);
    figures.piece(100, 20, true);   // 5 estimated reasoning tokens
    figures.piece(400, 40, false);  // 10 answer tokens
    for (const auto& usage : c.requests)
      figures.requestUsage(usage);
    AnswerSummary s = figures.settle(1000);
    EXPECT_EQ(s.usageSource, c.source) << c.name;
    EXPECT_EQ(s.completionTokens, c.completion) << c.name;
    EXPECT_EQ(s.promptTokens, c.prompt) << c.name;
    EXPECT_EQ(s.reasoningTokens, 5) << c.name << ": estimated from the reasoning text";
    EXPECT_EQ(s.avgTps, c.completion) << c.name;  // over one second
  }
}

TEST(AnswerFigures, ShortAndEmptyAnswers) {
  AnswerFigures quick(0);
  quick.piece(20, 80, false);  // 20 tokens in 54 ms
  quick.piece(54, 1, false);
  AnswerSummary s = quick.settle(54);
  EXPECT_TRUE(s.shortMeasure);
  EXPECT_EQ(s.avgTps, 375);
  EXPECT_EQ(s.itlP50, 34);
  EXPECT_EQ(s.reasoningTokens, std::nullopt);

  AnswerSummary empty = AnswerFigures(0).settle(10);
  EXPECT_FALSE(empty.shortMeasure) << "no speed was measured at all";
  EXPECT_EQ(empty.anyTtft, 0);
  EXPECT_EQ(empty.itlP50, std::nullopt);
  EXPECT_EQ(empty.completionTokens, 0);
  EXPECT_EQ(AnswerFigures(5).settle(5).avgTps, 0) << "no time, no speed";

  AnswerFigures restarted(0);
  restarted.piece(10, 4, false);
  restarted.restart(500);
  EXPECT_FALSE(restarted.hasPiece());
  EXPECT_EQ(restarted.startMs(), 500);
}

}  // namespace
}  // namespace kivotra::chat
