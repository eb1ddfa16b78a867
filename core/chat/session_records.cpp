/*
 * Converts the chat records to and from JSON, and makes the short summaries that stand in for
 * sessions whose rounds stay in storage. Writing goes top down, from session to round to response
 * to dot, with known members first and unknown ones after them. Reading mirrors it, except that a
 * response's values pass through a patch laid over a fresh response, so stored records and partial
 * updates share one type check. A summary-only session comes either from a small stored object or
 * from a streaming pass over the session's full text, and both ways set roundsInStorage.
 */
#include "core/chat/session_records.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/base/json_util.h"
#include "core/base/utf16.h"
#include "core/base/uuid.h"

namespace kivotra::chat {
namespace {

// Indexed by ResponseStatus in both directions, so the order has to match the enum's: Done is 2
// and gives "done".
constexpr std::array<std::string_view, 4> kStatusTexts = {"pending", "streaming", "done", "error"};

// The unknown members of a stored object, or null when there are none (most records have none,
// and a null costs no allocation).
Json extraOf(const Json& object, std::initializer_list<std::string_view> known) {
  Json rest = base::unknownMembers(object, known);
  // Null is also what a fresh record holds, so the extra of a record read without unknown members
  // compares equal to that of one built in memory; an empty object would not.
  return rest.empty() ? Json() : rest;
}

// The number of members `extra` adds to a record's own.
std::size_t extraCount(const Json& extra) {
  return extra.is_object() ? extra.size() : 0;
}

// The compact form of a response's dots (see DotsForm).
Json compactDotsJson(const std::vector<SpeedDot>& dots) {
  Json palette = Json::array();
  Json flat = Json::array();
  flat.get_ref<Json::array_t&>().reserve(dots.size() * 2);
  // The keys view the colour strings inside `dots`, which have to stay unchanged while the map
  // lives.
  std::unordered_map<std::string_view, std::size_t> places;
  for (const SpeedDot& dot : dots) {
    // places.size() is read before the insertion, so a new colour gets the next palette index and
    // a known one keeps its own. Colours A, B, A with speeds 5, none, 7 give palette [A, B] and
    // dots [0, 5, 1, null, 0, 7].
    auto [at, added] = places.try_emplace(dot.color, places.size());
    if (added) palette.push_back(dot.color);
    flat.push_back(at->second);
    flat.push_back(dot.tps ? Json(*dot.tps) : Json(nullptr));
  }
  Json object = base::objectWithRoom(2);
  object["palette"] = std::move(palette);
  object["dots"] = std::move(flat);
  return object;
}

Json dotsJson(const std::vector<SpeedDot>& dots, DotsForm form) {
  // One dot with unknown members sends the whole list to the object form, because the flat pairs
  // have no place for them. An empty list passes the check and becomes an empty palette with empty
  // dots.
  bool compact = form == DotsForm::Compact &&
                 std::none_of(dots.begin(), dots.end(),
                              [](const SpeedDot& dot) { return extraCount(dot.extra) > 0; });
  if (compact) return compactDotsJson(dots);
  Json objects = Json::array();
  objects.get_ref<Json::array_t&>().reserve(dots.size());
  for (const SpeedDot& dot : dots)
    objects.push_back(speedDotToJson(dot));
  return objects;
}

// The members the answer figures add, only those measured: most stored answers have none.
std::size_t figureCount(const ModelResponse& r) {
  // Each bool adds 0 or 1. The terms repeat the conditions of writeFigures, so a figure added
  // there needs its term here.
  return !r.reasoning.empty() + r.anyTtft.has_value() + r.itlP50.has_value() +
         r.itlP99.has_value() + r.promptTokens.has_value() + r.completionTokens.has_value() +
         r.reasoningTokens.has_value() + r.usageSource.has_value() + r.shortMeasure.has_value();
}

void writeFigures(Json& object, const ModelResponse& r) {
  if (!r.reasoning.empty()) object["reasoning"] = r.reasoning;
  if (r.anyTtft) object["anyTtft"] = *r.anyTtft;
  if (r.itlP50) object["itlP50"] = *r.itlP50;
  if (r.itlP99) object["itlP99"] = *r.itlP99;
  if (r.promptTokens) object["promptTokens"] = *r.promptTokens;
  if (r.completionTokens) object["completionTokens"] = *r.completionTokens;
  if (r.reasoningTokens) object["reasoningTokens"] = *r.reasoningTokens;
  if (r.usageSource) object["usageSource"] = *r.usageSource;
  if (r.shortMeasure) object["shortMeasure"] = *r.shortMeasure;
}

void writeExtra(Json& object, const Json& extra) {
  if (!extra.is_object()) return;
  // The record's own members win: an extra member whose name is already written is skipped.
  for (auto it = extra.begin(); it != extra.end(); ++it)
    if (!object.contains(it.key())) object[it.key()] = it.value();
}

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  // The type is tested first because integerOr's fallback of 0 alone could not be told from a
  // stored 0.
  if (member == nullptr || !member->is_number()) return std::nullopt;
  return base::integerOr(object, key, 0);
}

std::optional<double> optionalNumber(const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  return base::numberOr(object, key, 0);
}

std::vector<SpeedDot> dotsFromJson(const Json& list) {
  std::vector<SpeedDot> dots;
  if (!list.is_array()) return dots;
  dots.reserve(list.size());
  for (const Json& dot : list)
    if (dot.is_object()) dots.push_back(speedDotFromJson(dot));
  return dots;
}

std::string idOrNew(const Json& object) {
  std::string id = base::stringOr(object, "id", "");
  return id.empty() ? base::newUuid() : id;
}

}  // namespace

