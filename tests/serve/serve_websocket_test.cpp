// Serve mode's WebSocket, end to end on loopback: the checks made before the handshake and the
// calls carried over it.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <string>
#include <vector>

#include "bridge/call_registry.h"
#include "bridge/event_batcher.h"
#include "host/glib_event_loop.h"
#include "host/serve/serve_mode.h"
#include "tests/support/main_loop.h"

namespace kivotra::host::serve {
namespace {

using testsupport::runMainLoopUntil;

// The server is built with this token, and a handshake is accepted only when its cookie carries
// the same text.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// One client connection and what it has seen. The callbacks write here through a plain pointer, so
// an Attempt must stay at its address until its last callback has run. connection is null after a
// refused handshake; otherwise the test owns a reference and must release it.
struct Attempt {
  bool done = false;
  SoupWebsocketConnection* connection = nullptr;
  std::string error;
  std::vector<std::string> received;
  std::vector<gint> types;
  bool closed = false;
};

void onConnected(GObject* session, GAsyncResult* result, gpointer data) {
  auto* attempt = static_cast<Attempt*>(data);
  GError* error = nullptr;
  // On success this returns a reference that now belongs to the caller; on failure it returns null
  // and sets error.
  attempt->connection =
      soup_session_websocket_connect_finish(SOUP_SESSION(session), result, &error);
  if (error) {
    attempt->error = error->message;
    g_error_free(error);
  }
  // Set for a refused handshake too, so that waiting for done ends either way.
  attempt->done = true;
}

void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  gsize size = 0;
  auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  // The payload is copied with its explicit size: a GBytes need not end in a zero byte, and the
  // message belongs to the signal, not to this handler.
  static_cast<Attempt*>(data)->received.emplace_back(bytes, size);
  static_cast<Attempt*>(data)->types.push_back(type);
}

void onClosed(SoupWebsocketConnection*, gpointer data) {
  static_cast<Attempt*>(data)->closed = true;
}

// Runs a real server and a libsoup client in one process. The client's callbacks come from the
// main loop, so nothing is received while a test merely computes; it has to run the loop until
// what it expects has happened.
class ServeWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // Events reach the browsers as the program sends them: batched per loop turn, flushed before
    // any call's answer.
    events_.setDelivery([this](const std::string& text) { server_.deliver(text); },
                        [this] { return server_.openWebSockets() > 0; });
    // Pushed events wait in the batcher for the loop turn to end. Without this hook an answer sent
    // at once would overtake the events that its own call pushed.
    calls_.setBeforeAnswer([this] { events_.flush(); });
    bridge::registerAppCalls(calls_, {"Kivotra", "9.9.9"});
    calls_.add("test.later", [](const Json& args, bridge::CallReply reply) {
      // Answers from a later loop iteration, as calls that wait for work do.
      struct Later {
        // The reply and the arguments have to outlive the handler, which returns before the answer
        // is given.
        bridge::CallReply reply;
        Json args;
      };
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) {
            auto* later = static_cast<Later*>(data);
            later->reply(bridge::CallOutcome::success(later->args));
            // The callback removes its own source after one run, so this is the one place that
            // frees what the handler allocated.
            delete later;
            return G_SOURCE_REMOVE;
          },
          new Later{std::move(reply), args}, nullptr);
    });
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The tests read the
    // chosen one from server_.address(). An empty result means that listening succeeded.
    ASSERT_EQ(server_.listen("127.0.0.1", 0), std::nullopt);
    session_ = soup_session_new();
  }
  void TearDown() override { g_object_unref(session_); }

  // Opens /ws with the given Origin (none when empty) and Cookie header (none when empty).
  void connect(Attempt& attempt, const std::string& origin, const std::string& cookie) {
    // The ASSERT below leaves only this helper, not the test that called it, so the tests check
    // attempt.connection themselves.
    startConnecting(attempt, origin, cookie);
    ASSERT_TRUE(runMainLoopUntil([&] { return attempt.done; }));
    // The handlers are attached before the test runs the loop again; a message delivered without
    // them would be lost.
    listen(attempt);
  }
  // Returns at once, with the handshake still to come. The attempt's address is handed to
  // onConnected, so it must not move or die before done is set.
  void startConnecting(Attempt& attempt, const std::string& origin, const std::string& cookie) {
    // A WebSocket handshake is an ordinary HTTP GET, so the server's own http origin with the path
    // added serves as the URI.
    std::string uri = originOf(server_.address()) + kWebSocketPath;
    SoupMessage* msg = soup_message_new("GET", uri.c_str());
    if (!cookie.empty())
      soup_message_headers_append(soup_message_get_request_headers(msg), "Cookie", cookie.c_str());
    // A null origin leaves the Origin header out, which is how a client that is not a browser
    // looks to the server.
    soup_session_websocket_connect_async(session_, msg, origin.empty() ? nullptr : origin.c_str(),
                                         nullptr, G_PRIORITY_DEFAULT, nullptr, onConnected,
                                         &attempt);
    // The session holds its own reference while the request runs; this gives up the one from
    // soup_message_new.
    g_object_unref(msg);
  }
  void listen(Attempt& attempt) {
    // A refused handshake left no connection to attach to.
    if (!attempt.connection) return;
    g_signal_connect(attempt.connection, "message", G_CALLBACK(onMessage), &attempt);
    g_signal_connect(attempt.connection, "closed", G_CALLBACK(onClosed), &attempt);
  }

  // Members are built in this order and destroyed in reverse: server_ takes calls_, and events_
  // takes loop_, so each of the two must come after what it uses.
  bridge::CallRegistry calls_;
  ServeServer server_{calls_, kToken};
  GlibEventLoop loop_;
  bridge::EventBatcher events_{loop_};
  SoupSession* session_ = nullptr;
};

