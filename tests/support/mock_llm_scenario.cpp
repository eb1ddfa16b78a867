/*
 * Turns a JSON scenario into scripted HTTP answers for a mock LLM server. Loading validates each
 * entry's shape and stops at the first problem, so the later steps can read the checked members
 * without testing them again. For a request, the first entry in list order that still has uses
 * left and matches is chosen under a lock, then expanded outside it into status, headers and body
 * pieces. The SSE helpers supply the provider-specific bytes; repeating, line endings, re-cutting
 * and framing are applied here. The use counters are the only state that changes after loading.
 */
#include "tests/support/mock_llm_scenario.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/support/mock_llm_sse.h"

namespace kivotra::testsupport {

namespace {

// A new entry member has to be listed here as well as read in build(), otherwise loading rejects
// the scenario. `name` and `comment` are accepted, but nothing here reads them when an answer is
// built.
const std::set<std::string> kEntryMembers = {
    "name",       "comment", "match",    "times",  "status",  "reason",
    "headers",    "body",    "reply",    "pieces", "format",  "lineEnding",
    "splitEvery", "framing", "cutAfter", "hangUp", "headGate"};
// The members that decide what a piece sends; checkPiece() wants exactly one of them.
const std::set<std::string> kPieceKinds = {"raw",  "hex",      "data",  "event", "comment",  "done",
                                           "text", "toolCall", "error", "usage", "reasoning"};
// The kinds above plus the modifiers pauseMs, gate and repeat. A new kind belongs in both sets:
// missing here it is an unknown member, missing above it is not counted and the piece is rejected
// for having no kind.
const std::set<std::string> kPieceMembers = {"raw",       "hex",     "data",     "event", "comment",
                                             "done",      "text",    "toolCall", "error", "usage",
                                             "reasoning", "pauseMs", "gate",     "repeat"};
// A repeated piece is written in sends of about this size: large bodies (a line of 100 MB, an
// answer that goes on and on) without a million sends.
constexpr std::size_t kRepeatSendBytes = 1u << 20;

// `entry` is the zero-based position in the list, so the second entry is reported as "scenario
// entry 1". The checks rely on this never returning: they go on to use a value right after testing
// its type.
[[noreturn]] void fail(std::size_t entry, const std::string& what) {
  throw std::invalid_argument("scenario entry " + std::to_string(entry) + ": " + what);
}

// Used only when the entry gives no `reason`. An unlisted status still gets a non-empty phrase,
// e.g. 418 becomes "Status 418".
std::string reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 529:
      return "Overloaded";
    default:
      return "Status " + std::to_string(status);
  }
}

// Pairs up hex digits of either case, holding the first of each pair in `high` until its partner
// arrives. "48 65" gives the two bytes 0x48 0x65, "He". Pairing runs across skipped characters, so
// "4 8" is one byte, and a last digit without a partner adds none.
std::string bytesOfHex(const std::string& hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    int value = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (value < 0) continue;  // spaces and separators are for people
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(char(high * 16 + value));
      high = -1;
    }
  }
  return bytes;
}

// Establishes what pieceBytes() depends on: one kind per piece, with the type that kind is read
// as. `data` may be any JSON value, so it has no type check.
void checkPiece(std::size_t entry, std::size_t index, const Json& piece) {
  std::string where = "piece " + std::to_string(index);
  if (!piece.is_object()) fail(entry, where + " is not an object");
  int kinds = 0;
  for (const auto& [name, value] : piece.items()) {
    if (!kPieceMembers.count(name)) fail(entry, where + ": unknown member \"" + name + "\"");
    // `data` next to `event` is that event's payload, not a kind of its own. So {"event", "data"}
    // counts 1 and passes, {"data"} counts 1, and {"event", "data", "raw"} counts 2 and fails.
    // Only presence counts, not the value.
    if (kPieceKinds.count(name) && !(name == "data" && piece.contains("event"))) ++kinds;
  }
  if (kinds != 1)
    fail(entry, where +
                    ": needs exactly one of raw, hex, data, event, comment, done, text, "
                    "toolCall, error, usage, reasoning");
  if (piece.contains("pauseMs") && !piece["pauseMs"].is_number_integer())
    fail(entry, where + ": pauseMs must be an integer");
  if (piece.contains("repeat") && (!piece["repeat"].is_number_integer() || piece["repeat"] < 1))
    fail(entry, where + ": repeat must be a whole number from 1");
  if (piece.contains("event") && !piece.contains("data"))
    fail(entry, where + ": an event needs its data");
  if (piece.contains("usage") && !piece["usage"].is_boolean() && !piece["usage"].is_object())
    fail(entry, where + ": usage must be true or {\"prompt\", \"completion\", \"reasoning\"}");
  for (const char* text : {"raw", "hex", "comment", "text", "error", "gate", "event", "reasoning"})
    if (piece.contains(text) && !piece[text].is_string())
      fail(entry, where + ": " + text + " must be a string");
  if (piece.contains("toolCall") && !piece["toolCall"].is_object())
    fail(entry, where + ": toolCall must be an object");
}

