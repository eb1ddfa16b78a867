#pragma once
// Identifiers of records: random version-4 UUIDs in their 36-character lower-case text form.
#include <string>
#include <string_view>

namespace kivotra::base {

// A new random version-4 UUID, e.g. "1b4e28ba-2fa1-41d2-883f-0016d3cca427". Free-threaded.
std::string newUuid();

// Whether `text` is a version-4 UUID in that form (lower or upper case hex digits).
// Free-threaded.
bool isUuidV4(std::string_view text);

}  // namespace kivotra::base
