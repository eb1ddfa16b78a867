#pragma once
// The records of the chat: ChatSession, ChatRound, ModelResponse and SpeedDot, with their JSON
// form as the sessions record stores it.
//
// Sessions hold their rounds and rounds their responses as shared immutable values, so a store
// operation copies only the path to the one response it changes and every other part is shared
// with the previous state (and keeps its cached text, see session_text.h).
//
// The functions below are pure and free-threaded.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/chat/text_cache.h"

namespace kivotra::chat {

// Title of a session that has no round yet.
inline constexpr const char* kNewSessionTitle = "新对话";
// A title is the start of the first message, this many UTF-16 code units long at most.
inline constexpr std::size_t kTitleLength = 30;

// One dot of the speed grid.
struct SpeedDot {
  std::string color;                // "#" and six hexadecimal digits
  std::optional<std::int64_t> tps;  // absent: a dot of unknown speed
  Json extra;                       // stored members this version does not know (null: none)

  bool operator==(const SpeedDot&) const = default;
};

enum class ResponseStatus { Pending, Streaming, Done, Error };

// "pending", "streaming", "done" or "error".
std::string_view statusText(ResponseStatus status);

// The status named by `text`; nullopt for any other text.
std::optional<ResponseStatus> statusFromText(std::string_view text);

// A stopped answer is stored as status "error" with this error text, as it always was: records
// of every age read alike. It stays out of later history like any unfinished answer; the views
// show it as stopped, not failed.
inline constexpr const char* kStoppedText = "已停止";

// One model's answer within a round; default members are those of a fresh response.
struct ModelResponse {
  std::string llmId;  // the answering ModelConfig's id: the response's address within its round
  std::string content;
  ResponseStatus status = ResponseStatus::Pending;
  std::int64_t ttft = 0;
  std::int64_t totalTime = 0;
  std::int64_t totalTokens = 0;
  std::int64_t avgTps = 0;
  std::int64_t currentTps = 0;
  std::vector<SpeedDot> speedDots;
  double tokenBuffer = 0;            // always 0 here; kept because the record carries it
  std::optional<std::string> error;  // present only after an error
  // The model's reasoning, apart from the answer: shown apart, stored, never sent back in the
  // history. Written only when there is some.
  std::string reasoning;
  // The figures of answer_figures.h, each written only once measured: ms to the first piece of
  // any kind (`ttft` keeps its meaning, the first answer piece), the median and p99 of the gaps
  // between pieces, the token counts and whether they are the provider's or estimates, and
  // whether the average speed was measured over less than 0.3 s.
  std::optional<std::int64_t> anyTtft;
  std::optional<std::int64_t> itlP50;
  std::optional<std::int64_t> itlP99;
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> completionTokens;
  std::optional<std::int64_t> reasoningTokens;
  std::optional<std::string> usageSource;  // "provider" or "estimate"
  std::optional<bool> shortMeasure;
  Json extra;      // stored members this version does not know (null: none)
  TextCache text;  // this response's JSON text, once made

  bool operator==(const ModelResponse&) const = default;
};

// Whether `response` is a stopped answer (see kStoppedText). Free-threaded.
bool isStopped(const ModelResponse& response);

// Some fields of a ModelResponse, for updateResponse: each given field replaces the response's.
// `llmId` is not among them: it is how the round finds the response, and changing it could give
// a round two responses of one model.
struct ModelResponsePatch {
  std::optional<std::string> content = {};
  std::optional<ResponseStatus> status = {};
  std::optional<std::int64_t> ttft = {};
  std::optional<std::int64_t> totalTime = {};
  std::optional<std::int64_t> totalTokens = {};
  std::optional<std::int64_t> avgTps = {};
  std::optional<std::int64_t> currentTps = {};
  std::optional<std::vector<SpeedDot>> speedDots = {};
  std::optional<double> tokenBuffer = {};
  std::optional<std::string> error = {};
  std::optional<std::string> reasoning = {};
  std::optional<std::int64_t> anyTtft = {};
  std::optional<std::int64_t> itlP50 = {};
  std::optional<std::int64_t> itlP99 = {};
  std::optional<std::int64_t> promptTokens = {};
  std::optional<std::int64_t> completionTokens = {};
  std::optional<std::int64_t> reasoningTokens = {};
  std::optional<std::string> usageSource = {};
  std::optional<bool> shortMeasure = {};
};

using ResponsePtr = std::shared_ptr<const ModelResponse>;

// One user message and the answers of the models that were enabled when it was sent.
struct ChatRound {
  std::string id;
  std::string userMessage;
  std::int64_t timestamp = 0;
  std::vector<ResponsePtr> responses;  // at most one per model, in the order of the configs
  Json extra;
  TextCache text;

