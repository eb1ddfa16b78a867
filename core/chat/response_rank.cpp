/*
 * Ranks answers by sorting their indices, which leaves the responses in place, then inverting that
 * order into one rank per response.
 */
#include "core/chat/response_rank.h"

#include <algorithm>
#include <numeric>

namespace kivotra::chat {

std::int64_t rankingSpeed(const ModelResponse& response) {
  return response.status == ResponseStatus::Done ? response.avgTps : response.currentTps;
}

bool outOfRace(const ModelResponse& response) {
  return response.status == ResponseStatus::Error;
}

std::vector<int> rankResponses(const std::vector<ResponsePtr>& responses) {
  std::vector<std::size_t> order(responses.size());
  std::iota(order.begin(), order.end(), 0);
  // A null response counts as speed 0 and stays in the race, ahead of the failed ones.
  auto speed = [&](std::size_t i) { return responses[i] ? rankingSpeed(*responses[i]) : 0; };
  auto out = [&](std::size_t i) { return responses[i] && outOfRace(*responses[i]); };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (out(a) != out(b)) return out(b);
    return !out(a) && speed(a) > speed(b);
  });
  std::vector<int> ranks(responses.size());
  // Speeds 30, 50, 50 sort to indices 1, 2, 0 and so give ranks 3, 1, 2.
  for (std::size_t position = 0; position < order.size(); ++position)
    ranks[order[position]] = static_cast<int>(position) + 1;
  return ranks;
}

}  // namespace kivotra::chat