// Runs once per entry at load time, so a misspelt member stops the server from starting instead of
// quietly changing an answer in the middle of a test.
void checkEntry(std::size_t index, const Json& entry) {
  if (!entry.is_object()) fail(index, "is not an object");
  for (const auto& [name, value] : entry.items())
    if (!kEntryMembers.count(name)) fail(index, "unknown member \"" + name + "\"");
  if (entry.contains("status") && !entry["status"].is_number_integer())
    fail(index, "status must be an integer");
  if (entry.contains("times") && !entry["times"].is_number_integer())
    fail(index, "times must be an integer");
  if (entry.contains("headers") && !entry["headers"].is_object())
    fail(index, "headers must be an object of header names to values");
  if (entry.contains("headers"))
    for (const auto& [name, value] : entry["headers"].items())
      if (!value.is_string()) fail(index, "header \"" + name + "\" must be a string");
  if (entry.contains("match") && !entry["match"].is_object())
    fail(index, "match must be an object");
  if (entry.contains("pieces")) {
    if (!entry["pieces"].is_array()) fail(index, "pieces must be a list");
    for (std::size_t i = 0; i < entry["pieces"].size(); ++i)
      checkPiece(index, i, entry["pieces"][i]);
  }
  if (entry.contains("reply") && !entry["reply"].is_object())
    fail(index, "reply must be an object");
  // Comparing the JSON value with a string literal also rejects values of another type: a number
  // is unequal to both names.
  if (entry.contains("format") && entry["format"] != "openai" && entry["format"] != "anthropic")
    fail(index, "format must be \"openai\" or \"anthropic\"");
  if (entry.contains("lineEnding") && entry["lineEnding"] != "lf" && entry["lineEnding"] != "crlf")
    fail(index, "lineEnding must be \"lf\" or \"crlf\"");
  if (entry.contains("framing") && entry["framing"] != "chunked" &&
      entry["framing"] != "content-length" && entry["framing"] != "close")
    fail(index, "framing must be \"chunked\", \"content-length\" or \"close\"");
  // Zero passes here because it is meaningful for cutAfter: the connection ends before any body
  // piece. For splitEvery it is refused just below, since bytes cannot be cut into pieces of size
  // 0.
  for (const char* count : {"splitEvery", "cutAfter"})
    if (entry.contains(count) && (!entry[count].is_number_integer() || entry[count] < 0))
      fail(index, std::string(count) + " must be a whole number");
  if (entry.contains("splitEvery") && entry["splitEvery"] == 0)
    fail(index, "splitEvery must be at least 1");
}

