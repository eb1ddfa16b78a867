// JSON text as the interface writes it: the number layout and the compact form, against texts
// the web platform's own writer gives for the same values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/web_json.h"

namespace kivotra::base {
namespace {

TEST(WebNumberText, LaysOutShortestDigitsAsTheWebPlatformDoes) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain digits are used from 0.000001 up to below 1e21, an exponent outside that range: 1e20 is
  // written out, 1e21 is not. Negative zero loses its sign, and NaN and infinity become null
  // because JSON has no form for them.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {2.0, "2"},
      {1.5, "1.5"},
      {-3.75, "-3.75"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(webNumberText(c.value), c.text) << c.text;
}

TEST(WebJsonText, WritesCompactJsonInMemberOrder) {
  Json value = Json::object();
  value["z"] = 2.0;
  // The largest 64-bit value has no exact double, so its 20 digits come out right only if integers
  // are not written through a double.
  value["a"] = Json::array({1, -1, std::numeric_limits<std::uint64_t>::max(), 1e-7});
  value["s"] = "x\n\"\\\x01/é😀";
  value["n"] = nullptr;
  value["t"] = true;
  value["o"] = Json::object();
  // 0xFF cannot occur in UTF-8, so it comes out as one U+FFFD; the literal is split so that "b" is
  // not read as part of the escape.
  value["bad"] = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(webJsonText(value),
            R"({"z":2,"a":[1,-1,18446744073709551615,1e-7],"s":"x\n\"\\\u0001/é😀","n":null,)"
            R"("t":true,"o":{},"bad":"a�b"})");
  EXPECT_EQ(webJsonText(Json::array()), "[]");
  EXPECT_EQ(webJsonText(Json("text")), R"("text")");
}

}  // namespace
}  // namespace kivotra::base
