#pragma once
// Whitespace rules of the interface's text fields: what counts as blank and what trimming
// removes (the Unicode white space and line terminators that the web platform's trim removes).
#include <cstddef>
#include <string>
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

// A name the user gave something (a workflow, an agent), made fit to suggest as the name of a
// file it is exported to: the file must land in the chosen folder as an ordinary, visible file.
// Path separators, control characters and a leading dot become '_'; everything else, non-ASCII
// included, stays. The empty name gives `fallback`. The page keeps the same rule for browser
// downloads. Free-threaded.
std::string safeFileName(std::string_view name, std::string_view fallback);

}  // namespace kivotra::base
