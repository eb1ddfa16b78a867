/*
 * Checks that UTF-8 text arriving in arbitrary pieces decodes to the same result as the whole,
 * with U+FFFD standing in for ill-formed bytes. A decoder carries an unfinished character from one
 * decode() call to the next, so the pieces of one text must go through the same object in order,
 * and finish() then settles what is still held back. A table fixes the output of single calls, and
 * an exhaustive test tries the split positions of one mixed string. The remaining tests cover
 * decoding a complete body and cutting text to a byte limit.
 */
#include "host/transport/utf8_stream_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivotra::host {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

struct DecodeCase {
  const char* name;
  std::vector<std::string> pieces;
  // Has one entry for each piece, with an empty string where a call only collects bytes.
  std::vector<std::string> perPiece;  // what each decode() call yields
  // Bytes still held back after the last piece, so 2 for "ok\xE2\x82".
  std::size_t pendingAtEnd;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class Utf8StreamDecoderCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8StreamDecoderCases, YieldsTextPerPiece) {
  const DecodeCase& c = GetParam();
  // One decoder serves all pieces of a case; a new one for each piece would forget the bytes held
  // back.
  Utf8StreamDecoder decoder;
  std::vector<std::string> got;
  for (const std::string& piece : c.pieces)
    got.push_back(decoder.decode(piece));
  EXPECT_EQ(got, c.perPiece);
  EXPECT_EQ(decoder.pending(), c.pendingAtEnd);
}

// A byte that cannot continue the sequence ends it and is looked at afresh. After \xE0 the next
// byte must be at least \xA0, so in \xE0\x80\xAF each byte is replaced on its own; \xED\xA0 and
// \xF4\x90 fail in the same way. In the Unicode example \xF1\x80\x80, \xE1\x80 and \xC2 give one
// replacement each before "b". Some literals are split before a letter such as "b" because a hex
// escape would otherwise take it in as another digit.
INSTANTIATE_TEST_SUITE_P(
    Utf8StreamDecoder, Utf8StreamDecoderCases,
    ::testing::Values(
        DecodeCase{"Ascii", {"data: hi\n\n"}, {"data: hi\n\n"}, 0},
        DecodeCase{"TwoByteSplit",
                   {"a\xC3",
                    "\xA9"
                    "b"},
                   {"a",
                    "\xC3\xA9"
                    "b"},
                   0},
        DecodeCase{"ThreeByteOneByOne", {"\xE2", "\x82", "\xAC"}, {"", "", "\xE2\x82\xAC"}, 0},
        DecodeCase{"FourByteOneThree", {"\xF0", "\x9F\x98\x80!"}, {"", "\xF0\x9F\x98\x80!"}, 0},
        DecodeCase{"FourByteThreeOne", {"\xF0\x9F\x98", "\x80"}, {"", "\xF0\x9F\x98\x80"}, 0},
        DecodeCase{"HeldBackAtEnd", {"ok\xE2\x82"}, {"ok"}, 2},
        DecodeCase{"LoneContinuation",
                   {"a\x80"
                    "b"},
                   {"a" + kFFFD + "b"},
                   0},
        DecodeCase{"ByteFF", {"\xFF"}, {kFFFD}, 0},
        // C0 and C1 can only start overlong forms: each byte is its own ill-formed part.
        DecodeCase{"OverlongTwoByte", {"\xC0\xAF"}, {kFFFD + kFFFD}, 0},
        DecodeCase{"OverlongThreeByte", {"\xE0\x80\xAF"}, {kFFFD + kFFFD + kFFFD}, 0},
        DecodeCase{"Surrogate", {"\xED\xA0\x80"}, {kFFFD + kFFFD + kFFFD}, 0},
        DecodeCase{"AboveMaximum", {"\xF4\x90\x80\x80"}, {kFFFD + kFFFD + kFFFD + kFFFD}, 0},
        DecodeCase{"LeadF5", {"\xF5\x80"}, {kFFFD + kFFFD}, 0},
        // A truncated sequence is one U+FFFD however long its valid beginning was.
        DecodeCase{"TruncatedThenAscii",
                   {"\xE2\x82"
                    "A"},
                   {kFFFD + "A"},
                   0},
        DecodeCase{"HeldBackThenSpoiled", {"\xE2\x82", "A"}, {"", kFFFD + "A"}, 0},
        DecodeCase{"HeldBackThenNewLead", {"\xC3", "\xC3\xA9"}, {"", kFFFD + "\xC3\xA9"}, 0},
        // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
        DecodeCase{"UnicodeExample",
                   {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"},
                   {"a" + kFFFD + kFFFD + kFFFD + "b" + kFFFD + "c" + kFFFD + kFFFD + "d"},
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8StreamDecoder, AnySplitGivesTheSameTextAsOnePiece) {
  // Valid characters of every length mixed with ill-formed bytes: where the network splits the
  // bytes must never change the text.
  const std::string bytes =
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x82z\xED\xA0\x80\xF4\x8F\xBF\xBF\xC3";
  Utf8StreamDecoder whole;
  std::string expected = whole.decode(bytes);
  // The text ends in a lone \xC3, which decode() holds back, so the last replacement appears only
  // here.
  expected += whole.finish(true);
  // Two cuts give three pieces, and equal or outermost cuts make some of them empty. For the 22
  // bytes that is 276 combinations, including single bytes cut out of the middle of a character.
  for (std::size_t cut1 = 0; cut1 <= bytes.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= bytes.size(); ++cut2) {
      Utf8StreamDecoder decoder;
      std::string text = decoder.decode(bytes.substr(0, cut1));
      text += decoder.decode(bytes.substr(cut1, cut2 - cut1));
      text += decoder.decode(bytes.substr(cut2));
      text += decoder.finish(true);
      ASSERT_EQ(text, expected) << "cuts at " << cut1 << " and " << cut2;
    }
  }
}

TEST(Utf8StreamDecoder, FinishDropsOrReplacesHeldBackBytes) {
  Utf8StreamDecoder dropping;
  EXPECT_EQ(dropping.decode("x\xF0\x9F"), "x");
  // With false the two held bytes are discarded, with true they become a single U+FFFD. Both leave
  // the decoder empty and ready for a new text.
  EXPECT_EQ(dropping.finish(false), "");
  EXPECT_EQ(dropping.pending(), 0u);
  EXPECT_EQ(dropping.decode("y"), "y") << "nothing of the old text survives finish()";

  Utf8StreamDecoder replacing;
  EXPECT_EQ(replacing.decode("x\xF0\x9F"), "x");
  EXPECT_EQ(replacing.finish(true), kFFFD);
  EXPECT_EQ(replacing.finish(true), "") << "finish() of an empty decoder adds nothing";
}

TEST(Utf8StreamDecoder, LossyDecodeOfAWholeBody) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad \xFE byte", "bad " + kFFFD + " byte"},
      {"cut \xE2\x82", "cut " + kFFFD},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.text) << c.bytes;
}

