#pragma once
// The window's size, position and maximised state, remembered between starts in the data
// folder's "window.json": {"x", "y", "width", "height", "maximized"}. A start restores only what
// fits the screens of the moment.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivotra::host {

inline constexpr const char* kWindowGeometryName = "window.json";

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct WindowGeometry {
  ScreenRect frame;  // position and size of the window when it was not maximised
  bool maximized = false;
};

// The geometry of the file's text; nullopt when it is not that (not JSON, a field missing or of
// another type, a size below 1).
std::optional<WindowGeometry> parseWindowGeometry(std::string_view text);
std::string windowGeometryText(const WindowGeometry& geometry);

// What of `saved` a start applies, on screens whose work areas (the monitors less panels and
// docks) are `workAreas`: the size when it is at least `minimum` and fits inside one work area;
// the position too when the whole window lies inside one; the maximised state always.
struct RestoredGeometry {
  std::optional<ScreenRect> size;      // width and height only
  std::optional<ScreenRect> position;  // the whole frame
  bool maximized = false;
};
RestoredGeometry fitToScreens(const WindowGeometry& saved, const std::vector<ScreenRect>& workAreas,
                              const ScreenRect& minimum);

}  // namespace kivotra::host
