// JSON accessors, ISO times and UUIDs: the small helpers every record leans on.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "core/base/iso_time.h"
#include "core/base/json_util.h"
#include "core/base/uuid.h"

namespace kivotra::base {
namespace {

// Text after a complete value is refused as well as text cut short. A JSON null is a value, so it
// comes back as a filled optional holding null, distinct from the empty optional of a failure.
TEST(JsonUtil, ParseReportsBadTextAsNothing) {
  EXPECT_FALSE(parseJson("").has_value());
  EXPECT_FALSE(parseJson("{\"a\":").has_value());
  EXPECT_FALSE(parseJson("{} {}").has_value());
  ASSERT_TRUE(parseJson(" null ").has_value());
  EXPECT_TRUE(parseJson("null")->is_null());
}

// Hostile text: a NUL byte would end the library's reading early ("{}" and anything after it),
// and a value nested past 1000 levels would overflow the stack where values are copied or
// written; both read as nothing, while 1000 levels still read.
TEST(JsonUtil, ParseRefusesNulBytesAndValuesNestedTooDeep) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain C string would end there and the parser
  // would be given just "{}".
  EXPECT_FALSE(parseJson("{}\0{\"a\":1}"s).has_value());
  EXPECT_FALSE(parseJson("\"a\0b\""s).has_value());
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  ASSERT_TRUE(parseJson(nested(1000, '[', ']')).has_value());
  // 1000 opening and 1000 closing brackets: writing the deepest accepted value gives back all 2000
  // characters.
  EXPECT_EQ(parseJson(nested(1000, '[', ']'))->dump().size(), 2000u);
  EXPECT_FALSE(parseJson(nested(1001, '[', ']')).has_value());
  EXPECT_FALSE(parseJson(nested(100'000, '[', ']')).has_value());
  // The same limit for objects. The text is well formed, with 1 as the innermost value and every
  // brace closed, so depth is the only reason to refuse it.
  std::string objects;
  for (int i = 0; i < 100'000; ++i)
    objects += "{\"a\":";
  objects += "1" + std::string(100'000, '}');
  EXPECT_FALSE(parseJson(objects).has_value());
}

// The parser gathers an object's members before it builds it: what it returns must be what
// the library's own parser returns, member order and repeated names included.
TEST(JsonUtil, ParseBuildsWhatTheLibraryBuilds) {
  // Covers a repeated name, empty containers at several depths, the largest unsigned 64-bit
  // integer, a surrogate pair, negative zero and a number near the upper end of double.
  for (
      const char* text : {
          R"({"b":1,"a":[1,2.5,-3,true,null,"x"],"c":{"z":{},"y":[]}})",
          R"({"a":1,"b":2,"a":3})",
          R"([{"content":"长文本","status":"done","dots":[{"color":"#fff","tps":18446744073709551615}]},[],[[[]]]])",
          R"("\u00e9\ud83d\ude00")",
          "-0",
          "1e308",
      }) {
    SCOPED_TRACE(text);
    std::optional<Json> ours = parseJson(text);
    ASSERT_TRUE(ours.has_value());
    Json library = Json::parse(text);
    EXPECT_EQ(*ours, library);
    // Compared as text too, so that a number held in another form, 3.0 in place of 3, would show.
    EXPECT_EQ(ours->dump(), library.dump());
  }
  // In order: a number too large for a double, a trailing comma, an unclosed array, a byte that is
  // not UTF-8, a missing colon and a literal cut short.
  for (const char* text : {"1e400", "{\"a\":1,}", "[1,2", "\"\xff\"", "{\"a\" 1}", "nul"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseJson(text).has_value());
  }
}

TEST(JsonUtil, DumpKeepsMemberOrderAndNonAscii) {
  Json value = Json::object();
  value["z"] = 1;
  value["a"] = "中";
  EXPECT_EQ(dumpJson(value), "{\"z\":1,\"a\":\"中\"}");
}

TEST(JsonUtil, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  Json value = std::string("a\xFF");
  // The byte FF never occurs in UTF-8; it becomes U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(dumpJson(value), "\"a\xEF\xBF\xBD\"");
}

// One JSON text and what each of the four accessors must return for its member "v".
struct AccessorCase {
  const char* name;
  const char* json;
  std::string string;
  bool boolean;
  double number;
  std::int64_t integer;
};
// GoogleTest finds this by the argument's namespace and prints the case name in its messages
// instead of the struct's raw bytes.
void PrintTo(const AccessorCase& c, std::ostream* os) {
  *os << c.name;
}

// Adds nothing to the fixture base but the parameter type.
class AccessorCases : public ::testing::TestWithParam<AccessorCase> {};

// The fallbacks are "fb", true, 7.5 and 9.
TEST_P(AccessorCases, ReadMemberOrFallBack) {
  const AccessorCase& c = GetParam();
  Json object = *parseJson(c.json);
  // All four read the same member, so a value of one type also tests the fallback of the others:
  // {"v":3} gives "fb" and true, but 3 from both number accessors.
  EXPECT_EQ(stringOr(object, "v", "fb"), c.string);
  EXPECT_EQ(boolOr(object, "v", true), c.boolean);
  EXPECT_EQ(numberOr(object, "v", 7.5), c.number);
  EXPECT_EQ(integerOr(object, "v", 9), c.integer);
}

// The last argument builds the test names from the case names, which therefore must be unique and
// hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    JsonUtil, AccessorCases,
    ::testing::Values(AccessorCase{"Missing", "{}", "fb", true, 7.5, 9},
                      AccessorCase{"NotAnObject", "[1]", "fb", true, 7.5, 9},
                      AccessorCase{"Null", "{\"v\":null}", "fb", true, 7.5, 9},
                      AccessorCase{"String", "{\"v\":\"x\"}", "x", true, 7.5, 9},
                      AccessorCase{"False", "{\"v\":false}", "fb", false, 7.5, 9},
                      AccessorCase{"Integer", "{\"v\":3}", "fb", true, 3, 3},
                      AccessorCase{"FractionCutTowardZero", "{\"v\":-2.7}", "fb", true, -2.7, -2},
                      AccessorCase{"HugeSaturates", "{\"v\":1e300}", "fb", true, 1e300, INT64_MAX},
                      AccessorCase{"NumericTextIsNoNumber", "{\"v\":\"3\"}", "3", true, 7.5, 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonUtil, UnknownMembersKeepTheirOrder) {
  Json object = *parseJson(R"({"b":1,"known":2,"a":{"x":1}})");
  // Only top-level names are compared and a nested value is kept whole. A value that is not an
  // object has no members, so the result is empty.
  EXPECT_EQ(dumpJson(unknownMembers(object, {"known"})), R"({"b":1,"a":{"x":1}})");
  EXPECT_TRUE(unknownMembers(Json::array(), {"known"}).empty());
}

struct TimeCase {
  const char* name;
  std::int64_t ms;
  const char* text;
};
void PrintTo(const TimeCase& c, std::ostream* os) {
  *os << c.name;
}

class IsoTimeCases : public ::testing::TestWithParam<TimeCase> {};

// Each row is checked in both directions, so its text must be the exact form that formatIsoTime()
// writes, milliseconds included.
TEST_P(IsoTimeCases, FormatsAndParsesBack) {
  EXPECT_EQ(formatIsoTime(GetParam().ms), GetParam().text);
  EXPECT_EQ(parseIsoTime(GetParam().text), GetParam().ms);
}

// Years 0 to 9999 take four digits; outside that range a sign and six digits are written. Times
// before 1970 round down to the earlier second: -1 is 23:59:59 plus 999 ms, not a negative
// fraction.
INSTANTIATE_TEST_SUITE_P(
    IsoTime, IsoTimeCases,
    ::testing::Values(TimeCase{"Epoch", 0, "1970-01-01T00:00:00.000Z"},
                      TimeCase{"Millis", 1700000000123, "2023-11-14T22:13:20.123Z"},
                      TimeCase{"LeapDay", 951782400000, "2000-02-29T00:00:00.000Z"},
                      TimeCase{"BeforeEpoch", -1, "1969-12-31T23:59:59.999Z"},
                      TimeCase{"YearZero", -62167219200000, "0000-01-01T00:00:00.000Z"},
                      TimeCase{"FiveDigitYear", 253402300800000, "+010000-01-01T00:00:00.000Z"},
                      TimeCase{"NegativeYear", -62198755200000, "-000001-01-01T00:00:00.000Z"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty ms means that the text must be refused.
struct ParseCase {
  const char* text;
  std::optional<std::int64_t> ms;
};

TEST(IsoTime, ParsesOtherFormsAndRejectsNonsense) {
  // Without seconds the time is 20 s earlier than the first row. A fraction of .1 is 100 ms, and
  // digits past the third are cut. An offset of +02:00 is subtracted, so 00:13:20 on the 15th is
  // 22:13:20 on the 14th; with no zone the text is read as UTC.
  const ParseCase cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000000},
      {"2023-11-14T22:13Z", 1699999980000},
      {"2023-11-14T22:13:20.1Z", 1700000000100},
      {"2023-11-14T22:13:20.123456Z", 1700000000123},
      {"2023-11-15T00:13:20.000+02:00", 1700000000000},
      {"2023-11-14T22:13:20.000", 1700000000000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const ParseCase& c : cases)
    EXPECT_EQ(parseIsoTime(c.text), c.ms) << c.text;
}

TEST(IsoTime, NowIsOnTheSystemClock) {
  std::int64_t before = nowEpochMs();
  std::optional<std::int64_t> now = parseIsoTime(nowIsoTime());
  ASSERT_TRUE(now.has_value());
  // Holds because the text keeps whole milliseconds, so nothing is lost between formatting and
  // parsing.
  EXPECT_GE(*now, before);
}

TEST(Uuid, NewIdsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newUuid();
    ASSERT_TRUE(isUuidV4(id)) << id;
    // Checked apart because isUuidV4() accepts capitals too, while new ids must be lower case.
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant;
// letter case does not matter. The last two texts fail for missing hyphens and for a "g", which is
// no hex digit.
TEST(Uuid, RecognisesOnlyTheTextForm) {
  EXPECT_TRUE(isUuidV4("1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
  EXPECT_TRUE(isUuidV4("1B4E28BA-2FA1-41D2-A83F-0016D3CCA427"));
  EXPECT_FALSE(isUuidV4("1b4e28ba-2fa1-11d2-883f-0016d3cca427"));  // version 1
  EXPECT_FALSE(isUuidV4("1b4e28ba-2fa1-41d2-c83f-0016d3cca427"));  // wrong variant
  EXPECT_FALSE(isUuidV4("1b4e28ba2fa141d2883f0016d3cca427"));
  EXPECT_FALSE(isUuidV4("1b4e28ba-2fa1-41d2-883f-0016d3cca42g"));
}

}  // namespace
}  // namespace kivotra::base
