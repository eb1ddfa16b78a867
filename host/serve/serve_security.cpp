/*
 * Makes the access token and decides whether a request's token, Host and Origin fit the server.
 * The Origin check strips the scheme and hands the rest to the Host check, so both follow one rule
 * for address and port. Addresses are compared in parsed form, not as text. Text that cannot be
 * parsed counts as no match.
 */
#include "host/serve/serve_security.h"

#include <gio/gio.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace kivotra::host::serve {

namespace {

// Parses an IP literal; nullptr when `text` is not one. The caller owns the result.
GInetAddress* parseAddress(std::string_view text) {
  // GLib reads up to a NUL, which a view need not end with.
  std::string copy(text);
  return g_inet_address_new_from_string(copy.c_str());
}

// Text that is not an IP literal matches nothing, not even itself, so a host name such as
// localhost gives false.
bool sameAddress(std::string_view a, std::string_view b) {
  GInetAddress* left = parseAddress(a);
  GInetAddress* right = parseAddress(b);
  bool same = left && right && g_inet_address_equal(left, right);
  if (left) g_object_unref(left);
  if (right) g_object_unref(right);
  return same;
}

bool isIpv6(std::string_view address) {
  return address.find(':') != std::string_view::npos;
}

bool parsePort(std::string_view text, unsigned& port) {
  // Five digits are enough for 65535; the parse must also end at the last character, so 80a is
  // refused.
  if (text.empty() || text.size() > 5) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size() && port <= 65535;
}

}  // namespace

std::string makeToken() {
  unsigned char bytes[16];
  size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so each round
  // continues after the bytes already filled.
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random bytes for the access token: ") +
                               std::strerror(errno));
    }
    filled += static_cast<size_t>(got);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0xf]);
  }
  return token;
}

bool tokensEqual(std::string_view given, std::string_view expected) {
  // The length of the token is no secret (always 32); its content is.
  if (given.size() != expected.size()) return false;
  // Gathers the differing bits of all positions; volatile keeps the compiler from leaving the loop
  // early once one is set.
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < given.size(); ++i)
    difference = difference | static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

bool isSpecificAddress(std::string_view address) {
  GInetAddress* parsed = parseAddress(address);
  if (!parsed) return false;
  bool any = g_inet_address_get_is_any(parsed);
  g_object_unref(parsed);
  return !any;
}

std::string hostAndPort(const ListenAddress& listen) {
  std::string host = isIpv6(listen.address) ? "[" + listen.address + "]" : listen.address;
  return host + ":" + std::to_string(listen.port);
}

std::string originOf(const ListenAddress& listen) {
  return "http://" + hostAndPort(listen);
}

bool hostMatches(std::string_view host, const ListenAddress& listen) {
  std::string_view address;
  std::string_view portText;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For [::1]:8080 the bracket closes at index 4, so the address is ::1 and the rest is :8080.
    address = host.substr(1, close - 1);
    auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      if (portText.empty()) return false;
    }
    if (!isIpv6(address)) return false;
  } else {
    auto colon = host.find(':');
    address = host.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = host.substr(colon + 1);
      if (portText.empty()) return false;
    }
    if (isIpv6(listen.address)) return false;  // an IPv6 address is always in brackets
  }
  // An empty portText here means no colon was given, since a bare trailing colon was refused
  // above.
  unsigned port = 80;
  if (!portText.empty() && !parsePort(portText, port)) return false;
  return port == listen.port && sameAddress(address, listen.address);
}

bool originMatches(std::string_view origin, const ListenAddress& listen) {
  constexpr std::string_view kScheme = "http://";
  // Leaves at least one character for the host and keeps the loop below within the text; the
  // Origin null is refused here.
  if (origin.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (g_ascii_tolower(origin[i]) != kScheme[i]) return false;
  auto host = origin.substr(kScheme.size());
  // An origin is scheme://host[:port], nothing after it.
  if (host.find_first_of("/?#@") != std::string_view::npos) return false;
  return hostMatches(host, listen);
}

// Cuts pairs off the front until one has the name, so the first of duplicates wins; names are
// case-sensitive. A pair without an equals sign is skipped, and an empty value comes back as an
// empty string, distinct from nullopt.
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name) {
  while (!cookieHeader.empty()) {
    auto semicolon = cookieHeader.find(';');
    auto pair = cookieHeader.substr(0, semicolon);
    cookieHeader = semicolon == std::string_view::npos ? std::string_view()
                                                       : cookieHeader.substr(semicolon + 1);
    auto first = pair.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    pair = pair.substr(first);
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    auto key = pair.substr(0, equals);
    while (!key.empty() && key.back() == ' ')
      key.remove_suffix(1);
    if (key != name) continue;
    auto value = pair.substr(equals + 1);
    while (!value.empty() && value.back() == ' ')
      value.remove_suffix(1);
    // The size check keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace kivotra::host::serve
