#pragma once
// Lengths and cuts of text as users see them counted: in UTF-16 code units, the unit the
// interface's own text fields count in. Text is held as UTF-8 everywhere else.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivotra::base {

// Number of UTF-16 code units of UTF-8 `text`: 1 per character below U+10000, 2 above; each
// ill-formed byte sequence counts as one U+FFFD (1 unit). Free-threaded.
std::size_t utf16Length(std::string_view text);

// The UTF-8 text of code units [start, end) of `text` (indexes clamped to the length; empty when
// start >= end). A cut through a surrogate pair keeps the unit that falls inside as U+FFFD, so a
// slice is exactly as long as asked and two adjacent slices are as long as the whole; ill-formed
// input comes out as U+FFFD. Free-threaded.
std::string utf16Slice(std::string_view text, std::size_t start, std::size_t end);

// The first `count` code units of `text` (utf16Slice(text, 0, count)). Free-threaded.
std::string utf16Prefix(std::string_view text, std::size_t count);

}  // namespace kivotra::base