TEST_F(ServeWebSocket, HandshakeNeedsTheTokenAndTheServersOrigin) {
  const std::string own = originOf(server_.address());
  const std::string cookie = std::string(kTokenCookie) + "=" + kToken;
  struct Case {
    const char* name;
    std::string origin;
    std::string cookie;
    bool accepted;
  };
  // Each refused row spoils one thing and keeps the other valid, so a refusal can be put down to
  // that one check. An origin is compared only when one is sent; the token is needed in both
  // cases.
  const Case cases[] = {
      {"own origin and token", own, cookie, true},
      {"no origin (not a browser) and token", "", cookie, true},
      {"foreign origin", "http://evil.example", cookie, false},
      {"same host, other port", "http://127.0.0.1:1", cookie, false},
      {"no token", own, "", false},
      {"wrong token", own, std::string(kTokenCookie) + "=ffffffffffffffffffffffffffffffff", false},
  };
  for (const auto& c : cases) {
    Attempt attempt;
    connect(attempt, c.origin, c.cookie);
    EXPECT_EQ(attempt.connection != nullptr, c.accepted) << c.name << ": " << attempt.error;
    if (attempt.connection) {
      // The closed handler writes into attempt, which dies at the end of this round, so the close
      // is waited for before the connection is released.
      soup_websocket_connection_close(attempt.connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      EXPECT_TRUE(runMainLoopUntil([&] { return attempt.closed; })) << c.name;
      g_object_unref(attempt.connection);
    }
  }
  // The server may notice a close later than the client does, so its count is waited for and not
  // read once.
  EXPECT_TRUE(runMainLoopUntil([&] { return server_.openWebSockets() == 0; }));
}

TEST_F(ServeWebSocket, CarriesCallsAndTheirAnswers) {
  Attempt attempt;
  connect(attempt, originOf(server_.address()), std::string(kTokenCookie) + "=" + kToken);
  ASSERT_NE(attempt.connection, nullptr) << attempt.error;
  EXPECT_EQ(server_.openWebSockets(), 1u);

  struct Case {
    const char* message;
    const char* answer;
  };
  // The id comes back in each answer, and is null when the message cannot be parsed. Missing args
  // count as an empty object, while an array is refused. The test.later row has z before a to show
  // that the order of keys is kept.
  const Case cases[] = {
      {R"({"id": 1, "call": "app.info", "args": {}})",
       R"({"id":1,"ok":true,"value":{"name":"Kivotra","version":"9.9.9"}})"},
      {R"({"id": 2, "call": "app.info"})",
       R"({"id":2,"ok":true,"value":{"name":"Kivotra","version":"9.9.9"}})"},
      {R"({"id": 3, "call": "test.later", "args": {"z": 1, "a": [2]}})",
       R"({"id":3,"ok":true,"value":{"z":1,"a":[2]}})"},
      {R"({"id": 4, "call": "no.such"})",
       R"({"id":4,"ok":false,"error":"Call no.such not found"})"},
      {R"({"id": 5, "call": "app.ready"})", R"({"id":5,"ok":true,"value":null})"},
      {R"({"id": 7, "call": "app.ready", "args": [1]})",
       R"({"id":7,"ok":false,"error":"invalid args for call `app.ready`: expected an object"})"},
      {R"({"id": 6})",
       R"({"id":6,"ok":false,"error":"a call is the JSON text {\"id\": n, \"call\": \"area.operation\", \"args\": {...}}"})"},
      {"not json",
       R"({"id":null,"ok":false,"error":"a call is the JSON text {\"id\": n, \"call\": \"area.operation\", \"args\": {...}}"})"},
  };
  for (const auto& c : cases) {
    // One message is sent at a time and its answer awaited, so the last entry received belongs to
    // the message just sent, even when the answer comes from a later loop turn.
    size_t before = attempt.received.size();
    soup_websocket_connection_send_text(attempt.connection, c.message);
    ASSERT_TRUE(runMainLoopUntil([&] { return attempt.received.size() > before; })) << c.message;
    EXPECT_EQ(attempt.received.back(), c.answer) << c.message;
  }

  soup_websocket_connection_close(attempt.connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  EXPECT_TRUE(runMainLoopUntil([&] { return attempt.closed && server_.openWebSockets() == 0; }));
  g_object_unref(attempt.connection);
}

TEST_F(ServeWebSocket, SendsLargeAnswersAsTheBytesOfTheirTextAndNothingCompressed) {
  // 3 << 20 is 3,145,728 characters, well above the size the client accepts by default.
  const std::string large(3u << 20, 'x');
  // The handler refers to the local text and does not copy it, so test.large may be called only
  // while this test runs.
  calls_.addSync("test.large",
                 [&large](const Json&) { return bridge::CallOutcome::success(large); });
  // The client offers per-message compression, as browsers do; the server takes none.
  if (!soup_session_has_feature(session_, SOUP_TYPE_WEBSOCKET_EXTENSION_MANAGER))
    soup_session_add_feature_by_type(session_, SOUP_TYPE_WEBSOCKET_EXTENSION_MANAGER);
  Attempt attempt;
  connect(attempt, originOf(server_.address()), std::string(kTokenCookie) + "=" + kToken);
  ASSERT_NE(attempt.connection, nullptr) << attempt.error;
  // A null list means that no extension was agreed on, although the client offered compression.
  EXPECT_EQ(soup_websocket_connection_get_extensions(attempt.connection), nullptr);
  // Zero lifts the client's limit on incoming payloads. With libsoup's default of 128 KiB the
  // client would close the connection on the large answer.
  soup_websocket_connection_set_max_incoming_payload_size(attempt.connection, 0);

  soup_websocket_connection_send_text(attempt.connection, R"({"id": 1, "call": "app.ready"})");
  soup_websocket_connection_send_text(attempt.connection, R"({"id": 2, "call": "test.large"})");
  ASSERT_TRUE(runMainLoopUntil([&] { return attempt.received.size() == 2; }));
  // The small answer comes as a text frame and the large one as a binary frame. A page must accept
  // both kinds, since the bytes of either are the same JSON text.
  EXPECT_EQ(attempt.types,
            (std::vector<gint>{SOUP_WEBSOCKET_DATA_TEXT, SOUP_WEBSOCKET_DATA_BINARY}));
  EXPECT_EQ(attempt.received[1], R"({"id":2,"ok":true,"value":")" + large + R"("})");

  soup_websocket_connection_close(attempt.connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  EXPECT_TRUE(runMainLoopUntil([&] { return attempt.closed; }));
  g_object_unref(attempt.connection);
}

TEST_F(ServeWebSocket, BroadcastsEventsToEveryBrowserBeforeTheAnswerOfTheCallThatCausedThem) {
  // A change made by one browser's call is pushed to all of them; its own browser hears of the
  // change before the answer, so a mirror never sees an answer for a change it does not hold.
  calls_.addSync("test.change", [this](const Json& args) {
    // This only queues the event; the hook set in SetUp sends it before the answer that the next
    // line returns.
    events_.push({{"type", "store"}, {"seq", args.value("seq", 0)}});
    return bridge::CallOutcome::success();
  });
  const std::string cookie = std::string(kTokenCookie) + "=" + kToken;
  Attempt first, second;
  connect(first, originOf(server_.address()), cookie);
  connect(second, originOf(server_.address()), cookie);
  ASSERT_NE(first.connection, nullptr) << first.error;
  ASSERT_NE(second.connection, nullptr) << second.error;

  soup_websocket_connection_send_text(first.connection,
                                      R"({"id": 1, "call": "test.change", "args": {"seq": 7}})");
  // The calling browser gets two messages, the event and the answer; the other gets the event
  // alone. Waiting for exactly these counts also shows that the event was not sent twice before
  // the answer.
  ASSERT_TRUE(runMainLoopUntil([&] { return first.received.size() == 2; }));
  ASSERT_TRUE(runMainLoopUntil([&] { return second.received.size() == 1; }));
  // An event that is alone in its batch travels as a bare object, not as an array of one.
  EXPECT_EQ(first.received[0], R"({"type":"store","seq":7})");
  EXPECT_EQ(first.received[1], R"({"id":1,"ok":true,"value":null})");
  EXPECT_EQ(second.received[0], R"({"type":"store","seq":7})");

  for (Attempt* attempt : {&first, &second}) {
    soup_websocket_connection_close(attempt->connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    EXPECT_TRUE(runMainLoopUntil([&] { return attempt->closed; }));
    g_object_unref(attempt->connection);
  }
  EXPECT_TRUE(runMainLoopUntil([&] { return server_.openWebSockets() == 0; }));
  events_.push({{"type", "store"}});  // nobody left: nothing to do, nothing breaks
}

TEST_F(ServeWebSocket, EventsOfOneLoopTurnTravelAsOneMessage) {
  const std::string cookie = std::string(kTokenCookie) + "=" + kToken;
  Attempt browser;
  connect(browser, originOf(server_.address()), cookie);
  ASSERT_NE(browser.connection, nullptr) << browser.error;

  // Every stream's frame is committed in the same turn: the page gets them in one message.
  events_.push({{"type", "store"}, {"seq", 1}});
  // The loop has not run since the first push, so both events fall into one batch and arrive as an
  // array in the order pushed. The engine event below is pushed after the loop has run and so
  // makes a batch of its own.
  events_.push({{"type", "store"}, {"seq", 2}});
  ASSERT_TRUE(runMainLoopUntil([&] { return browser.received.size() == 1; }));
  events_.push({{"type", "engine"}});
  ASSERT_TRUE(runMainLoopUntil([&] { return browser.received.size() == 2; }));
  EXPECT_EQ(browser.received[0], R"([{"type":"store","seq":1},{"type":"store","seq":2}])");
  EXPECT_EQ(browser.received[1], R"({"type":"engine"})");

  soup_websocket_connection_close(browser.connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  EXPECT_TRUE(runMainLoopUntil([&] { return browser.closed; }));
  g_object_unref(browser.connection);
}

// What a hostile or broken client may send: a message nested far too deep, one of 64 MB, and a
// thousand browsers at once. Each is answered, and the server keeps serving.
TEST_F(ServeWebSocket, HostileMessagesAndAThousandBrowsersAreServed) {
  // Megabytes and a thousand sockets take a while on a busy machine; a bound, not a speed goal.
  constexpr std::chrono::milliseconds kSlowWork{180'000};
  const std::string cookie = std::string(kTokenCookie) + "=" + kToken;
  Attempt attempt;
  connect(attempt, originOf(server_.address()), cookie);
  ASSERT_NE(attempt.connection, nullptr) << attempt.error;
  // Sends one message and returns the newest answer, or an empty string when none has ever
  // arrived. It is meant for one message at a time: a second one in flight could supply the wrong
  // answer.
  auto answerTo = [&](const std::string& message) {
    size_t before = attempt.received.size();
    soup_websocket_connection_send_text(attempt.connection, message.c_str());
    EXPECT_TRUE(runMainLoopUntil([&] { return attempt.received.size() > before; }, kSlowWork));
    return attempt.received.empty() ? std::string() : attempt.received.back();
  };
  // 100,000 arrays, one inside the other: a parser that calls itself for each level would need as
  // many stack frames.
  std::string deep = R"({"id": 1, "call": "app.info", "args": )" + std::string(100'000, '[') +
                     std::string(100'000, ']') + "}";
  // The first 37 characters reach just past "a call", enough to recognise the error for an
  // unreadable message. The id is null although the text holds 1, since nothing is taken from a
  // message that is refused whole.
  EXPECT_EQ(answerTo(deep).substr(0, 37), R"({"id":null,"ok":false,"error":"a call)");
  // 64 << 20 is 67,108,864 characters of payload. The answer names the unknown call and carries id
  // 2, so the message was read to its end and not cut off by a size limit.
  std::string huge =
      R"({"id": 2, "call": "no.such", "args": {"blob": ")" + std::string(64u << 20, 'x') + "\"}}";
  EXPECT_EQ(answerTo(huge), R"({"id":2,"ok":false,"error":"Call no.such not found"})");
  // An ordinary call on the same connection shows that neither message before it closed or blocked
  // the connection.
  EXPECT_EQ(answerTo(R"({"id": 3, "call": "app.info"})"),
            R"({"id":3,"ok":true,"value":{"name":"Kivotra","version":"9.9.9"}})");
  soup_websocket_connection_close(attempt.connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  EXPECT_TRUE(runMainLoopUntil([&] { return attempt.closed; }));
  g_object_unref(attempt.connection);

  // The thousand handshakes are made at once, as a burst of reconnecting pages would (the
  // client's own connection limits raised to let them).
  g_object_unref(session_);
  // Takes the place of the session just released, so TearDown still has exactly one to release.
  session_ = soup_session_new_with_options("max-conns", 2000, "max-conns-per-host", 2000, nullptr);
  // In bursts of 100: a thousand handshakes at once outlast the client's own I/O timeout on a
  // busy machine, which is the client's limit, not the server's.
  std::vector<Attempt> browsers(1000);
  // first runs through 0, 100, up to 900. The vector got its full size at once and must not grow,
  // because each pending handshake holds the address of its element.
  for (std::size_t first = 0; first < browsers.size(); first += 100) {
    for (std::size_t i = first; i < first + 100; ++i)
      startConnecting(browsers[i], originOf(server_.address()), cookie);
    // The next burst starts only when each handshake of this one has ended, accepted or refused.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
          for (std::size_t i = first; i < first + 100; ++i)
            if (!browsers[i].done) return false;
          return true;
        },
        kSlowWork));
  }
  for (Attempt& browser : browsers) {
    ASSERT_NE(browser.connection, nullptr) << browser.error;
    // Attached before the call is sent, so the answer cannot arrive unheard.
    listen(browser);
    soup_websocket_connection_send_text(browser.connection, R"({"id": 1, "call": "app.info"})");
  }
  // No browser has been closed yet, so the server must hold all thousand at the same time.
  EXPECT_EQ(server_.openWebSockets(), 1000u);
  EXPECT_TRUE(runMainLoopUntil(
      [&] {
        for (const Attempt& browser : browsers)
          if (browser.received.empty()) return false;
        return true;
      },
      kSlowWork));
  for (Attempt& browser : browsers) {
    // The closes are not awaited one by one; the server's count falling to zero below covers them
    // all.
    soup_websocket_connection_close(browser.connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    g_object_unref(browser.connection);
  }
  EXPECT_TRUE(runMainLoopUntil([&] { return server_.openWebSockets() == 0; }));
}

}  // namespace
}  // namespace kivotra::host::serve
