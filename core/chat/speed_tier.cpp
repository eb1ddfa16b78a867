/*
 * Maps a speed to its class, and a class to its colour, name and legend text. In the three lookups
 * Slow leaves the switch for the final return, so there is a result on every path.
 */
#include "core/chat/speed_tier.h"

namespace kivotra::chat {

// The limits are exclusive and tested from the highest down: 80 is Fast, 50 is Medium, 25 is Slow.
SpeedTier speedTierOf(std::int64_t tps) {
  if (tps > 80) return SpeedTier::Ultra;
  if (tps > 50) return SpeedTier::Fast;
  if (tps > 25) return SpeedTier::Medium;
  return SpeedTier::Slow;
}

std::string_view speedTierColor(SpeedTier tier) {
  switch (tier) {
    case SpeedTier::Ultra:
      return "#00d4aa";
    case SpeedTier::Fast:
      return "#4ade80";
    case SpeedTier::Medium:
      return "#fbbf24";
    case SpeedTier::Slow:
      break;
  }
  return "#f87171";
}

std::string_view speedTierName(SpeedTier tier) {
  switch (tier) {
    case SpeedTier::Ultra:
      return "ultra";
    case SpeedTier::Fast:
      return "fast";
    case SpeedTier::Medium:
      return "medium";
    case SpeedTier::Slow:
      break;
  }
  return "slow";
}

std::string_view speedTierLegend(SpeedTier tier) {
  switch (tier) {
    case SpeedTier::Ultra:
      return "极快 >80 t/s";
    case SpeedTier::Fast:
      return "快 50-80";
    case SpeedTier::Medium:
      return "中 25-50";
    case SpeedTier::Slow:
      break;
  }
  return "慢 <25";
}

}  // namespace kivotra::chat
