#pragma once
// `kivotra serve`: the embedded UI and the view protocol for a browser, over HTTP and a
// WebSocket, in the GLib default main loop.
//
// Every request must carry the access token: as the query parameter `token` (the printed URL)
// or as the cookie `kivotra_token`, which the page load sets (HttpOnly, SameSite=Strict) so the
// UI's assets and its WebSocket carry it. A Host header that is not the listening address:port
// is refused (DNS rebinding), and so is a WebSocket upgrade whose Origin is another origin.
// Refusals answer 403.
//
// The WebSocket /ws carries calls as text frames
//   {"id": n, "call": "area.operation", "args": {...}}
// answered with {"id": n, "ok": true, "value": …} or {"id": n, "ok": false, "error": "text"}.
#include <libsoup/soup.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "bridge/call_registry.h"
#include "host/serve/serve_security.h"

namespace kivotra::host::serve {

inline constexpr const char* kTokenCookie = "kivotra_token";
inline constexpr const char* kWebSocketPath = "/ws";

class WebSocketClient;

class ServeServer {
 public:
  // `calls` must outlive the server; whoever builds the program's calls (app calls now, the
  // stores' calls later) registers them there. `token` is the access token (tests give their
  // own; the program gives makeToken()). Main thread.
  ServeServer(bridge::CallRegistry& calls, std::string token);
  // Stops listening and closes every WebSocket. Main thread.
  ~ServeServer();
  ServeServer(const ServeServer&) = delete;
  ServeServer& operator=(const ServeServer&) = delete;

  // Listens on `address` (an IP literal) and `port` (0: any free port). Returns the failure
  // text, or nothing when listening.
  std::optional<std::string> listen(const std::string& address, unsigned port);

  // The listening address and port (the real port once listening).
  const ListenAddress& address() const { return listen_; }
  // The URL a browser opens: http://ADDRESS:PORT/?token=TOKEN.
  std::string url() const;
  size_t openWebSockets() const { return clients_.size(); }

  // Sends one message of events (bridge/event_batcher.h: the events of one loop turn, flushed
  // before the answer of any call) to every open WebSocket. Main thread.
  void deliver(const std::string& events);

 private:
  friend class WebSocketClient;
  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                        gpointer self);
  static void onWebSocketGate(SoupServer*, SoupServerMessage* msg, const char* path,
                              GHashTable* query, gpointer self);
  static void onWebSocket(SoupServer*, SoupServerMessage* msg, const char* path,
                          SoupWebsocketConnection* connection, gpointer self);
  // The refusal text for a request that may not pass, or nothing. `tokenFromQuery` is set
  // when the query carried the right token.
  std::optional<std::string> refusal(SoupServerMessage* msg, GHashTable* query,
                                     bool& tokenFromQuery) const;
  void serveFile(SoupServerMessage* msg, const char* path, bool setCookie);
  void forget(WebSocketClient* client);

  bridge::CallRegistry& calls_;
  std::string token_;
  ListenAddress listen_;
  SoupServer* server_;
  std::set<std::shared_ptr<WebSocketClient>> clients_;
};

// Hands the program's events the server to deliver them through once it listens, and null
// before the server goes away.
using ConnectEvents = std::function<void(ServeServer* server)>;

// Runs serve mode until SIGINT or SIGTERM: listens, prints the URL as one line on stdout, and
// connects the program's events to the server (see ConnectEvents). Returns the exit status.
int runServeMode(bridge::CallRegistry& calls, const std::string& address, unsigned port,
                 const ConnectEvents& connectEvents = {});

}  // namespace kivotra::host::serve
