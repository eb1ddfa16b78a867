// What the window remembers of itself (window.json) and what a start restores of it on the
// screens of the moment; and the application id that makes one window per data folder.
#include "host/window/window_geometry.h"

#include <gtest/gtest.h>

#include <regex>

#include "host/window/single_instance.h"
#include "tests/support/temp_dir.h"

namespace kivotra::host {
namespace {

TEST(WindowGeometry, ReadsOnlyWhatItWrites) {
  WindowGeometry geometry{{-40, 25, 1200, 700}, true};
  std::optional<WindowGeometry> read = parseWindowGeometry(windowGeometryText(geometry));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->frame.x, -40);
  EXPECT_EQ(read->frame.y, 25);
  EXPECT_EQ(read->frame.width, 1200);
  EXPECT_EQ(read->frame.height, 700);
  EXPECT_TRUE(read->maximized);

  const char* broken[] = {
      "",
      "{\"x\":1,\"y\":2,\"width\":9",  // cut short
      "[1,2,3,4]",
      "{\"x\":1,\"y\":2,\"width\":900,\"height\":600}",  // no maximized
      "{\"x\":\"1\",\"y\":2,\"width\":900,\"height\":600,\"maximized\":false}",
      "{\"x\":1,\"y\":2,\"width\":0,\"height\":600,\"maximized\":false}",
      "{\"x\":1,\"y\":2,\"width\":1.5,\"height\":600,\"maximized\":false}",
      "{\"x\":1,\"y\":2,\"width\":99999999999,\"height\":600,\"maximized\":false}",
  };
  for (const char* text : broken)
    EXPECT_FALSE(parseWindowGeometry(text)) << text;
}

TEST(WindowGeometry, RestoresWhatFitsTheScreens) {
  const std::vector<ScreenRect> twoScreens = {{0, 0, 1920, 1050}, {1920, 0, 1280, 1024}};
  const ScreenRect minimum{0, 0, 900, 600};
  struct Case {
    const char* what;
    WindowGeometry saved;
    bool size;
    bool position;
  };
  const Case cases[] = {
      {"inside the first screen", {{100, 50, 1280, 800}, false}, true, true},
      {"inside the second screen", {{2000, 10, 1200, 900}, false}, true, true},
      {"across both screens", {{1500, 10, 1200, 900}, false}, true, false},
      {"on a screen that is gone", {{3500, 10, 1200, 900}, false}, true, false},
      {"larger than any screen", {{0, 0, 2500, 1000}, false}, false, false},
      {"taller than the second, wider than the first", {{0, 0, 1900, 1100}, false}, false, false},
      {"below the window's minimum", {{10, 10, 400, 300}, false}, false, false},
  };
  for (const Case& c : cases) {
    RestoredGeometry restored = fitToScreens(c.saved, twoScreens, minimum);
    EXPECT_EQ(restored.size.has_value(), c.size) << c.what;
    EXPECT_EQ(restored.position.has_value(), c.position) << c.what;
    if (restored.position) {
      EXPECT_EQ(restored.position->x, c.saved.frame.x) << c.what;
      EXPECT_EQ(restored.position->y, c.saved.frame.y) << c.what;
    }
    EXPECT_FALSE(restored.maximized) << c.what;
  }
  // Maximised comes back whatever the frame; no screens at all restore no frame.
  RestoredGeometry maximized = fitToScreens({{0, 0, 5000, 5000}, true}, twoScreens, minimum);
  EXPECT_TRUE(maximized.maximized);
  EXPECT_FALSE(maximized.size);
  EXPECT_FALSE(fitToScreens({{0, 0, 1000, 700}, false}, {}, minimum).size);
}

TEST(SingleInstance, OneApplicationIdPerDataFolder) {
  testsupport::TempDir dir("instance");
  std::filesystem::path home = dir.path() / "share" / "com.kivotra.app";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dir.path() / "profile");

  EXPECT_EQ(applicationIdFor(home, home), "com.kivotra.app");
  // The same folder by another spelling is the same folder.
  EXPECT_EQ(applicationIdFor(dir.path() / "share" / ".." / "share" / "com.kivotra.app", home),
            "com.kivotra.app");
  std::string profile = applicationIdFor(dir.path() / "profile", home);
  EXPECT_TRUE(std::regex_match(profile, std::regex(R"(com\.kivotra\.app\.d[0-9a-f]{16})")))
      << profile;
  EXPECT_EQ(applicationIdFor(dir.path() / "profile" / ".", home), profile);
  EXPECT_NE(applicationIdFor(dir.path() / "other", home), profile);
  EXPECT_EQ(applicationIdFor(dir.path() / "profile", std::nullopt), profile);
  EXPECT_TRUE(g_application_id_is_valid(profile.c_str()));
}

}  // namespace
}  // namespace kivotra::host
