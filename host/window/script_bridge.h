#pragma once
// Carries view-protocol calls between the page and the bridge's call registry over WebKit
// script messages. The page sends, through window.webkit.messageHandlers.kivotra.postMessage,
// the JSON text
//   {"call": "area.operation", "args": {...}}
// and the promise postMessage returned resolves with the JSON text of the call's result, or
// rejects with an Error whose message is the call's failure text. The call "app.ready" is the
// page telling the window that it has loaded and answered its first call; it answers "null".
//
// Texts, not JavaScript objects, cross in both directions: WebKit's conversion of objects
// between the page and the host does not keep the order of their members, and the order is
// part of what records and documents mean here. A plain object message is still taken (handy
// from the web inspector's console), with that caveat.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "bridge/call_registry.h"

namespace kivotra::host {

inline constexpr const char* kScriptHandlerName = "kivotra";

class ScriptBridge {
 public:
  // Installs the message handler on `manager` (before the page loads). `calls` must outlive
  // this object (its before-answer hook sends the events a call caused ahead of its answer).
  // `onReady` runs on every "app.ready". Main thread.
  ScriptBridge(WebKitUserContentManager* manager, const bridge::CallRegistry& calls,
               std::function<void()> onReady);
  // Removes the handler; calls already running still answer the page. Main thread.
  ~ScriptBridge();
  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

 private:
  static gboolean onMessage(WebKitUserContentManager* manager, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self);
  void dispatch(JSCValue* message, WebKitScriptMessageReply* reply);

  WebKitUserContentManager* manager_;
  const bridge::CallRegistry& calls_;
  std::function<void()> onReady_;
  gulong signal_ = 0;
};

}  // namespace kivotra::host
