/*
 * Converts the remembered window geometry to and from JSON text and decides how much of it the
 * current screens allow. The parser accepts a text whole or not at all, while fitToScreens can
 * drop the position and keep the size, or drop both. The functions hold no state and do no file
 * access.
 */
#include "host/window/window_geometry.h"

#include <limits>

#include "core/base/json.h"
#include "core/base/json_util.h"

namespace kivotra::host {
namespace {

// A number written as 800.0 is a float to the JSON library and is refused like a missing member.
std::optional<int> intMember(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  auto value = found->get<std::int64_t>();
  // Half the int range keeps the sums in inside() from overflowing: x and width of 1073741823 each
  // add up to 2147483646, one below the int maximum.
  if (value < std::numeric_limits<int>::min() / 2 || value > std::numeric_limits<int>::max() / 2)
    return std::nullopt;
  return static_cast<int>(value);
}

bool inside(const ScreenRect& inner, const ScreenRect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

}  // namespace

std::optional<WindowGeometry> parseWindowGeometry(std::string_view text) {
  std::optional<Json> json = base::parseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto x = intMember(*json, "x"), y = intMember(*json, "y");
  auto width = intMember(*json, "width"), height = intMember(*json, "height");
  auto maximized = json->find("maximized");
  if (!x || !y || !width || !height || *width < 1 || *height < 1 || maximized == json->end() ||
      !maximized->is_boolean())
    return std::nullopt;
  return WindowGeometry{{*x, *y, *width, *height}, maximized->get<bool>()};
}

std::string windowGeometryText(const WindowGeometry& geometry) {
  Json json = {{"x", geometry.frame.x},
               {"y", geometry.frame.y},
               {"width", geometry.frame.width},
               {"height", geometry.frame.height},
               {"maximized", geometry.maximized}};
  return json.dump() + "\n";
}

RestoredGeometry fitToScreens(const WindowGeometry& saved, const std::vector<ScreenRect>& workAreas,
                              const ScreenRect& minimum) {
  RestoredGeometry restored;
  restored.maximized = saved.maximized;
  const ScreenRect& frame = saved.frame;
  if (frame.width < minimum.width || frame.height < minimum.height) return restored;
  for (const ScreenRect& area : workAreas) {
    // A 1200x800 frame at 100,100 fits a 1280x1024 area at 0,0 by size, but its right edge, 1300,
    // lies outside: size is set and position stays empty. A later area may still contain it, so
    // the search goes on.
    if (frame.width <= area.width && frame.height <= area.height) restored.size = frame;
    if (inside(frame, area)) {
      restored.position = frame;
      break;
    }
  }
  return restored;
}

}  // namespace kivotra::host
