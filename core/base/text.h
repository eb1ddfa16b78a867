#pragma once
// Whitespace rules of the interface's text fields: what counts as blank and what trimming
// removes (the Unicode white space and line terminators that the web platform's trim removes).
#include <cstddef>
#include <string_view>

namespace kivotra::base {

// `text` without leading and trailing white space (ASCII space, tab, line breaks, no-break
// space, the Unicode space separators, U+2028, U+2029 and U+FEFF). Free-threaded.
std::string_view trimWhitespace(std::string_view text);

// Length in bytes of the white space character (in the sense of trimWhitespace) that starts at
// byte `pos` of `text`, or 0 when none does or `pos` is at the end. Free-threaded.
std::size_t whitespaceLengthAt(std::string_view text, std::size_t pos);

// Whether `text` holds a character that is not white space in the sense of trimWhitespace.
// Free-threaded.
bool hasNonSpace(std::string_view text);

}  // namespace kivotra::base
