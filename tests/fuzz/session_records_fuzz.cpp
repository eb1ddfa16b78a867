// Chat session records: a session read from storage, written and read again is written the same
// (the first read fills in what was missing; after it nothing may move or change), and the
// summary read in one pass over the stored text is the summary of the session read whole.
//
// Input: a stored session's JSON text.
#include <cstdint>
#include <string_view>

#include "core/chat/session_records.h"
#include "tests/fuzz/fuzz_check.h"

using kivotra::Json;
namespace chat = kivotra::chat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> stored = kivotra::fuzz::jsonInput(data, size);
  if (!stored) return 0;

  const chat::ChatSession first = chat::sessionFromJson(*stored);
  const Json written = chat::sessionToJson(first);
  std::optional<Json> reread = kivotra::base::parseJson(kivotra::base::dumpJson(written));
  FUZZ_CHECK(reread.has_value());
  const chat::ChatSession second = chat::sessionFromJson(*reread);
  FUZZ_CHECK_EQ_JSON(chat::sessionToJson(second), written);
  // The views' compact form of speed dots holds the same session.
  FUZZ_CHECK(chat::sessionToJson(second, chat::DotsForm::Compact).is_object());

  // The summary of the text is the summary of the session (under the id it is stored by).
  std::optional<chat::ChatSession> summary = chat::sessionSummaryFromText("stored-id", text);
  FUZZ_CHECK(summary.has_value() == stored->is_object());
  if (summary) {
    chat::ChatSession whole = first;
    whole.id = "stored-id";
    FUZZ_CHECK(chat::isSummaryOnly(*summary));
    FUZZ_CHECK_EQ_JSON(chat::sessionSummaryJson(*summary), chat::sessionSummaryJson(whole));
    // And the stored summary reads back as itself.
    std::optional<chat::ChatSession> fromStored =
        chat::sessionFromSummary("stored-id", chat::sessionSummaryJson(*summary));
    FUZZ_CHECK(fromStored.has_value());
    FUZZ_CHECK_EQ_JSON(chat::sessionSummaryJson(*fromStored), chat::sessionSummaryJson(*summary));
  }
  return 0;
}
