#pragma once
// The checks serve mode makes on every request before it answers: the token, the Host header
// (against DNS rebinding: a foreign name resolving to our address) and, for the WebSocket, the
// Origin. Pure functions, so each rule is tested on its own.
#include <optional>
#include <string>
#include <string_view>

namespace kivotra::host::serve {

// Where the server listens: an IP address literal ("127.0.0.1", "::1") and a port.
struct ListenAddress {
  std::string address;
  unsigned port = 0;
};

// A fresh access token: 128 bits from the kernel's random source (getrandom), as 32 lower-case
// hex digits. Throws std::runtime_error when the kernel gives none.
std::string makeToken();

// True when `given` equals `expected`. Takes the same time for every `given` of the same
// length, whatever its content (no early exit on the first differing byte).
bool tokensEqual(std::string_view given, std::string_view expected);

// True when `address` is an IP address literal a server can be reached at: not the "any"
// address (0.0.0.0, ::), whose Host header could never be checked.
bool isSpecificAddress(std::string_view address);

// "host:port" as a Host header names it ("127.0.0.1:8080", "[::1]:8080").
std::string hostAndPort(const ListenAddress& listen);

// The server's own origin: "http://127.0.0.1:8080", "http://[::1]:8080".
std::string originOf(const ListenAddress& listen);

// True when the Host header `host` names the address and port the server listens on. The
// address must be written as an IP literal (IPv6 in brackets); equal spellings of one address
// match ("[0:0:0:0:0:0:0:1]" is "[::1]"). A missing port means 80.
bool hostMatches(std::string_view host, const ListenAddress& listen);

// True when the Origin header `origin` is the server's own origin (scheme http, same address
// and port; letter case of the scheme ignored).
bool originMatches(std::string_view origin, const ListenAddress& listen);

// The value of the cookie `name` in a Cookie header ("a=1; kivotra_token=ab12"), if present.
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);

}  // namespace kivotra::host::serve