  bool operator==(const ChatRound&) const = default;
};

using RoundPtr = std::shared_ptr<const ChatRound>;

// One conversation.
//
// A session may be in memory by its summary only (id, title, times and how many rounds it has),
// its rounds staying in storage until it is opened: then `roundsInStorage` holds their number and
// `rounds` and `extra` are empty.
struct ChatSession {
  std::string id;
  std::string title = kNewSessionTitle;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::vector<RoundPtr> rounds;  // oldest first
  Json extra;
  std::optional<std::size_t> roundsInStorage;
  TextCache text;
  TextCache summaryText;

  bool operator==(const ChatSession&) const = default;
};

using SessionPtr = std::shared_ptr<const ChatSession>;

// Whether only the summary of `session` is in memory.
inline bool isSummaryOnly(const ChatSession& session) {
  return session.roundsInStorage.has_value();
}

// How many rounds the session has, in memory or in storage.
inline std::size_t roundCount(const ChatSession& session) {
  return session.roundsInStorage ? *session.roundsInStorage : session.rounds.size();
}

// The summary of a session, as the views list sessions and as the storage keeps it beside the
// session: {"id", "title", "createdAt", "updatedAt", "roundCount"}.
Json sessionSummaryJson(const ChatSession& session);

// The compact text of sessionSummaryJson, made once per session value. Any thread.
std::shared_ptr<const std::string> sessionSummaryText(const ChatSession& session);

// The summary-only session of the stored summary `summary` of the session with id `id`;
// nullopt when it is not such a summary.
std::optional<ChatSession> sessionFromSummary(std::string id, const Json& summary);

// The summary-only session of a session's stored JSON text (as sessionFromJson reads it), made
// in one pass over the text without building the session; nullopt when the text is not a JSON
// object.
std::optional<ChatSession> sessionSummaryFromText(std::string id, std::string_view text);

// A fresh response of model `llmId`: pending, empty, every measurement 0, no error.
ModelResponse freshResponse(std::string llmId);

// The title a session takes from its first message: the message itself when it is at most 30
// UTF-16 code units long, else its first 30 units followed by "…".
std::string sessionTitleFromMessage(std::string_view message);

// `response` with the given fields laid over it.
ModelResponse applyResponsePatch(ModelResponse response, const ModelResponsePatch& patch);

// The ModelResponse fields among `fields` that have the right type (a status must be one of the
// four); `llmId`, unknown members and members of a wrong type are ignored.
ModelResponsePatch responsePatchFromJson(const Json& fields);

// How a response's speed dots are written. Objects: as stored, one object per dot. Compact: for
// the views' snapshot, of which the dots are most of the bytes (a long history's answers hold
// hundreds of thousands): {"palette": [colour, ...], "dots": [palette index, tps or null, ...]}.
// A response with a dot that has unknown members keeps the objects.
enum class DotsForm { Objects, Compact };

// The JSON form of each record: known members in their fixed order, then unknown ones.
Json speedDotToJson(const SpeedDot& dot);
Json responseToJson(const ModelResponse& response, DotsForm dots = DotsForm::Objects);
Json roundToJson(const ChatRound& round, DotsForm dots = DotsForm::Objects);
Json sessionToJson(const ChatSession& session, DotsForm dots = DotsForm::Objects);

// Records read from storage: a member that is missing or of the wrong type takes its fresh
// value (an unknown status reads as "pending"), unknown members are kept. A round or session
// without an id gets a new one, because every operation finds them by id. Lists drop elements
// that are not objects.
SpeedDot speedDotFromJson(const Json& object);
ModelResponse responseFromJson(const Json& object);
ChatRound roundFromJson(const Json& object);
ChatSession sessionFromJson(const Json& object);

}  // namespace kivotra::chat
