#pragma once
// Whitespace rules of the interface's text fields: what counts as blank and what trimming
// removes (the Unicode white space and line terminators that the web platform's trim removes).
#include <string_view>

namespace kivotra::base {

// `text` without leading and trailing white space (ASCII space, tab, line breaks, no-break
// space, the Unicode space separators, U+2028, U+2029 and U+FEFF). Free-threaded.
std::string_view trimWhitespace(std::string_view text);

// Whether `text` holds a character that is not white space in the sense of trimWhitespace.
// Free-threaded.
bool hasNonSpace(std::string_view text);

}  // namespace kivotra::base
