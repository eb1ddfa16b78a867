// Coach records: a task read, written and read again is written the same; normalising again
// changes nothing (but the variable maps below), and a normalised task's cases and rounds need no
// repair (their normalisers hand back the very same records).
//
// Input: a stored task's JSON text.
#include <cstdint>

#include "core/coach/coach_normalize.h"
#include "core/coach/coach_records.h"
#include "tests/fuzz/fuzz_check.h"

using kivotra::Json;
namespace coach = kivotra::coach;

namespace {

Json throughText(const Json& value) {
  std::optional<Json> again = kivotra::base::parseJson(kivotra::base::dumpJson(value));
  FUZZ_CHECK(again.has_value());
  return *again;
}

// `task` (as written) with an empty variable map on every user message that has none.
Json withUserVariableMaps(Json task) {
  if (Json* cases = task.contains("cases") ? &task["cases"] : nullptr; cases && cases->is_array())
    for (Json& testCase : *cases)
      if (testCase.contains("messages") && testCase["messages"].is_array())
        for (Json& message : testCase["messages"])
          if (message.value("role", "") == "user" && !message.contains("variable")) {
            // The map goes where the writer puts it: after the content.
            Json reordered = Json::object();
            for (auto it = message.begin(); it != message.end(); ++it) {
              reordered[it.key()] = it.value();
              if (it.key() == "content") reordered["variable"] = Json::object();
            }
            message = std::move(reordered);
          }
  return task;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Json> stored = kivotra::fuzz::jsonInput(data, size);
  if (!stored) return 0;
  constexpr std::int64_t kNow = 1700000000000;

  const Json written = coach::toJson(coach::taskFromJson(*stored));
  FUZZ_CHECK_EQ_JSON(coach::toJson(coach::taskFromJson(throughText(written))), written);

  // A message whose role was neither "user" nor "assistant" becomes a user message without a
  // variable map, as the records of earlier versions read; normalised again, it gets the empty
  // map every user message has. That is the one difference a second pass may make, and a third
  // makes none.
  const coach::OptimizationTask once = coach::normalizeTask(*stored, kNow);
  const coach::OptimizationTask twice =
      coach::normalizeTask(throughText(coach::toJson(once)), kNow);
  FUZZ_CHECK_EQ_JSON(coach::toJson(twice), withUserVariableMaps(coach::toJson(once)));
  const Json twiceJson = coach::toJson(twice);
  const coach::OptimizationTask thrice = coach::normalizeTask(throughText(twiceJson), kNow);
  FUZZ_CHECK_EQ_JSON(coach::toJson(thrice), twiceJson);

  for (std::size_t i = 0; i < twice.cases.size(); ++i)
    FUZZ_CHECK(coach::normalizeTestCase(twice.cases[i], i) == twice.cases[i]);
  for (const coach::OptimizationIterationPtr& iteration : twice.iterations)
    FUZZ_CHECK(coach::normalizeIteration(iteration) == iteration);

  // A patch of the task's own members changes nothing but the time it was changed.
  const coach::OptimizationTask patched = coach::patchTask(twice, twiceJson, kNow);
  Json expected = twiceJson;
  expected["updatedAt"] = kNow;
  FUZZ_CHECK_EQ_JSON(coach::toJson(patched), expected);
  return 0;
}
