#pragma once
// What start-up does with a database it could not read in full: a copy of the file is kept
// beside it (the program never writes over what it could not read, and a repair starts from the
// copy), and the user hears of it in one message.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivotra::app {

// Copies `file` (and its write-ahead log, so the copy holds every committed write) to
// "<file>.damaged-<UTC time>" in the same folder, private to the user, with `why` beside it in
// "<copy>.txt". A copy already there with the same bytes, or made for the same `why` (the same
// records unread: the rest of the file may have been written since), is used instead of making
// another at every start. The copy's path, or nullopt when it could not be made (`error` then
// says why). Any thread.
std::optional<std::filesystem::path> keepDamagedCopy(const std::filesystem::path& file,
                                                     std::int64_t nowMs, const std::string& why,
                                                     std::string& error);

// One thing start-up could not read: a record, or the whole file (`record` empty).
struct UnreadPart {
  std::string record;
  std::string problem;
};

// What could not be read, for people: "the record "kivotra-config" (it is not JSON); …".
std::string describeUnread(const std::vector<UnreadPart>& unread);

// The one message about what start-up could not read: what, why, that it is left as it is and
// changes are kept in memory only, and where the copy is (or why there is none).
std::string unreadDataMessage(const std::filesystem::path& file,
                              const std::vector<UnreadPart>& unread,
                              const std::optional<std::filesystem::path>& copy,
                              const std::string& copyError);

}  // namespace kivotra::app
