#pragma once
// The speed classes that colour the speed grid's dots and the speed bar.
#include <cstdint>
#include <string_view>

namespace kivotra::chat {

enum class SpeedTier { Ultra, Fast, Medium, Slow };

// The class of a speed in tokens per second: above 80 `ultra`, above 50 `fast`, above 25
// `medium`, else (0 included) `slow`. Free-threaded.
SpeedTier speedTierOf(std::int64_t tps);

// "#00d4aa", "#4ade80", "#fbbf24", "#f87171". Free-threaded.
std::string_view speedTierColor(SpeedTier tier);

// "ultra", "fast", "medium", "slow". Free-threaded.
std::string_view speedTierName(SpeedTier tier);

// The legend text under the grid, e.g. "极快 >80 t/s". Free-threaded.
std::string_view speedTierLegend(SpeedTier tier);

}  // namespace kivotra::chat