// The limit counts bytes, and a character that does not fit is left out whole. With 298 letters
// the euro sign would need 301 bytes, so 298 are kept; with 297 it ends at exactly 300 and stays.
// If even the first character is too long, as with a limit of 2, the result is empty.
TEST(Utf8StreamDecoder, PrefixWithinCutsOnlyBetweenCharacters) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text;
    std::size_t maxBytes;
    std::size_t keptBytes;
  };
  const Case cases[] = {
      {"short", 300, 5},
      {std::string(300, 'a'), 300, 300},
      {std::string(1000, 'a'), 300, 300},
      {std::string(299, 'a') + euro, 300, 299},  // the euro sign would end at byte 302
      {std::string(298, 'a') + euro, 300, 298},
      {std::string(297, 'a') + euro + "b", 300, 300},  // ends exactly on the boundary
      {std::string(299, 'a') + "\xC3\xA9", 300, 299},
      {std::string(299, 'a') + "\xF0\x9F\x98\x80", 300, 299},
      {euro + euro, 2, 0},
      {"abc", 0, 0},
  };
  for (const Case& c : cases) {
    // The result is a view into the text passed in, so that string has to outlive it; here it is a
    // member of the case table.
    std::string_view kept = utf8PrefixWithin(c.text, c.maxBytes);
    EXPECT_EQ(kept.size(), c.keptBytes)
        << "text of " << c.text.size() << " bytes, max " << c.maxBytes;
    EXPECT_EQ(kept, std::string_view(c.text).substr(0, c.keptBytes));
  }
}

}  // namespace
}  // namespace kivotra::host
