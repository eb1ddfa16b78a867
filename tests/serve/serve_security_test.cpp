// The pure checks serve mode makes on every request.
#include "host/serve/serve_security.h"

#include <gtest/gtest.h>

#include <set>

namespace kivotra::host::serve {
namespace {

// The tables below check against these two, one per address family. Both use port 8123, so a row
// can differ from them in the address, the port or the spelling alone.
const ListenAddress kV4{"127.0.0.1", 8123};
const ListenAddress kV6{"::1", 8123};

TEST(ServeSecurity, HostHeaderMustNameTheListeningAddressAndPort) {
  struct Case {
    const char* host;
    const ListenAddress& listen;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1:8123", kV4, true},
      {"127.0.0.1:08123", kV4, true},  // the same port number
      {"127.0.0.1", kV4, false},       // no port means 80
      {"127.0.0.1:8124", kV4, false},
      {"127.0.0.2:8123", kV4, false},
      {"localhost:8123", kV4, false},  // a name: what DNS rebinding sends
      {"evil.example:8123", kV4, false},
      {"127.0.0.1.evil.example:8123", kV4, false},
      {"127.0.0.1:8123:8123", kV4, false},
      {"127.0.0.1:", kV4, false},
      {"127.0.0.1:99999999", kV4, false},
      {"127.0.0.1:+8123", kV4, false},
      {"[127.0.0.1]:8123", kV4, false},
      {"", kV4, false},
      {"[::1]:8123", kV6, true},
      {"[0:0:0:0:0:0:0:1]:8123", kV6, true},  // another spelling of the same address
      {"[::1]", kV6, false},
      {"[::1]:8124", kV6, false},
      {"::1:8123", kV6, false},  // IPv6 only in brackets
      {"[::1:8123", kV6, false},
      {"[::1]8123", kV6, false},
      {"[::2]:8123", kV6, false},
      {"127.0.0.1:8123", kV6, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hostMatches(c.host, c.listen), c.accepted)
        << "Host: " << c.host << " listening on " << hostAndPort(c.listen);
  // The same text is refused in the table above: without a port a Host header stands for port 80,
  // which only this listening address has.
  EXPECT_TRUE(hostMatches("127.0.0.1", ListenAddress{"127.0.0.1", 80}));
}

TEST(ServeSecurity, OriginMustBeTheServersOwn) {
  // An IPv6 address goes in brackets, as in a URL, so its colons cannot be taken for the one
  // before the port.
  EXPECT_EQ(originOf(kV4), "http://127.0.0.1:8123");
  EXPECT_EQ(originOf(kV6), "http://[::1]:8123");
  struct Case {
    const char* origin;
    const ListenAddress& listen;
    bool accepted;
  };
  // Only the scheme's letter case may vary. An origin ends after the port, so even a trailing
  // slash is refused, and so are "null" and the empty text.
  const Case cases[] = {
      {"http://127.0.0.1:8123", kV4, true},
      {"HTTP://127.0.0.1:8123", kV4, true},
      {"https://127.0.0.1:8123", kV4, false},
      {"http://127.0.0.1:8124", kV4, false},
      {"http://localhost:8123", kV4, false},
      {"http://evil.example", kV4, false},
      {"http://127.0.0.1:8123/", kV4, false},
      {"http://user@127.0.0.1:8123", kV4, false},
      {"null", kV4, false},
      {"", kV4, false},
      {"http://", kV4, false},
      {"kivotra://app", kV4, false},
      {"http://[::1]:8123", kV6, true},
      {"http://[::1]:8124", kV6, false},
      {"http://127.0.0.1:8123", kV6, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(originMatches(c.origin, c.listen), c.accepted)
        << "Origin: " << c.origin << " listening on " << hostAndPort(c.listen);
}

TEST(ServeSecurity, TokensAreRandomAndComparedWhole) {
  std::set<std::string> seen;
  // The set drops repeats, so eight draws leave eight entries only when no two tokens are equal.
  for (int i = 0; i < 8; ++i) {
    std::string token = makeToken();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 8u);

  // A fixed token, so that each refused row differs in a known place: the last byte, the first
  // byte, a length of 31 or 33, none at all, or the case of the letters.
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string given;
    bool equal;
  };
  const Case cases[] = {
      {token, true},
      {"0123456789abcdef0123456789abcdee", false},  // last byte
      {"1123456789abcdef0123456789abcdef", false},  // first byte
      {token.substr(0, 31), false},
      {token + "0", false},
      {"", false},
      {"0123456789ABCDEF0123456789ABCDEF", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tokensEqual(c.given, token), c.equal) << c.given;
}

TEST(ServeSecurity, CookieValueFindsTheNamedCookie) {
  struct Case {
    const char* header;
    // Keeps a cookie that is present but empty, "", apart from one that is absent, nullopt.
    std::optional<std::string> value;
  };
  // The name must match whole, so an extra x before or after it finds nothing. A name ends at the
  // first equals sign: "a=kivotra_token=abc" is a cookie named a.
  const Case cases[] = {
      {"kivotra_token=abc", "abc"},
      {"a=1; kivotra_token=abc; b=2", "abc"},
      {"a=1;kivotra_token=abc", "abc"},
      {"kivotra_token=\"abc\"", "abc"},
      {"kivotra_token=", ""},
      {"xkivotra_token=abc", std::nullopt},
      {"kivotra_tokenx=abc", std::nullopt},
      {"a=kivotra_token=abc", std::nullopt},
      {"", std::nullopt},
      {";;", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cookieValue(c.header, "kivotra_token"), c.value) << c.header;
}

TEST(ServeSecurity, OnlyASpecificAddressCanBeListenedOn) {
  EXPECT_TRUE(isSpecificAddress("127.0.0.1"));
  EXPECT_TRUE(isSpecificAddress("::1"));
  EXPECT_TRUE(isSpecificAddress("192.168.1.20"));
  // The wildcard addresses stand for every interface, so there would be no single address to
  // compare a Host header or an origin with.
  EXPECT_FALSE(isSpecificAddress("0.0.0.0"));
  EXPECT_FALSE(isSpecificAddress("::"));
  EXPECT_FALSE(isSpecificAddress("localhost"));
  EXPECT_FALSE(isSpecificAddress(""));
}

}  // namespace
}  // namespace kivotra::host::serve
