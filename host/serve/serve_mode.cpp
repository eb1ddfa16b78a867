#include "host/serve/serve_mode.h"

#include <glib-unix.h>

#include <cstddef>
#include <cstdio>
#include <utility>

#include "core/base/json_util.h"
#include "host/assets/ui_assets.h"
#include "host/assets/ui_files.h"

namespace kivotra::host::serve {

namespace {

// Calls may carry whole documents (imports, long chats): far above libsoup's 128 KiB default.
constexpr guint64 kMaxMessageBytes = 256ull << 20;

// Messages from this size on (the snapshot of a long history) go to the page as bytes: a browser
// turns a large text message into a string at half the speed it takes the same bytes in, and the
// page decodes the bytes itself in a fraction of the difference (a 19 MB snapshot: 2 s as text).
constexpr std::size_t kBinaryMessageBytes = 1u << 20;

const char* header(SoupServerMessage* msg, const char* name) {
  return soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
}

void answerText(SoupServerMessage* msg, guint status, const std::string& text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(),
                                   text.size());
}

}  // namespace

// One open WebSocket: holds the connection from the handshake until its `closed` signal (and
// while a call made over it is still on its way, so the answer has somewhere to go).
class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
 public:
  WebSocketClient(ServeServer& server, SoupWebsocketConnection* connection)
      : server_(&server), connection_(SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection))) {
    soup_websocket_connection_set_max_incoming_payload_size(connection_, kMaxMessageBytes);
    messageSignal_ = g_signal_connect(connection_, "message", G_CALLBACK(onMessage), this);
    closedSignal_ = g_signal_connect(connection_, "closed", G_CALLBACK(onClosed), this);
  }
  ~WebSocketClient() {
    detach();
    g_object_unref(connection_);
  }
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The server is going away: no more messages reach it.
  void detach() {
    if (messageSignal_) g_signal_handler_disconnect(connection_, messageSignal_);
    if (closedSignal_) g_signal_handler_disconnect(connection_, closedSignal_);
    messageSignal_ = closedSignal_ = 0;
    server_ = nullptr;
  }

  void close() {
    if (soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(connection_, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  }

  void send(const Json& message) {
    // Texts from the network may hold broken UTF-8; the page gets U+FFFD instead of no answer.
    sendText(message.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  void sendText(const std::string& text) {
    if (soup_websocket_connection_get_state(connection_) != SOUP_WEBSOCKET_STATE_OPEN) return;
    if (text.size() >= kBinaryMessageBytes)
      soup_websocket_connection_send_binary(connection_, text.data(), text.size());
    else
      soup_websocket_connection_send_text(connection_, text.c_str());
  }

 private:
  static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer self) {
    auto* client = static_cast<WebSocketClient*>(self);
    if (type != SOUP_WEBSOCKET_DATA_TEXT) {
      client->answer(nullptr, bridge::CallOutcome::failure("calls are sent as text frames"));
      return;
    }
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
    client->dispatch(std::string_view(data ? data : "", size));
  }

  static void onClosed(SoupWebsocketConnection*, gpointer self) {
    auto* client = static_cast<WebSocketClient*>(self);
    if (client->server_) client->server_->forget(client);  // may destroy the client
  }

  // The registry has sent the changes the call made ahead of this answer.
  void answer(const Json& id, bridge::CallOutcome outcome) {
    Json reply = Json::object();
    reply["id"] = id;
    reply["ok"] = outcome.ok;
    // Moved, not copied: a snapshot of a long history is tens of megabytes.
    if (outcome.ok)
      reply["value"] = std::move(outcome.value);
    else
      reply["error"] = std::move(outcome.error);
    send(reply);
  }

  void dispatch(std::string_view text) {
    // A message nested too deeply to be handled safely reads as no call at all.
    Json parsed = base::parseJson(text).value_or(Json());
    Json id = nullptr;
    const Json* name = nullptr;
    if (parsed.is_object()) {
      if (auto found = parsed.find("id"); found != parsed.end()) id = *found;
      if (auto found = parsed.find("call"); found != parsed.end() && found->is_string())
        name = &*found;
    }
    if (!name) {
      answer(id,
             bridge::CallOutcome::failure(
                 R"(a call is the JSON text {"id": n, "call": "area.operation", "args": {...}})"));
      return;
    }
    const std::string& call = name->get_ref<const std::string&>();
    auto args = parsed.find("args");
    if (call == "app.ready" || !server_) {
      // The page's "loaded" note matters to the window only; its arguments are checked as any
      // call's are.
      bool argsFit = args == parsed.end() || args->is_object();
      answer(id, !server_  ? bridge::CallOutcome::failure("the server is stopping")
                 : argsFit ? bridge::CallOutcome::success()
                           : bridge::CallOutcome::failure(
                                 "invalid args for call `app.ready`: expected an object"));
      return;
    }
    std::weak_ptr<WebSocketClient> self = weak_from_this();
    server_->calls_.call(call, args == parsed.end() ? Json::object() : *args,
                         [self, id](bridge::CallOutcome outcome) {
                           if (auto client = self.lock()) client->answer(id, std::move(outcome));
                         });
  }

  ServeServer* server_;
  SoupWebsocketConnection* connection_;
  gulong messageSignal_ = 0;
  gulong closedSignal_ = 0;
};

ServeServer::ServeServer(bridge::CallRegistry& calls, std::string token)
    : calls_(calls),
      token_(std::move(token)),
      server_(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "kivotra", nullptr))) {
  soup_server_add_handler(server_, nullptr, onRequest, this, nullptr);
  // No origin given to libsoup: it would also refuse clients that send none. The ordinary
  // handler on the same path runs before the handshake and makes every check itself.
  soup_server_add_handler(server_, kWebSocketPath, onWebSocketGate, this, nullptr);
  soup_server_add_websocket_handler(server_, kWebSocketPath, nullptr, nullptr, onWebSocket, this,
                                    nullptr);
  // libsoup offers compressed messages by default. The page and the program share a machine or a
  // near network, where deflating costs more than it saves: the 20 MB snapshot of a long history
  // took as long to compress as to write, and every streamed frame paid for it too.
  soup_server_remove_websocket_extension(server_, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
}

ServeServer::~ServeServer() {
  soup_server_disconnect(server_);
  for (const auto& client : clients_) {
    client->detach();
    client->close();
  }
  clients_.clear();
  g_object_unref(server_);
}

std::optional<std::string> ServeServer::listen(const std::string& address, unsigned port) {
  if (!isSpecificAddress(address))
    return "cannot listen on " + address + ": give one IP address (not 0.0.0.0 or ::)";
  GInetAddress* inet = g_inet_address_new_from_string(address.c_str());
  GSocketAddress* socketAddress = g_inet_socket_address_new(inet, static_cast<guint16>(port));
  g_object_unref(inet);
  GError* error = nullptr;
  gboolean listening =
      soup_server_listen(server_, socketAddress, SoupServerListenOptions(0), &error);
  g_object_unref(socketAddress);
  if (!listening) {
    std::string text = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                       (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return text;
  }
  listen_.address = address;
  listen_.port = port;
  GSList* uris = soup_server_get_uris(server_);
  if (uris) listen_.port = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return std::nullopt;
}

std::string ServeServer::url() const {
  return originOf(listen_) + "/?token=" + token_;
}

std::optional<std::string> ServeServer::refusal(SoupServerMessage* msg, GHashTable* query,
                                                bool& tokenFromQuery) const {
  tokenFromQuery = false;
  const char* host = header(msg, "Host");
  if (!host || !hostMatches(host, listen_)) return "unknown host";
  if (query) {
    auto* given = static_cast<const char*>(g_hash_table_lookup(query, "token"));
    if (given && tokensEqual(given, token_)) tokenFromQuery = true;
  }
  if (tokenFromQuery) return std::nullopt;
  if (const char* cookies = header(msg, "Cookie")) {
    auto given = cookieValue(cookies, kTokenCookie);
    if (given && tokensEqual(*given, token_)) return std::nullopt;
  }
  return "missing or wrong access token: open the URL kivotra serve printed";
}

void ServeServer::onRequest(SoupServer*, SoupServerMessage* msg, const char* path,
                            GHashTable* query, gpointer self) {
  auto* server = static_cast<ServeServer*>(self);
  bool tokenFromQuery = false;
  if (auto refused = server->refusal(msg, query, tokenFromQuery)) {
    answerText(msg, SOUP_STATUS_FORBIDDEN, *refused);
    return;
  }
  const char* method = soup_server_message_get_method(msg);
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
    answerText(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "only GET and HEAD");
    return;
  }
  server->serveFile(msg, path, tokenFromQuery);
}

void ServeServer::serveFile(SoupServerMessage* msg, const char* path, bool setCookie) {
  std::string file = uiFileForPath(path ? path : "", [](std::string_view candidate) {
    GBytes* found = lookupUiFile(candidate);
    if (found) g_bytes_unref(found);
    return found != nullptr;
  });
  GBytes* bytes = lookupUiFile(file);
  if (!bytes) {
    answerText(msg, SOUP_STATUS_NOT_FOUND, "the UI has no " + file);
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Content-Type", contentTypeFor(file).c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  // The page's URL carries the token: no other site hears of it.
  soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  if (setCookie) {
    std::string cookie =
        std::string(kTokenCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
    soup_message_headers_append(headers, "Set-Cookie", cookie.c_str());
  }
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
  g_bytes_unref(bytes);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
}

void ServeServer::onWebSocketGate(SoupServer*, SoupServerMessage* msg, const char*,
                                  GHashTable* query, gpointer self) {
  auto* server = static_cast<ServeServer*>(self);
  bool tokenFromQuery = false;
  if (auto refused = server->refusal(msg, query, tokenFromQuery)) {
    answerText(msg, SOUP_STATUS_FORBIDDEN, *refused);
    return;
  }
  // Browsers always send the page's origin; a client without one is no page of another site
  // (and still needed the token).
  const char* origin = header(msg, "Origin");
  if (origin && !originMatches(origin, server->listen_)) {
    answerText(msg, SOUP_STATUS_FORBIDDEN, "foreign origin");
    return;
  }
  if (!header(msg, "Upgrade")) {
    answerText(msg, SOUP_STATUS_BAD_REQUEST, "this address takes WebSocket connections only");
    return;
  }
  // Status left unset: libsoup goes on with the handshake.
}

void ServeServer::onWebSocket(SoupServer*, SoupServerMessage*, const char*,
                              SoupWebsocketConnection* connection, gpointer self) {
  auto* server = static_cast<ServeServer*>(self);
  server->clients_.insert(std::make_shared<WebSocketClient>(*server, connection));
}

void ServeServer::deliver(const std::string& events) {
  for (const auto& client : clients_)
    client->sendText(events);
}

void ServeServer::forget(WebSocketClient* client) {
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->get() == client) {
      auto keep = *it;  // outlives the erase: we are inside one of its signal handlers
      clients_.erase(it);
      keep->detach();
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) {
            delete static_cast<std::shared_ptr<WebSocketClient>*>(data);
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<WebSocketClient>(std::move(keep)), nullptr);
      return;
    }
  }
}

namespace {

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int runServeMode(bridge::CallRegistry& calls, const std::string& address, unsigned port,
                 const ConnectEvents& connectEvents) {
  std::string token;
  try {
    token = makeToken();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kivotra: %s\n", error.what());
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 0;
  {
    ServeServer server(calls, std::move(token));
    if (auto failure = server.listen(address, port)) {
      std::fprintf(stderr, "kivotra: %s\n", failure->c_str());
      status = 1;
    } else {
      std::printf("%s\n", server.url().c_str());
      std::fflush(stdout);
      if (connectEvents) connectEvents(&server);
      guint interrupt = g_unix_signal_add(SIGINT, quitLoop, loop);
      guint terminate = g_unix_signal_add(SIGTERM, quitLoop, loop);
      g_main_loop_run(loop);
      g_source_remove(interrupt);
      g_source_remove(terminate);
      if (connectEvents) connectEvents(nullptr);
    }
  }
  g_main_loop_unref(loop);
  return status;
}

}  // namespace kivotra::host::serve
