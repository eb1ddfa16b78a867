// Ranks by speed: a done answer by its average, a running one by its current speed, ties in
// round order, failed and stopped answers last.
#include "core/chat/response_rank.h"

#include <gtest/gtest.h>

#include <memory>

namespace kivotra::chat {
namespace {

ResponsePtr response(ResponseStatus status, std::int64_t avgTps, std::int64_t currentTps) {
  auto r = std::make_shared<ModelResponse>();
  r->status = status;
  r->avgTps = avgTps;
  r->currentTps = currentTps;
  return r;
}

TEST(ResponseRank, SortsBySpeedAndKeepsTheRoundOrderOnTies) {
  using S = ResponseStatus;
  struct Case {
    const char* name;
    std::vector<ResponsePtr> responses;
    std::vector<int> ranks;
  };
  const Case cases[] = {
      {"done 40, streaming 55, streaming 40",
       {response(S::Done, 40, 0), response(S::Streaming, 0, 55), response(S::Streaming, 0, 40)},
       {2, 1, 3}},
      {"a done answer's current speed does not count",
       {response(S::Done, 10, 99), response(S::Done, 20, 0)},
       {2, 1}},
      {"a pending answer at zero, a failed one after it",
       {response(S::Error, 0, 0), response(S::Pending, 0, 0), response(S::Done, 5, 0)},
       {3, 2, 1}},
      {"a failed answer never wears #1, whatever its last speed",
       {response(S::Error, 0, 370), response(S::Done, 12, 0), response(S::Error, 0, 90)},
       {2, 1, 3}},
      {"none", {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rankResponses(c.responses), c.ranks) << c.name;
}

}  // namespace
}  // namespace kivotra::chat