// An empty or malformed body gives nullopt rather than an exception, so such a request merely
// fails a model condition. A body that parses need not be an object ("[]" or "null" parse too),
// which is why callers test is_object() before looking up members.
std::optional<Json> bodyJson(const RecordedRequest& request) {
  try {
    return Json::parse(request.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The conditions are joined by "and", and an entry without `match` accepts any request, which
// makes it useful as a last, catch-all entry. It has no side effects; counting uses is left to
// answer().
bool matches(const Json& entry, const RecordedRequest& request) {
  auto match = entry.find("match");
  if (match == entry.end()) return true;
  if (auto path = match->find("path"); path != match->end() && *path != request.path())
    return false;
  if (auto model = match->find("model"); model != match->end()) {
    auto body = bodyJson(request);
    if (!body || !body->is_object() || !body->contains("model") || (*body)["model"] != *model)
      return false;
  }
  // An absent header comes back as nullopt, which is unequal to any string, so it fails the match
  // just as a different value does. Names ignore letter case, values must be equal in full.
  if (auto headers = match->find("headers"); headers != match->end())
    for (const auto& [name, value] : headers->items())
      if (request.header(name) != value.get<std::string>()) return false;
  // Searches the body as text, after any de-chunking but without parsing, so spacing and escaping
  // inside the JSON matter.
  if (auto text = match->find("bodyContains"); text != match->end())
    if (request.body.find(text->get<std::string>()) == std::string::npos) return false;
  return true;
}

// The bytes of one piece of a reply in `anthropic` or OpenAI form.
std::string pieceBytes(const Json& piece, bool anthropic, const std::string& model) {
  if (piece.contains("raw")) return piece["raw"].get<std::string>();
  if (piece.contains("hex")) return bytesOfHex(piece["hex"].get<std::string>());
  // Must be tested before `data`, because an event piece contains both members and would otherwise
  // lose its "event:" line. A string payload is sent as it stands, without JSON quotes, so a test
  // can send a data line that is not JSON; other values go through sse::data().
  if (piece.contains("event")) {
    const Json& payload = piece["data"];
    return "event: " + piece["event"].get<std::string>() + "\n" +
           (payload.is_string() ? "data: " + payload.get<std::string>() + "\n\n"
                                : sse::data(payload));
  }
  if (piece.contains("data")) {
    const Json& payload = piece["data"];
    return payload.is_string() ? "data: " + payload.get<std::string>() + "\n\n"
                               : sse::data(payload);
  }
  if (piece.contains("comment")) return sse::comment(piece["comment"].get<std::string>());
  if (piece.contains("done")) return sse::done();
  if (piece.contains("text")) {
    const std::string& text = piece["text"].get_ref<const std::string&>();
    return anthropic ? sse::anthropicText(text) : sse::openAiText(text, model);
  }
  if (piece.contains("error")) {
    const std::string& message = piece["error"].get_ref<const std::string&>();
    return anthropic ? sse::anthropicError(message) : sse::openAiError(message);
  }
  if (piece.contains("reasoning")) {
    const std::string& text = piece["reasoning"].get_ref<const std::string&>();
    return anthropic ? sse::anthropicThinking(text) : sse::openAiReasoning(text, model);
  }
  // `true` stands for the default counts of 12 and 34, and an object may override either one. The
  // Anthropic form takes only the completion count.
  if (piece.contains("usage")) {
    const Json& usage = piece["usage"];
    int prompt = usage.is_object() ? usage.value("prompt", 12) : 12;
    int completion = usage.is_object() ? usage.value("completion", 34) : 34;
    std::optional<int> reasoning;
    if (usage.is_object() && usage.contains("reasoning")) reasoning = usage["reasoning"].get<int>();
    return anthropic ? sse::anthropicUsage(completion)
                     : sse::openAiUsage(prompt, completion, model, reasoning);
  }
  // The only kind left. checkPiece() has ensured that one kind is present, and this lookup on a
  // const value needs the member to exist. An absent or non-string id, name or arguments is passed
  // on as nullopt, which keeps "not given" distinct from an empty string.
  const Json& call = piece["toolCall"];
  auto text = [&](const char* name) -> std::optional<std::string> {
    if (!call.contains(name) || !call[name].is_string()) return std::nullopt;
    return call[name].get<std::string>();
  };
  return sse::openAiToolCall(call.value("index", 0), text("id"), text("name"), text("arguments"),
                             model);
}

// `bytes` written `times` times over, in sends of about kRepeatSendBytes.
std::vector<std::string> repeatedSends(const std::string& bytes, std::size_t times) {
  // Empty bytes must leave here, since the next line divides by their size. They give one empty
  // send whatever the count, so a pause or gate on that piece still has a send to sit on.
  if (times == 1 || bytes.empty()) return {bytes};
  // With 1000 bytes, 1048 copies fit into one send, so 3000 repeats become sends of 1048, 1048 and
  // 904 copies. Bytes larger than the target size would give 0 and an endless loop; the minimum of
  // 1 sends them one copy at a time.
  std::size_t perSend = std::max<std::size_t>(1, kRepeatSendBytes / bytes.size());
  std::vector<std::string> sends;
  for (std::size_t left = times; left > 0;) {
    std::size_t now = std::min(left, perSend);
    std::string send;
    send.reserve(now * bytes.size());
    for (std::size_t i = 0; i < now; ++i)
      send += bytes;
    sends.push_back(std::move(send));
    left -= now;
  }
  return sends;
}

// Translates a `reply` object into the script that the SSE helpers expand into a whole answer.
// `model` is the fallback when the reply names none.
sse::ReplyScript replyScript(const Json& reply, const std::string& model) {
  sse::ReplyScript script;
  script.model = reply.value("model", model);
  script.usage = reply.value("usage", true);
  for (const Json& text : reply.value("texts", Json::array()))
    script.texts.push_back(text.get<std::string>());
  for (const Json& text : reply.value("reasoning", Json::array()))
    script.reasoning.push_back(text.get<std::string>());
  for (const Json& call : reply.value("toolCalls", Json::array())) {
    sse::ToolCallScript tool;
    tool.id = call.value("id", "");
    tool.name = call.value("name", "");
    // A string is sent as one argument fragment, a list as one fragment per item, so a test can
    // choose where a call's arguments are split across events.
    const Json& arguments = call.value("arguments", Json::array());
    if (arguments.is_string())
      tool.argumentPieces.push_back(arguments.get<std::string>());
    else
      for (const Json& piece : arguments)
        tool.argumentPieces.push_back(piece.get<std::string>());
    script.toolCalls.push_back(std::move(tool));
  }
  return script;
}

// Expands an entry for one request. Order matters: `body`, `reply` and `pieces` are appended in
// that order, then the whole sequence is re-cut, and cutAfter counts the pieces that result.
ScriptedResponse build(const Json& entry, const RecordedRequest& request) {
  // Comes first because nothing else in the entry has a meaning once the connection is closed
  // without an answer.
  if (entry.value("hangUp", false)) return ScriptedResponse::hangUp();
  ScriptedResponse response;
  response.status = entry.value("status", 200);
  response.reason =
      entry.contains("reason") ? entry["reason"].get<std::string>() : reasonFor(response.status);
  std::string model = "mock-model";
  // Echoes the model the request asked for. The lookup may add a null member when there is none,
  // which is harmless because `body` is a local copy; a null is not a string, so the default
  // stays.
  if (auto body = bodyJson(request); body && body->is_object() && (*body)["model"].is_string())
    model = (*body)["model"].get<std::string>();
  // An explicit `format` wins; otherwise the path decides, so one entry without a `match` can
  // answer clients of both APIs in their own form.
  bool anthropic = entry.contains("format") ? entry["format"] == "anthropic"
                                            : request.path().ends_with("/v1/messages");
  bool crlf = entry.value("lineEnding", "lf") == "crlf";
  auto generated = [&](std::string bytes) { return crlf ? sse::withCrlf(bytes) : bytes; };

  bool streaming = true;
  if (entry.contains("body")) {
    const Json& body = entry["body"];
    response.body.push_back(
        BodyPiece{body.is_string() ? body.get<std::string>() : body.dump(), {}, {}});
    response.headers.emplace_back(
        "Content-Type", body.is_string() ? "text/plain; charset=utf-8" : "application/json");
    streaming = false;
  }
  if (entry.contains("reply")) {
    const Json& reply = entry["reply"];
    sse::ReplyScript script = replyScript(reply, model);
    std::chrono::milliseconds pause{reply.value("pauseMs", 0)};
    for (std::string& bytes : anthropic ? sse::anthropicReply(script) : sse::openAiReply(script))
      response.body.push_back(BodyPiece{generated(std::move(bytes)), pause, {}});
  }
  for (const Json& piece : entry.value("pieces", Json::array())) {
    bool raw = piece.contains("raw") || piece.contains("hex");
    std::string bytes = pieceBytes(piece, anthropic, model);
    // Raw and hex bytes keep their exact line endings even with "crlf", so a scenario can mix
    // endings within one answer.
    if (!raw) bytes = generated(bytes);
    std::chrono::milliseconds pause(piece.value("pauseMs", 0));
    std::string gate = piece.value("gate", "");
    // The pause and the gate come before the first send of a repeated piece only.
    for (std::string& send : repeatedSends(bytes, piece.value("repeat", std::size_t{1}))) {
      response.body.push_back(BodyPiece{std::move(send), pause, gate});
      pause = {};
      gate.clear();
    }
  }
  if (streaming) {
    response.headers.emplace_back("Content-Type", "text/event-stream");
    response.headers.emplace_back("Cache-Control", "no-cache");
  }
  // Given headers replace the defaults rather than adding to them. An entry that sets one header
  // must also give its own Content-Type if the client needs it.
  if (entry.contains("headers")) {
    response.headers.clear();
    for (const auto& [name, value] : entry["headers"].items())
      response.headers.emplace_back(name, value.get<std::string>());
  }
  // With splitEvery 4, "abcdef" followed by "gh" after a 10 ms pause becomes "abcd" and then
  // "efgh", the latter with the 10 ms. Pauses add up until the next cut takes them, so a wait is
  // moved to a piece boundary, not lost.
  if (std::int64_t every = entry.value("splitEvery", 0); every > 0) {
    // Re-cut the bytes at fixed sizes, so lines and characters break anywhere; the first pause
    // of each original piece is kept on the piece that begins there.
    std::vector<BodyPiece> cut;
    std::string pending;
    std::chrono::milliseconds pause{0};
    for (const BodyPiece& piece : response.body) {
      pause += piece.pauseBefore;
      pending += piece.bytes;
      while (pending.size() >= std::size_t(every)) {
        cut.push_back(BodyPiece{pending.substr(0, std::size_t(every)), pause, {}});
        pending.erase(0, std::size_t(every));
        pause = {};
      }
    }
    // The last piece may be shorter: 10 bytes cut at 4 give 4, 4 and 2. With cutAfter 2, 8 of
    // those bytes would be sent.
    if (!pending.empty()) cut.push_back(BodyPiece{pending, pause, {}});
    response.body = std::move(cut);
  }
  // Streams default to chunked and plain bodies to a length. checkEntry() admits just three names,
  // so the final branch below can only mean "close".
  std::string framing = entry.value("framing", streaming ? "chunked" : "content-length");
  response.framing = framing == "chunked"          ? Framing::Chunked
                     : framing == "content-length" ? Framing::ContentLength
                                                   : Framing::CloseDelimited;
  if (entry.contains("cutAfter")) response.cutAfterPieces = entry["cutAfter"].get<std::size_t>();
  response.headGate = entry.value("headGate", "");
  return response;
}

}  // namespace

// Accepts either the wrapping object or the bare list. Entries are checked in order and the first
// invalid one throws, so a constructed scenario holds only entries that passed.
MockLlmScenario::MockLlmScenario(const Json& scenario) {
  const Json* list = &scenario;
  if (scenario.is_object()) {
    if (!scenario.contains("scenarios"))
      throw std::invalid_argument("a scenario is {\"scenarios\": [entry, …]} or a list of entries");
    list = &scenario["scenarios"];
  }
  if (!list->is_array()) throw std::invalid_argument("\"scenarios\" must be a list of entries");
  for (std::size_t i = 0; i < list->size(); ++i) {
    checkEntry(i, (*list)[i]);
    Entry entry;
    entry.definition = (*list)[i];
    if (entry.definition.contains("times"))
      entry.times = entry.definition["times"].get<std::int64_t>();
    entries_.push_back(std::move(entry));
  }
}

// The first usable match in list order wins, and an entry whose uses are spent is passed over.
// With {"times": 1, "status": 429} ahead of {"status": 200}, the first request gets 429 and later
// ones 200, which is how a retry is scripted.
ScriptedResponse MockLlmScenario::answer(const RecordedRequest& request) {
  const Json* chosen = nullptr;
  {
    // Testing `used` and raising it must happen under one lock: otherwise two requests arriving
    // together could both take the last use of an entry. Building the answer, which may be large,
    // stays outside so that it does not hold up other connections.
    std::lock_guard guard(lock_);
    for (Entry& entry : entries_) {
      if (entry.times && entry.used >= *entry.times) continue;
      if (!matches(entry.definition, request)) continue;
      // Counted only after the match succeeded, so requests meant for other entries do not use
      // this one up.
      ++entry.used;
      chosen = &entry.definition;
      break;
    }
  }
  // Entries are never changed after loading, so the chosen one can be read unlocked.
  if (!chosen)
    return ScriptedResponse::text(404, "Not Found", "no scenario entry matches this request");
  return build(*chosen, request);
}

// Checks only that the file can be read and is JSON; the shape is left to the MockLlmScenario
// constructor. Both failures throw std::invalid_argument with the path in the message, so a caller
// can report them like any other scenario error.
Json readScenarioFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::invalid_argument("cannot read scenario file " + path);
  std::stringstream text;
  text << file.rdbuf();
  try {
    return Json::parse(text.str());
  } catch (const std::exception& error) {
    throw std::invalid_argument("scenario file " + path + " is not JSON: " + error.what());
  }
}

}  // namespace kivotra::testsupport
