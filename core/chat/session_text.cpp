/*
 * Builds the JSON text of a session from the bottom up: its rounds' texts are spliced in, and
 * these splice in their responses' texts. Each level goes through the record's own TextCache, so a
 * streamed change to one response re-serialises that response and rejoins its round and session,
 * while the texts of the other rounds and responses are reused. This works because a changed
 * record is a new copy with an empty cache.
 */
#include "core/chat/session_text.h"

#include <string_view>

#include "core/base/json_util.h"

namespace kivotra::chat {
namespace {

// `"key":` followed by the compact text of `value`.
void appendMember(std::string& out, std::string_view key, const Json& value) {
  // The key is dumped as JSON too, since a key from `extra` may hold quotes or other characters
  // that need escaping.
  out += base::dumpJson(Json(key));
  out += ':';
  out += base::dumpJson(value);
}

void appendExtra(std::string& out, const Json& extra) {
  // The comma comes before each member, so known members must already be written.
  if (!extra.is_object()) return;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    out += ',';
    appendMember(out, it.key(), it.value());
  }
}

// `"key":[t1,t2,…]` from the cached texts of `items`.
template <typename Items, typename TextOf>
void appendList(std::string& out, std::string_view key, const Items& items, TextOf textOf) {
  out += base::dumpJson(Json(key));
  out += ":[";
  // An empty list gives `"rounds":[]`.
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    out += *textOf(*item);
  }
  out += ']';
}

}  // namespace

std::shared_ptr<const std::string> responseText(const ModelResponse& response) {
  // A response is small next to its session; one dump of its JSON form is the simple way.
  return response.text.get([&] { return base::dumpJson(responseToJson(response)); });
}

std::shared_ptr<const std::string> roundText(const ChatRound& round) {
  // The order of the members belongs to the text, so it must stay that of the round's JSON form.
  return round.text.get([&] {
    std::string out = "{";
    appendMember(out, "id", round.id);
    out += ',';
    appendMember(out, "userMessage", round.userMessage);
    out += ',';
    appendMember(out, "timestamp", round.timestamp);
    out += ',';
    appendList(out, "responses", round.responses, responseText);
    appendExtra(out, round.extra);
    out += '}';
    return out;
  });
}

std::shared_ptr<const std::string> sessionText(const ChatSession& session) {
  return session.text.get([&] {
    std::string out = "{";
    appendMember(out, "id", session.id);
    out += ',';
    appendMember(out, "title", session.title);
    out += ',';
    appendMember(out, "createdAt", session.createdAt);
    out += ',';
    appendMember(out, "updatedAt", session.updatedAt);
    out += ',';
    appendList(out, "rounds", session.rounds, roundText);
    appendExtra(out, session.extra);
    out += '}';
    return out;
  });
}

}  // namespace kivotra::chat
