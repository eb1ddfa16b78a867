/*
 * Holds the rules for what may go out in an HTTP request and how response headers are folded for
 * the caller. Table-driven cases check which texts are tokens and which values are sendable. The
 * lookup for a bad header then ties both rules to one error text, or to nullopt when the list can
 * be sent. The last test runs the other way and turns received fields into a list of lower-case
 * names.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/transport/http_request_job.h"
#include "host/transport/request_check.h"

namespace kivotra::host {
namespace {

TEST(HttpRequestCheck, TokensAreTheCharactersOfTheHttpGrammar) {
  struct Case {
    std::string text;
    bool token;
  };
  // The explicit length 4 keeps the NUL inside the string. Built from the literal alone, the text
  // would end at "nul", which is a valid token, and the case would fail.
  const Case cases[] = {
      {"GET", true},
      {"post", true},
      {"X-Custom_Header.1", true},
      {"!#$%&'*+-.^_`|~", true},
      {"", false},
      {"GE T", false},
      {"Name:", false},
      {"a;b", false},
      {"tab\t", false},
      {"line\r\n", false},
      {std::string("nul\0", 4), false},
      {"caf\xC3\xA9", false},
      {"(x)", false},
      {"\"q\"", false},
      {"a/b", false},
      {"{}", false},
      {"x@y", false},
      {"del\x7F", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isHttpToken(c.text), c.token) << c.text;
}

TEST(HttpRequestCheck, ValuesMayHoldAnythingButControlCharacters) {
  struct Case {
    std::string value;
    bool sendable;
  };
  // Tab is the one control character let through; CR, LF, NUL, BEL and DEL are refused.
  const Case cases[] = {
      {"", true},
      {"Bearer sk-123", true},
      {"  padded  ", true},
      {"a\tb", true},
      {"caf\xC3\xA9", true},  // bytes above 126 go out as they are
      {"a\r\nInjected: 1", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"bell\x07", false},
      {"del\x7F", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isSendableHeaderValue(c.value), c.sendable) << c.value;
}

TEST(HttpRequestCheck, FindUnsendableHeaderNamesTheFirstBadEntry) {
  EXPECT_EQ(findUnsendableHeader({}), std::nullopt);
  EXPECT_EQ(findUnsendableHeader({{"A", "1"}, {"X-Empty", ""}}), std::nullopt);
  // Two entries are bad here, and the earlier one must be the one reported.
  EXPECT_EQ(findUnsendableHeader({{"A", "1"}, {"Bad Name", "v"}, {"", "v"}}),
            "invalid HTTP header name \"Bad Name\"");
  EXPECT_EQ(findUnsendableHeader({{"", "v"}}), "invalid HTTP header name \"\"");
  auto valueProblem = findUnsendableHeader({{"Authorization", "Bearer secret\r\nX: y"}});
  ASSERT_TRUE(valueProblem);
  EXPECT_EQ(*valueProblem,
            "invalid HTTP header value for \"Authorization\": control characters are not allowed");
  EXPECT_EQ(valueProblem->find("secret"), std::string::npos) << "a value is never echoed";
}

TEST(HttpResponseHeaderMap, LowerCaseNamesLastValueAndPrintableAsciiOnly) {
  struct Case {
    const char* what;
    HeaderList fields;
    HeaderList map;
  };
  // An unprintable value becomes an empty string and its name stays in the map. It still counts as
  // the last occurrence, so "ok" followed by \xFF gives "" and the reverse order gives "ok".
  const Case cases[] = {
      {"empty", {}, {}},
      {"lower-cased", {{"Content-Type", "text/plain"}}, {{"content-type", "text/plain"}}},
      {"last occurrence wins, first position stays",
       {{"X-Dup", "first"}, {"Other", "o"}, {"x-dup", "second"}},
       {{"x-dup", "second"}, {"other", "o"}}},
      {"byte above 126", {{"X-Name", "caf\xC3\xA9"}}, {{"x-name", ""}}},
      {"tab allowed", {{"X-Tab", "a\tb"}}, {{"x-tab", "a\tb"}}},
      {"DEL not printable", {{"X-Del", "a\x7F"}}, {{"x-del", ""}}},
      {"empty stays empty", {{"X-Empty", ""}}, {{"x-empty", ""}}},
      {"bad value after a good one", {{"X", "ok"}, {"X", "\xFF"}}, {{"x", ""}}},
      {"good value after a bad one", {{"X", "\xFF"}, {"X", "ok"}}, {{"x", "ok"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(responseHeaderMap(c.fields), c.map) << c.what;
}

}  // namespace
}  // namespace kivotra::host
