// The node catalog as the page's palette receives it, held to tests/shared_cases/node_catalog.json,
// which the page's own tests of the palette read: the two sides search the same titles and
// descriptions. KIVOTRA_WRITE_SHARED_CASES=1 writes the file from the core instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "tests/bridge/core_with_views.h"

namespace kivotra::bridge {
namespace {

TEST(SharedCases, NodeCatalogIsWhatThePageReceives) {
  base::ManualEventLoop loop;
  testsupport::CoreWithViews core(std::nullopt, loop);
  Json catalog;
  core.calls().call("workflows.catalog", Json::object(),
                    [&](CallOutcome answer) { catalog = answer.value; });
  ASSERT_TRUE(catalog.is_object());
  const std::string path =
      std::string(KIVOTRA_SOURCE_DIR) + "/tests/shared_cases/node_catalog.json";
  if (const char* write = std::getenv("KIVOTRA_WRITE_SHARED_CASES"); write && *write == '1') {
    std::ofstream(path) << catalog.dump(2) << '\n';
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::optional<Json> stored = base::parseJson(text.str());
  ASSERT_TRUE(stored) << path << " is not JSON";
  EXPECT_EQ(*stored, catalog) << "the catalog changed: run this test with "
                                 "KIVOTRA_WRITE_SHARED_CASES=1 and check the page's tests";
}

}  // namespace
}  // namespace kivotra::bridge
