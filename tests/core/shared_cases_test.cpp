// The rules the page keeps in TypeScript too, held to the cases in tests/shared_cases/ that the
// page's own tests read as well: speed classes, the ranks of a round's answers, which answers
// read as stopped, how a mirror applies store patches, and the file names exports suggest.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/base/json_util.h"
#include "core/base/text.h"
#include "core/chat/response_rank.h"
#include "core/chat/session_records.h"
#include "core/chat/speed_tier.h"
#include "tests/core/store_patch_mirror.h"

namespace kivotra {
namespace {

// Runs case files through the C++ side of each rule and compares what comes back with the expected
// values kept next to the inputs. Each test loads its cases through sharedCases, which records a
// failure for text that is not JSON and hands back an empty object, so the test then stops at its
// ASSERT_FALSE instead of passing with nothing checked. Mismatches are recorded without ending the
// loop, so one run can show several failing cases.
Json sharedCases(const std::string& name) {
  std::ifstream file(std::string(KIVOTRA_SOURCE_DIR) + "/tests/shared_cases/" + name);
  std::stringstream text;
  text << file.rdbuf();
  auto parsed = base::parseJson(text.str());
  EXPECT_TRUE(parsed) << "tests/shared_cases/" << name << " is not JSON";
  return parsed.value_or(Json::object());
}

TEST(SharedCases, SpeedTiers) {
  Json cases = sharedCases("speed_tiers.json");
  ASSERT_FALSE(cases["cases"].empty());
  for (const Json& c : cases["cases"]) {
    chat::SpeedTier tier = chat::speedTierOf(c["tps"].get<std::int64_t>());
    EXPECT_EQ(chat::speedTierName(tier), c["tier"].get<std::string>()) << c.dump();
  }
  for (const Json& entry : cases["legend"]) {
    // Without this flag a legend entry whose tier name matches none of the four would pass
    // unnoticed, as the loop would skip both comparisons.
    bool found = false;
    for (chat::SpeedTier tier : {chat::SpeedTier::Ultra, chat::SpeedTier::Fast,
                                 chat::SpeedTier::Medium, chat::SpeedTier::Slow}) {
      if (chat::speedTierName(tier) != entry["tier"].get<std::string>()) continue;
      found = true;
      EXPECT_EQ(chat::speedTierColor(tier), entry["color"].get<std::string>());
      EXPECT_EQ(chat::speedTierLegend(tier), entry["label"].get<std::string>());
    }
    EXPECT_TRUE(found) << entry.dump();
  }
}

TEST(SharedCases, SafeFileNames) {
  Json cases = sharedCases("safe_file_names.json");
  ASSERT_FALSE(cases["cases"].empty());
  for (const Json& c : cases["cases"])
    EXPECT_EQ(base::safeFileName(c["name"].get<std::string>(), c["fallback"].get<std::string>()),
              c["safe"].get<std::string>())
        << c.dump();
}

TEST(SharedCases, Ranks) {
  Json cases = sharedCases("ranks.json");
  ASSERT_FALSE(cases["cases"].empty());
  for (const Json& c : cases["cases"]) {
    std::vector<chat::ResponsePtr> responses;
    for (const Json& r : c["responses"]) {
      auto response = std::make_shared<chat::ModelResponse>(chat::freshResponse(r["llmId"]));
      response->status = chat::statusFromText(r["status"].get<std::string>()).value();
      response->avgTps = r["avgTps"];
      response->currentTps = r["currentTps"];
      responses.push_back(std::move(response));
    }
    EXPECT_EQ(Json(chat::rankResponses(responses)), c["ranks"]) << c["name"];
  }
}

TEST(SharedCases, StoppedAnswers) {
  Json cases = sharedCases("stopped.json");
  ASSERT_FALSE(cases["cases"].empty());
  for (const Json& c : cases["cases"]) {
    chat::ModelResponse response = chat::freshResponse("m");
    response.status = chat::statusFromText(c["status"].get<std::string>()).value();
    // The case must carry the key even when there is no error: null leaves the error as
    // freshResponse set it.
    if (c["error"].is_string()) response.error = c["error"].get<std::string>();
    EXPECT_EQ(chat::isStopped(response), c["stopped"].get<bool>()) << c.dump();
  }
}

TEST(SharedCases, Patches) {
  // An op name outside this table makes kinds.at() throw std::out_of_range, which is not
  // PatchMismatch, so a mistyped case fails even where a failure is expected.
  static const std::map<std::string, app::PatchOp::Kind> kinds = {
      {"set", app::PatchOp::Kind::Set},
      {"remove", app::PatchOp::Kind::Remove},
      {"insert", app::PatchOp::Kind::Insert},
      {"append", app::PatchOp::Kind::Append},
      {"push", app::PatchOp::Kind::Push}};
  Json cases = sharedCases("patches.json");
  ASSERT_FALSE(cases["cases"].empty());
  for (const Json& c : cases["cases"]) {
    Json state = c["before"];
    // Ops run in order on the same state, each seeing what the earlier ones left. An op without a
    // value passes null and one without an index passes 0, so a remove can be written with just
    // its op and path.
    auto apply = [&] {
      for (const Json& op : c["ops"])
        testdoubles::applyPatchOp(state, {kinds.at(op["op"]), op["path"], op.value("value", Json()),
                                          op.value("index", std::size_t{0})});
    };
    // Once an op throws, the ones before it stay applied to state, so a failing case is checked
    // for the exception alone and needs no "after".
    if (c.value("fails", false)) {
      EXPECT_THROW(apply(), testdoubles::PatchMismatch) << c["name"];
    } else {
      EXPECT_NO_THROW(apply()) << c["name"];
      EXPECT_EQ(state, c["after"]) << c["name"];
    }
  }
}

}  // namespace
}  // namespace kivotra