std::string_view statusText(ResponseStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)];
}

bool isStopped(const ModelResponse& response) {
  // An absent error compares unequal to kStoppedText, so a failure without a message stays a plain
  // error.
  return response.status == ResponseStatus::Error && response.error == kStoppedText;
}

std::optional<ResponseStatus> statusFromText(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i)
    if (kStatusTexts[i] == text) return static_cast<ResponseStatus>(i);
  return std::nullopt;
}

ModelResponse freshResponse(std::string llmId) {
  ModelResponse response;
  response.llmId = std::move(llmId);
  return response;
}

std::string sessionTitleFromMessage(std::string_view message) {
  // A message of exactly 30 units is kept whole; one of 31 is cut, and the ellipsis comes on top
  // of the 30.
  if (base::utf16Length(message) <= kTitleLength) return std::string(message);
  return base::utf16Prefix(message, kTitleLength) + "…";
}

// A patch can set a field but not clear it: an absent field means no change, so an error once set
// survives later patches that do not name one.
ModelResponse applyResponsePatch(ModelResponse response, const ModelResponsePatch& patch) {
  if (patch.content) response.content = *patch.content;
  if (patch.status) response.status = *patch.status;
  if (patch.ttft) response.ttft = *patch.ttft;
  if (patch.totalTime) response.totalTime = *patch.totalTime;
  if (patch.totalTokens) response.totalTokens = *patch.totalTokens;
  if (patch.avgTps) response.avgTps = *patch.avgTps;
  if (patch.currentTps) response.currentTps = *patch.currentTps;
  if (patch.speedDots) response.speedDots = *patch.speedDots;
  if (patch.tokenBuffer) response.tokenBuffer = *patch.tokenBuffer;
  if (patch.error) response.error = *patch.error;
  if (patch.reasoning) response.reasoning = *patch.reasoning;
  // From here on the record's fields are optionals too, so the patch's optional is copied whole;
  // the test keeps an absent one from erasing a measured figure.
  if (patch.anyTtft) response.anyTtft = patch.anyTtft;
  if (patch.itlP50) response.itlP50 = patch.itlP50;
  if (patch.itlP99) response.itlP99 = patch.itlP99;
  if (patch.promptTokens) response.promptTokens = patch.promptTokens;
  if (patch.completionTokens) response.completionTokens = patch.completionTokens;
  if (patch.reasoningTokens) response.reasoningTokens = patch.reasoningTokens;
  if (patch.usageSource) response.usageSource = patch.usageSource;
  if (patch.shortMeasure) response.shortMeasure = patch.shortMeasure;
  return response;
}

