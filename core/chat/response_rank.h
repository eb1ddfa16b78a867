#pragma once
// The speed ranking of a round's answers, as the cards and the command line show it.
#include <cstdint>
#include <vector>

#include "core/chat/session_records.h"

namespace kivotra::chat {

// The speed a response is ranked by: `avgTps` once it is done, `currentTps` before.
// Free-threaded.
std::int64_t rankingSpeed(const ModelResponse& response);

// Whether `response` is out of the race: it failed or was stopped ("error"), so whatever speed
// it reached last says nothing of a finished answer. Free-threaded.
bool outOfRace(const ModelResponse& response);

// The rank of each response of `responses` (1 = fastest), in their order: sorted by speed,
// fastest first, equal speeds keeping their order in the round; answers out of the race come
// after every other answer, in their order in the round. Free-threaded.
std::vector<int> rankResponses(const std::vector<ResponsePtr>& responses);

}  // namespace kivotra::chat
