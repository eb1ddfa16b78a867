// UTF-16 counting and cutting, and the whitespace rules of text fields.
#include <gtest/gtest.h>

#include <string>

#include "core/base/text.h"
#include "core/base/utf16.h"

namespace kivotra::base {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kSmile = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
const std::string kHan = "\xE4\xB8\xAD";        // 中: one unit, three bytes

struct LengthCase {
  const char* name;
  std::string text;
  std::size_t units;
};
// googletest finds this overload through the namespace of the type and prints the case name on
// failure, instead of raw bytes that may be ill-formed UTF-8.
void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << c.name;
}

class Utf16LengthCases : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Utf16LengthCases, CountsCodeUnits) {
  EXPECT_EQ(utf16Length(GetParam().text), GetParam().units);
}

// "Mixed" adds up as 1 + 1 + 2 + 1 = 5. In "Surrogate", 0xED may be followed by 0x80 to 0x9F, so
// 0xA0 does not continue it and the three bytes give three units; 0xC0 can start nothing, so
// "Overlong" gives two. Literals are split before "a" or "b" because a hex escape would swallow
// such a letter as another digit.
INSTANTIATE_TEST_SUITE_P(
    Utf16, Utf16LengthCases,
    ::testing::Values(LengthCase{"Empty", "", 0}, LengthCase{"Ascii", "hello", 5},
                      LengthCase{"Han", kHan + kHan, 2}, LengthCase{"TwoByte", "\xC3\xA9", 1},
                      LengthCase{"AstralIsTwo", kSmile, 2},
                      LengthCase{"Mixed", "a" + kHan + kSmile + "b", 5},
                      // Each maximal ill-formed subpart is one U+FFFD, as a browser decodes it.
                      LengthCase{"LoneContinuation",
                                 "a\x80"
                                 "b",
                                 3},
                      LengthCase{"TruncatedThreeByte", "\xE4\xB8", 1},
                      LengthCase{"TruncatedFourByte",
                                 "\xF0\x9F\x98"
                                 "a",
                                 2},
                      LengthCase{"Surrogate", "\xED\xA0\x80", 3},
                      LengthCase{"Overlong", "\xC0\xAF", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// start and end are UTF-16 unit positions, with end exclusive, not byte offsets into text.
struct SliceCase {
  const char* name;
  std::string text;
  std::size_t start, end;
  std::string expected;
};
void PrintTo(const SliceCase& c, std::ostream* os) {
  *os << c.name;
}

class Utf16SliceCases : public ::testing::TestWithParam<SliceCase> {};

TEST_P(Utf16SliceCases, CutsAtCodeUnits) {
  const SliceCase& c = GetParam();
  EXPECT_EQ(utf16Slice(c.text, c.start, c.end), c.expected);
}

// In "a", kSmile, "b" the units are a at 0, the pair at 1 and 2, b at 3. Ending at 2 keeps the
// first half and starting at 2 keeps the second, each as one U+FFFD. Bounds that are out of range
// or reversed give a shorter or empty slice, not a failure.
INSTANTIATE_TEST_SUITE_P(
    Utf16, Utf16SliceCases,
    ::testing::Values(
        SliceCase{"Prefix", "abcdef", 0, 3, "abc"}, SliceCase{"Middle", "abcdef", 2, 4, "cd"},
        SliceCase{"EndClamped", "abc", 1, 99, "bc"}, SliceCase{"StartPastEnd", "abc", 5, 9, ""},
        SliceCase{"Reversed", "abc", 2, 1, ""},
        SliceCase{"HanCountsOne", kHan + kHan + kHan, 1, 2, kHan},
        SliceCase{"WholePair", "a" + kSmile + "b", 0, 3, "a" + kSmile},
        // A cut inside a pair keeps the cut half as U+FFFD: the slice has the length asked for.
        SliceCase{"EndInsidePair", "a" + kSmile + "b", 0, 2, "a" + kFFFD},
        SliceCase{"StartInsidePair", "a" + kSmile + "b", 2, 4, kFFFD + "b"},
        SliceCase{"IllFormedBecomesReplacement",
                  "a\x80"
                  "b",
                  0, 3, "a" + kFFFD + "b"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text has 1 + 2 + 1 + 2 + 2 = 8 units, and cuts at 2 and 5 fall inside a pair. At 2 the
// prefix has 2 units and the rest 6, since both halves turn into a U+FFFD; the lengths add up
// though the joined texts would differ from the whole.
TEST(Utf16, AdjacentSlicesKeepTheLengthOfTheWhole) {
  std::string text = "x" + kSmile + kHan + kSmile + "yz";
  std::size_t total = utf16Length(text);
  for (std::size_t cut = 0; cut <= total; ++cut) {
    EXPECT_EQ(utf16Length(utf16Prefix(text, cut)) + utf16Length(utf16Slice(text, cut, total)),
              total)
        << "cut at " << cut;
  }
}

struct TrimCase {
  const char* name;
  std::string text;
  std::string expected;
};
void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << c.name;
}

class TrimCases : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimCases, RemovesOuterWhitespaceOnly) {
  EXPECT_EQ(std::string(trimWhitespace(GetParam().text)), GetParam().expected);
  // Ties the two functions together: text has a non-space character exactly when something is left
  // after trimming.
  EXPECT_EQ(hasNonSpace(GetParam().text), !GetParam().expected.empty());
}

// White space here goes beyond ASCII, so a whole multi-byte character has to be matched at either
// end. A decoder without a shortest-form check would read 0xC0 0xA0 and 0xE0 0x80 0xA0 as U+0020
// and 0xE0 0x82 0xA0 as U+00A0, and trim bytes that must stay.
INSTANTIATE_TEST_SUITE_P(
    Text, TrimCases,
    ::testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"Plain", "ab", "ab"},
                      TrimCase{"AsciiAround", " \t\r\n a b \n", "a b"},
                      TrimCase{"OnlySpaces", " \t\n", ""},
                      TrimCase{"NoBreakSpace", "\xC2\xA0x\xC2\xA0", "x"},
                      TrimCase{"IdeographicSpace", "\xE3\x80\x80" + kHan + "\xE3\x80\x80", kHan},
                      TrimCase{"ByteOrderMark", "\xEF\xBB\xBFx", "x"},
                      TrimCase{"LineSeparatorOnly", "\xE2\x80\xA8", ""},
                      // U+200B (zero width space) is not white space for trimming.
                      TrimCase{"ZeroWidthSpaceStays", "\xE2\x80\x8B", "\xE2\x80\x8B"},
                      TrimCase{"HanWithSpaceAfter", kHan + " ", kHan},
                      // Overlong forms of a space are no UTF-8 at all, so no white space.
                      TrimCase{"OverlongSpacesStay", "\xC0\xA0x\xE0\x80\xA0",
                               "\xC0\xA0x\xE0\x80\xA0"},
                      TrimCase{"OverlongNoBreakSpaceStays", "\xE0\x82\xA0", "\xE0\x82\xA0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivotra::base