ModelResponsePatch responsePatchFromJson(const Json& fields) {
  ModelResponsePatch patch;
  patch.content = optionalString(fields, "content");
  // An unknown status text gives nullopt, which leaves the status out of the patch;
  // responseFromJson then keeps the fresh "pending".
  if (auto status = optionalString(fields, "status")) patch.status = statusFromText(*status);
  patch.ttft = optionalInteger(fields, "ttft");
  patch.totalTime = optionalInteger(fields, "totalTime");
  patch.totalTokens = optionalInteger(fields, "totalTokens");
  patch.avgTps = optionalInteger(fields, "avgTps");
  patch.currentTps = optionalInteger(fields, "currentTps");
  // A list, even an empty one, replaces the dots; a value of another type leaves them alone.
  if (const Json* dots = base::findMember(fields, "speedDots"); dots && dots->is_array())
    patch.speedDots = dotsFromJson(*dots);
  patch.tokenBuffer = optionalNumber(fields, "tokenBuffer");
  patch.error = optionalString(fields, "error");
  patch.reasoning = optionalString(fields, "reasoning");
  patch.anyTtft = optionalInteger(fields, "anyTtft");
  patch.itlP50 = optionalInteger(fields, "itlP50");
  patch.itlP99 = optionalInteger(fields, "itlP99");
  patch.promptTokens = optionalInteger(fields, "promptTokens");
  patch.completionTokens = optionalInteger(fields, "completionTokens");
  patch.reasoningTokens = optionalInteger(fields, "reasoningTokens");
  patch.usageSource = optionalString(fields, "usageSource");
  if (const Json* flag = base::findMember(fields, "shortMeasure"); flag && flag->is_boolean())
    patch.shortMeasure = flag->get<bool>();
  return patch;
}

Json speedDotToJson(const SpeedDot& dot) {
  Json object = base::objectWithRoom(2 + extraCount(dot.extra));
  object["color"] = dot.color;
  // A dot of unknown speed has no tps member here, while the compact form writes null to keep its
  // pairs aligned.
  if (dot.tps) object["tps"] = *dot.tps;
  writeExtra(object, dot.extra);
  return object;
}

Json responseToJson(const ModelResponse& response, DotsForm dots) {
  // The 11 counts the ten members written in every case and `error`, which is written only when
  // present.
  Json object = base::objectWithRoom(11 + figureCount(response) + extraCount(response.extra));
  object["llmId"] = response.llmId;
  object["content"] = response.content;
  object["status"] = statusText(response.status);
  object["ttft"] = response.ttft;
  object["totalTime"] = response.totalTime;
  object["totalTokens"] = response.totalTokens;
  object["avgTps"] = response.avgTps;
  object["currentTps"] = response.currentTps;
  object["speedDots"] = dotsJson(response.speedDots, dots);
  object["tokenBuffer"] = base::jsonNumber(response.tokenBuffer);
  if (response.error) object["error"] = *response.error;
  writeFigures(object, response);
  writeExtra(object, response.extra);
  return object;
}

Json roundToJson(const ChatRound& round, DotsForm dots) {
  Json object = base::objectWithRoom(4 + extraCount(round.extra));
  object["id"] = round.id;
  object["userMessage"] = round.userMessage;
  object["timestamp"] = round.timestamp;
  Json responses = Json::array();
  for (const ResponsePtr& response : round.responses)
    responses.push_back(responseToJson(*response, dots));
  object["responses"] = std::move(responses);
  writeExtra(object, round.extra);
  return object;
}

Json sessionToJson(const ChatSession& session, DotsForm dots) {
  Json object = base::objectWithRoom(5 + extraCount(session.extra));
  object["id"] = session.id;
  object["title"] = session.title;
  object["createdAt"] = session.createdAt;
  object["updatedAt"] = session.updatedAt;
  Json rounds = Json::array();
  for (const RoundPtr& round : session.rounds)
    rounds.push_back(roundToJson(*round, dots));
  object["rounds"] = std::move(rounds);
  writeExtra(object, session.extra);
  return object;
}

