/*
 * Turns script messages from the page into named calls on the call registry and settles the
 * promise the page holds for each. onMessage passes a message to dispatch, which parses it and
 * wraps WebKit's reply in a PendingReply shared with the registry's completion callback, so the
 * answer may come at once or later. The call "app.ready" is answered right here and reported
 * through onReady_ instead of going to the registry.
 */
#include "host/window/script_bridge.h"

#include <memory>
#include <string>

#include "core/base/json_util.h"

namespace kivotra::host {

namespace {

// The page's side of one call until it is answered. Holds the reply and the JavaScript context
// the answer is built in; a call that ends without answering still settles the page's promise.
class PendingReply {
 public:
  // Takes its own references on the reply and the context, since the answer may come after the
  // signal handler has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string call)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        call_(std::move(call)) {}
  // A copy would release the same references twice and could answer the same call again.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // Must come before the unrefs, because fail() still uses reply_.
    if (!answered_) fail("Call " + call_ + " ended without an answer");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  void answer(const bridge::CallOutcome& outcome) {
    if (outcome.ok)
      succeed(outcome.value);
    else
      fail(outcome.error);
  }

  // The value crosses as a JavaScript string of compact JSON, not as an object: a null value
  // arrives as the text "null", which the page has to parse.
  void succeed(const Json& value) {
    // The first answer wins; later ones are ignored.
    if (answered_) return;
    answered_ = true;
    // Texts from the network may hold broken UTF-8; the page gets U+FFFD instead of no answer.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    JSCValue* result = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, result);
    g_object_unref(result);
  }

  void fail(const std::string& text) {
    if (answered_) return;
    answered_ = true;
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string call_;
  bool answered_ = false;
};

}  // namespace

ScriptBridge::ScriptBridge(WebKitUserContentManager* manager, const bridge::CallRegistry& calls,
                           std::function<void()> onReady)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))),
      calls_(calls),
      onReady_(std::move(onReady)) {
  std::string signal = std::string("script-message-with-reply-received::") + kScriptHandlerName;
  // Connected before the handler is registered, so no message can arrive while nobody listens. The
  // signal's detail is the handler name, which keeps out messages to other handlers.
  signal_ = g_signal_connect(manager_, signal.c_str(), G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager_, kScriptHandlerName, nullptr);
}

ScriptBridge::~ScriptBridge() {
  webkit_user_content_manager_unregister_script_message_handler(manager_, kScriptHandlerName);
  // The signal carries `this` as its data, so it must be disconnected before the object goes, and
  // while manager_ is still referenced.
  g_signal_handler_disconnect(manager_, signal_);
  g_object_unref(manager_);
}

gboolean ScriptBridge::onMessage(WebKitUserContentManager*, JSCValue* message,
                                 WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<ScriptBridge*>(self)->dispatch(message, reply);
  return TRUE;  // we answer, now or later
}

void ScriptBridge::dispatch(JSCValue* message, WebKitScriptMessageReply* reply) {
  // The page may post JSON text or a plain object. A string is taken as it is: converting it to
  // JSON would add quotes, and it would parse as a string rather than an object.
  gchar* text =
      jsc_value_is_string(message) ? jsc_value_to_string(message) : jsc_value_to_json(message, 0);
  // Text that does not parse becomes a null value, which has no call name and so fails below.
  Json parsed = base::parseJson(text ? text : "").value_or(Json());
  g_free(text);

  const Json* name = nullptr;
  if (parsed.is_object()) {
    auto found = parsed.find("call");
    if (found != parsed.end() && found->is_string()) name = &*found;
  }
  // Created before the name is checked, so a malformed message gets an answer too. Shared, so that
  // copies of the callback refer to one reply; when the last is dropped unanswered, the destructor
  // fails the call.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message),
                                                name ? name->get<std::string>() : "");
  if (!name) {
    pending->fail(R"(a bridge message is the JSON text {"call": "area.operation", "args": {...}})");
    return;
  }
  const std::string& call = name->get_ref<const std::string&>();
  if (call == "app.ready") {
    pending->succeed(nullptr);
    if (onReady_) onReady_();
    return;
  }
  auto args = parsed.find("args");
  // Missing args become an empty object; args of any other type are passed on unchecked.
  calls_.call(call, args == parsed.end() ? Json::object() : *args,
              [pending](bridge::CallOutcome outcome) { pending->answer(outcome); });
}

}  // namespace kivotra::host
