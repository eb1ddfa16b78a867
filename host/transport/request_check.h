#pragma once
// What the host refuses to put on the wire. curl writes header lines verbatim (a CR LF in a value
// would start a second header), so names, values and methods are checked before a request exists.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivotra::host {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// True for a non-empty HTTP token (RFC 9110 tchar: letters, digits and !#$%&'*+-.^_`|~).
bool isHttpToken(std::string_view text);

// True when `value` may be sent as a field value: no control character other than tab (bytes
// above 126 are allowed and sent as they are).
bool isSendableHeaderValue(std::string_view value);

// The description of the first header that cannot be sent, or nullopt when all can.
std::optional<std::string> findUnsendableHeader(const HeaderList& headers);

// The failure reason of a method text that is not a token (empty, spaces, controls …).
inline constexpr const char* kInvalidMethodReason = "invalid HTTP method";

}  // namespace kivotra::host