SpeedDot speedDotFromJson(const Json& object) {
  SpeedDot dot;
  dot.color = base::stringOr(object, "color", "");
  dot.tps = optionalInteger(object, "tps");
  dot.extra = extraOf(object, {"color", "tps"});
  return dot;
}

ModelResponse responseFromJson(const Json& object) {
  ModelResponse response = freshResponse(base::stringOr(object, "llmId", ""));
  response = applyResponsePatch(std::move(response), responsePatchFromJson(object));
  // The list names llmId and each member the patch reads. A known member of a wrong type is
  // therefore dropped, not kept as unknown. A name missing from the list would land in `extra` as
  // well as in its field.
  response.extra = extraOf(
      object,
      {"llmId",        "content",          "status",          "ttft",        "totalTime",
       "totalTokens",  "avgTps",           "currentTps",      "speedDots",   "tokenBuffer",
       "error",        "reasoning",        "anyTtft",         "itlP50",      "itlP99",
       "promptTokens", "completionTokens", "reasoningTokens", "usageSource", "shortMeasure"});
  return response;
}

ChatRound roundFromJson(const Json& object) {
  ChatRound round;
  round.id = idOrNew(object);
  round.userMessage = base::stringOr(object, "userMessage", "");
  round.timestamp = base::integerOr(object, "timestamp", 0);
  if (const Json* responses = base::findMember(object, "responses");
      responses && responses->is_array()) {
    for (const Json& response : *responses)
      if (response.is_object())
        round.responses.push_back(
            std::make_shared<const ModelResponse>(responseFromJson(response)));
  }
  round.extra = extraOf(object, {"id", "userMessage", "timestamp", "responses"});
  return round;
}

ChatSession sessionFromJson(const Json& object) {
  ChatSession session;
  session.id = idOrNew(object);
  session.title = base::stringOr(object, "title", kNewSessionTitle);
  session.createdAt = base::integerOr(object, "createdAt", 0);
  // createdAt has to be read first, as it is the default here: a session created at 500 without
  // updatedAt gets 500 for both.
  session.updatedAt = base::integerOr(object, "updatedAt", session.createdAt);
  if (const Json* rounds = base::findMember(object, "rounds"); rounds && rounds->is_array()) {
    for (const Json& round : *rounds)
      if (round.is_object())
        session.rounds.push_back(std::make_shared<const ChatRound>(roundFromJson(round)));
  }
  session.extra = extraOf(object, {"id", "title", "createdAt", "updatedAt", "rounds"});
  return session;
}

}  // namespace kivotra::chat

namespace kivotra::chat {

Json sessionSummaryJson(const ChatSession& session) {
  Json summary = base::objectWithRoom(5);
  summary["id"] = session.id;
  summary["title"] = session.title;
  summary["createdAt"] = session.createdAt;
  summary["updatedAt"] = session.updatedAt;
  // The count comes from memory or from roundsInStorage, so a summary can be written without
  // loading the rounds.
  summary["roundCount"] = roundCount(session);
  return summary;
}

std::shared_ptr<const std::string> sessionSummaryText(const ChatSession& session) {
  return session.summaryText.get([&] { return base::dumpJson(sessionSummaryJson(session)); });
}

std::optional<ChatSession> sessionFromSummary(std::string id, const Json& summary) {
  if (!summary.is_object()) return std::nullopt;
  const Json* title = base::findMember(summary, "title");
  const Json* createdAt = base::findMember(summary, "createdAt");
  const Json* updatedAt = base::findMember(summary, "updatedAt");
  const Json* rounds = base::findMember(summary, "roundCount");
  // Stricter than sessionFromJson, which falls back to defaults: one missing or mistyped member
  // refuses the whole summary. A count of -1 is a signed number and 2.0 a float, so both are
  // refused.
  if (!title || !title->is_string() || !createdAt || !createdAt->is_number_integer() ||
      !updatedAt || !updatedAt->is_number_integer() || !rounds || !rounds->is_number_unsigned())
    return std::nullopt;
  ChatSession session;
  // The id is the caller's; an id inside the summary is not read.
  session.id = std::move(id);
  session.title = title->get<std::string>();
  session.createdAt = createdAt->get<std::int64_t>();
  session.updatedAt = updatedAt->get<std::int64_t>();
  session.roundsInStorage = rounds->get<std::size_t>();
  return session;
}

}  // namespace kivotra::chat

namespace kivotra::chat {
namespace {

// Reads the members a summary needs while the parser walks the text: the session object's own
// title and times, and how many objects its `rounds` array holds. Nothing else is kept.
class SummaryReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(Json()); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
  bool string(string_t& value) override { return scalar(value); }
  bool binary(binary_t&) override { return scalar(Json()); }
  bool start_object(std::size_t) override {
    // The tests use the depth outside the new object, so they come before enter(). In {"rounds":
    // [{"responses": [{}]}, 5]} the round opens at depth 2 and counts, the response opens at depth
    // 4 and does not, and 5 is a scalar: the result is 1, just as sessionFromJson drops elements
    // that are not objects.
    if (depth_ == 2 && inRounds_) ++rounds;
    if (depth_ == 0) topIsObject = true;
    if (depth_ == 1) member(Json());
    enter();
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override {
    if (depth_ == 1) {
      // For a second "rounds" member this sets the count back to 0 before its elements are read.
      member(Json());
      inRounds_ = key_ == "rounds";
    }
    enter();
    return true;
  }
  bool end_array() override {
    // At depth 2 the list being closed is a direct member of the session. If the flag stayed on,
    // an object nested in a later object member would also open at depth 2 and be counted as a
    // round.
    if (depth_ == 2) inRounds_ = false;
    return leave();
  }
  bool key(string_t& name) override {
    // Deeper keys are ignored, so a "title" inside a round cannot replace the session's.
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // False ends the parse and makes sax_parse return false, so malformed text gives nullopt and
    // no exception, even when the title was already read.
    return false;
  }

  bool topIsObject = false;
  std::size_t rounds = 0;
  Json title, createdAt, updatedAt;

 private:
  bool scalar(Json value) {
    if (depth_ == 1) member(std::move(value));
    return true;
  }
  // A value of the session object: a member given twice counts with its last value, as when
  // the session is read whole. An object or list stands as null, which reads like a missing
  // title or time; only a list under "rounds" has rounds (counted as it is read).
  void member(Json value) {
    if (key_ == "title")
      title = std::move(value);
    else if (key_ == "createdAt")
      createdAt = std::move(value);
    else if (key_ == "updatedAt")
      updatedAt = std::move(value);
    else if (key_ == "rounds")
      rounds = 0;
  }
  void enter() { ++depth_; }
  bool leave() {
    --depth_;
    return true;
  }

  // How many objects and lists are open: 0 before the top value, 1 among the session's own
  // members, 2 directly inside the value of one of them.
  int depth_ = 0;
  std::string key_;
  bool inRounds_ = false;
};

}  // namespace

std::optional<ChatSession> sessionSummaryFromText(std::string id, std::string_view text) {
  SummaryReader reader;
  // A list or a bare number is valid JSON too, so parsing alone does not show that the text holds
  // a session.
  if (!Json::sax_parse(text, &reader) || !reader.topIsObject) return std::nullopt;
  // The same defaults as sessionFromJson.
  Json object = Json::object();
  // Types are not checked here: a title of 5 is passed on, and sessionFromJson gives the default
  // title instead.
  if (!reader.title.is_null()) object["title"] = reader.title;
  if (!reader.createdAt.is_null()) object["createdAt"] = reader.createdAt;
  if (!reader.updatedAt.is_null()) object["updatedAt"] = reader.updatedAt;
  ChatSession session = sessionFromJson(object);
  // The object above has no id, so sessionFromJson made a new one; the caller's has to replace it,
  // or the session could not be found under its stored id.
  session.id = std::move(id);
  // Set even when the count is 0, because isSummaryOnly asks whether a value is present, not how
  // large it is.
  session.roundsInStorage = reader.rounds;
  return session;
}

}  // namespace kivotra::chat
