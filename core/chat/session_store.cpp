/*
 * Keeps the chat history in memory as a tree of shared pieces and saves it session by session. A
 * typical change finds its session, reads it from storage when memory holds just its summary,
 * copies the path down to the changed piece and hands store_ the new state with a patch that
 * describes the change. A session read from storage carries a stored mark that copies lose, and
 * this decides which sessions a save has to carry. Use times in lastUse_ let idle sessions shrink
 * back to summaries once everything is saved. Loading and shrinking both replace the current
 * state, so the list copies a change works on are taken after them.
 */
#include "core/chat/session_store.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/app/item_list.h"
#include "core/base/console.h"
#include "core/base/iso_time.h"
#include "core/base/json_util.h"
#include "core/base/uuid.h"
#include "core/chat/session_text.h"

namespace kivotra::chat {

using app::PatchOp;
using app::StorePatch;

// Where locate found a response, as positions in the current lists. replaceResponse uses the same
// three numbers for the patch path and for the copy, so both must refer to the state that locate
// looked at.
struct SessionStore::ResponseAt {
  std::size_t session;
  std::size_t round;
  std::size_t response;
  // Valid while the state it was found in is current.
  const ModelResponse* value;
};

namespace {

using Kind = PatchOp::Kind;

// No id is written as null instead of being left out; fromFields takes strings only, so null reads
// back as no current session.
Json currentIdJson(const std::optional<std::string>& id) {
  return id ? Json(*id) : Json(nullptr);
}

// Paths name a session by its position, not its id: sessionPath(2) is ["sessions", 2]. The number
// must come from the list the patch is applied to.
Json sessionPath(std::size_t session) {
  return Json::array({"sessions", session});
}

// `base` followed by `more`.
Json pathOf(Json base, std::initializer_list<Json> more) {
  // `base` is a copy, so a caller can extend the same path many times: ["sessions", 2] with
  // {"title"} gives ["sessions", 2, "title"] and leaves the caller's path alone.
  for (const Json& step : more)
    base.push_back(step);
  return base;
}

// A state sharing everything with `current` but its sessions list.
std::shared_ptr<SessionState> withSessions(const SessionState& current,
                                           std::vector<SessionPtr> sessions) {
  // Copies the whole state first so that currentSessionId and extra carry over. The result is
  // still writable, and callers use that to change currentSessionId before they hand it on.
  auto next = std::make_shared<SessionState>(current);
  next->sessions = std::move(sessions);
  return next;
}

// The ops that turn `from` into `to`, with paths below `path`. Text that grew at its end
// becomes an Append and dots added at the end a Push, so a streamed frame costs the mirror
// only what arrived in it.
void diffResponse(const Json& path, const ModelResponse& from, const ModelResponse& to,
                  StorePatch& ops) {
  auto set = [&](const char* member, Json value) {
    ops.push_back({Kind::Set, pathOf(path, {member}), std::move(value)});
  };
  // From "Hel" to "Hello" the op is an Append of "lo"; from "Hello" to "Help" the old text is no
  // prefix, so the whole text is set. An empty old text is a prefix of anything and gives an
  // Append.
  if (from.content != to.content) {
    if (to.content.starts_with(from.content))
      ops.push_back(
          {Kind::Append, pathOf(path, {"content"}), to.content.substr(from.content.size())});
    else
      set("content", to.content);
  }
  if (from.speedDots != to.speedDots) {
    // The size test has to come first: std::equal walks as many dots of `to` as `from` has and
    // would run past the end of a shorter list.
    bool grew = to.speedDots.size() > from.speedDots.size() &&
                std::equal(from.speedDots.begin(), from.speedDots.end(), to.speedDots.begin());
    Json dots = Json::array();
    // Going from 3 dots to 5, this starts at 3 and sends the last two; a list that shrank or
    // changed inside starts at 0 and is sent in full.
    for (std::size_t i = grew ? from.speedDots.size() : 0; i < to.speedDots.size(); ++i)
      dots.push_back(speedDotToJson(to.speedDots[i]));
    if (grew)
      ops.push_back({Kind::Push, pathOf(path, {"speedDots"}), std::move(dots)});
    else
      set("speedDots", std::move(dots));
  }
  if (from.currentTps != to.currentTps) set("currentTps", to.currentTps);
  if (from.totalTokens != to.totalTokens) set("totalTokens", to.totalTokens);
  if (from.status != to.status) set("status", statusText(to.status));
  if (from.ttft != to.ttft) set("ttft", to.ttft);
  if (from.totalTime != to.totalTime) set("totalTime", to.totalTime);
  if (from.avgTps != to.avgTps) set("avgTps", to.avgTps);
  if (from.tokenBuffer != to.tokenBuffer) set("tokenBuffer", base::jsonNumber(to.tokenBuffer));
  // A cleared error removes the member, so the mirror has no error key at all, rather than one
  // holding null.
  if (from.error != to.error) {
    if (to.error)
      set("error", *to.error);
    else
      ops.push_back({Kind::Remove, pathOf(path, {"error"}), Json()});
  }
  if (from.reasoning != to.reasoning) {
    // Absent until there is some (responseToJson): the first piece sets it, the rest append.
    if (!from.reasoning.empty() && to.reasoning.starts_with(from.reasoning))
      ops.push_back(
          {Kind::Append, pathOf(path, {"reasoning"}), to.reasoning.substr(from.reasoning.size())});
    else if (to.reasoning.empty())
      ops.push_back({Kind::Remove, pathOf(path, {"reasoning"}), Json()});
    else
      set("reasoning", to.reasoning);
  }
  // The figures are set once, when measured; a reset replaces the whole response.
  auto figure = [&](const char* member, const auto& before, const auto& after) {
    // Works on optionals: equal values, two empty ones included, give no op, a new or changed
    // value is set, and a value that went away removes its member.
    if (before == after) return;
    if (after)
      set(member, *after);
    else
      ops.push_back({Kind::Remove, pathOf(path, {member}), Json()});
  };
  figure("anyTtft", from.anyTtft, to.anyTtft);
  figure("itlP50", from.itlP50, to.itlP50);
  figure("itlP99", from.itlP99, to.itlP99);
  figure("promptTokens", from.promptTokens, to.promptTokens);
  figure("completionTokens", from.completionTokens, to.completionTokens);
  figure("reasoningTokens", from.reasoningTokens, to.reasoningTokens);
  figure("usageSource", from.usageSource, to.usageSource);
  figure("shortMeasure", from.shortMeasure, to.shortMeasure);
}

// The session as its summary only: what stays in memory of a session that is not in use.
SessionPtr summaryOnly(const ChatSession& whole) {
  // Builds a new session from chosen members instead of copying and clearing, so nothing else of
  // the old one is kept alive. The round count is taken while the rounds are still there.
  auto session = std::make_shared<ChatSession>();
  session->id = whole.id;
  session->title = whole.title;
  session->createdAt = whole.createdAt;
  session->updatedAt = whole.updatedAt;
  session->roundsInStorage = roundCount(whole);
  return session;
}

// Whether an answer of the session's last round is still coming (only the last round of a session
// streams; a retry of an older round runs in the current session, which stays whole anyway).
bool hasLiveAnswer(const ChatSession& session) {
  // back() on an empty list is undefined, and a session without rounds has no answer to wait for.
  if (session.rounds.empty()) return false;
  for (const ResponsePtr& response : session.rounds.back()->responses)
    if (response->status == ResponseStatus::Pending ||
        response->status == ResponseStatus::Streaming)
      return true;
  return false;
}

}  // namespace

// The store is built from a spec whose hooks are functions of this class, so reading the record
// and saving it run through the conversions further down. An empty clock falls back to the system
// time in milliseconds.
SessionStore::SessionStore(app::RecordWriter& writer, Clock now)
    : now_(now ? std::move(now) : Clock(&base::nowEpochMs)),
      writer_(writer),
      store_(
          [] {
            app::StoreSpec<SessionState> spec;
            spec.recordName = kRecordName;
            spec.version = kVersion;
            spec.toFields = &SessionStore::toFields;
            spec.fromFields = &SessionStore::fromFields;
            spec.savedStateText = &SessionStore::savedStateText;
            spec.savedStateParts = &SessionStore::savedStateParts;
            spec.adoptPartIndex = &SessionStore::adoptPartIndex;
            return spec;
          }(),
          writer, SessionState{}) {
  // Sessions read through the part index are summaries or marked as stored; a record read
  // whole gives neither.
  for (const SessionPtr& session : state()->sessions)
    if (isSummaryOnly(*session) || session->text.stored()) partsInStorage_ = true;
  // Starting from now puts the first sweep at least kSweepIntervalMs after construction.
  lastSweep_ = now_();
  // The current session is never released while it is current, but once another takes its place
  // its idle time counts from its last touch, which this line provides.
  if (state()->currentSessionId) touch(*state()->currentSessionId);
}

// Reads one session in full, or returns null after assigning `error` when the read fails, the part
// is gone or its text is not a JSON object. It changes no state: the caller decides where the
// result goes.
SessionPtr SessionStore::readStoredSession(app::RecordWriter& writer, const std::string& id,
                                           std::string& error) {
  app::RecordRead read = writer.readPart(kRecordName, id);
  if (read.status == app::RecordRead::Status::Failed) {
    error = read.error;
    return nullptr;
  }
  if (read.status == app::RecordRead::Status::Missing) {
    error = "it is not in storage any more";
    return nullptr;
  }
  // Text that parses but is, say, an array or a number is refused as well, because sessionFromJson
  // is meant to get an object here.
  std::optional<Json> json = base::parseJson(read.text);
  if (!json || !json->is_object()) {
    error = "its stored text is not a JSON object";
    return nullptr;
  }
  auto session = std::make_shared<ChatSession>(sessionFromJson(*json));
  session->id = id;  // the part's key is how the record finds it
  // Marked in place: a copy or a move of a record starts unmarked.
  session->text.markStored();
  return session;
}

// Fills the session list from the index, in index order, with summaries and without reading rounds
// where a summary is at hand. An entry without one is read in full and summarised, and one that
// cannot be read still gets a bare entry. Last, the session that `state` already names as current
// is loaded whole.
void SessionStore::adoptPartIndex(SessionState& state, const app::PartIndexRead& index,
                                  app::RecordWriter& writer) {
  state.sessions.clear();
  state.sessions.reserve(index.parts.size());
  std::vector<std::pair<std::string, std::string>> newSummaries;
  // A long history stored by an older version takes seconds to index, once: say so.
  std::size_t unindexed = 0;
  // Counted ahead of the main loop so that the message appears before the slow reads, not after
  // them.
  for (const app::PartIndexRead::Entry& entry : index.parts)
    unindexed += entry.summary ? 0 : 1;
  if (unindexed > 0)
    base::consoleLog("Indexing " + std::to_string(unindexed) +
                     " chats stored by an older version (once; a long history takes a few "
                     "seconds)");
  for (const app::PartIndexRead::Entry& entry : index.parts) {
    std::optional<ChatSession> session;
    // A summary that does not parse leaves `session` empty, so the entry drops into the branch
    // below and is read from its full text, just like one without a summary.
    if (entry.summary)
      if (std::optional<Json> summary = base::parseJson(*entry.summary))
        session = sessionFromSummary(entry.key, *summary);
    if (!session) {
      // Stored by a version that kept no summaries: read once, and given one.
      app::RecordRead read = writer.readPart(kRecordName, entry.key);
      if (read.status == app::RecordRead::Status::Found)
        session = sessionSummaryFromText(entry.key, read.text);
      if (session) {
        auto summary = std::make_shared<const ChatSession>(std::move(*session));
        // Collected here and written in a single call after the loop, not one write per session.
        newSummaries.emplace_back(entry.key, *sessionSummaryText(*summary));
        state.sessions.push_back(std::move(summary));
        continue;
      }
      base::consoleError(
          "The chat " + entry.key + " could not be read (" +
          (read.error.empty() ? "its stored text is not a JSON object" : read.error) + ")");
      // The unreadable chat keeps its place in the list under its key, with a round count of zero.
      // Dropping it would also drop its key from the parts that savedStateParts lists.
      session.emplace();
      session->id = entry.key;
      session->roundsInStorage = 0;
    }
    state.sessions.push_back(std::make_shared<const ChatSession>(std::move(*session)));
  }
  // A failed write is logged and nothing more: the summaries are already in `state`, so the list
  // is complete for this run.
  if (!newSummaries.empty())
    if (auto error = writer.writePartSummaries(kRecordName, newSummaries))
      base::consoleError("Storing the chats' summaries failed: " + *error);

  // The current session is shown at once.
  if (!state.currentSessionId) return;
  // Taken by reference so that the whole session replaces its summary in place. If the read fails
  // the summary stays, and ensureWhole can try again later.
  for (SessionPtr& session : state.sessions) {
    if (session->id != *state.currentSessionId) continue;
    std::string error;
    if (SessionPtr whole = readStoredSession(writer, session->id, error))
      session = std::move(whole);
    else
      base::consoleError("The chat \"" + session->title + "\" could not be read (" + error + ")");
    return;
  }
}

// The position holds until a session is added or removed. Loading and releasing swap an entry in
// place, so a position found before ensureWhole is still right after it.
std::optional<std::size_t> SessionStore::indexOf(std::string_view sessionId) const {
  const auto& sessions = state()->sessions;
  for (std::size_t i = 0; i < sessions.size(); ++i)
    if (sessions[i]->id == sessionId) return i;
  return std::nullopt;
}

// True when the session at `index` has its rounds in memory, loading them if need be; false after
// a logged read error, with the summary left as it was. `index` is not checked and must come from
// indexOf.
bool SessionStore::ensureWhole(std::size_t index) {
  // A pointer of its own, not a reference into the list: loadSession gets a view of this id and
  // replaces the state that holds the list.
  const SessionPtr session = state()->sessions[index];
  if (!isSummaryOnly(*session)) return true;
  std::optional<std::string> error = loadSession(session->id);
  if (error)
    base::consoleError("The chat \"" + session->title + "\" could not be read (" + *error + ")");
  return !error;
}

// Restarts the session's idle time. Every path that reads or changes rounds by id should pass
// here, or releaseIdleSessions counts from an older use.
void SessionStore::touch(const std::string& sessionId) {
  lastUse_[sessionId] = now_();
}

// There is no timer here: sweeps ride on findSession and setCurrentSession, at most one per
// kSweepIntervalMs.
void SessionStore::maybeReleaseIdle() {
  std::int64_t now = now_();
  if (now - lastSweep_ < kSweepIntervalMs) return;
  // Noted before the sweep and whatever it achieves, so a sweep refused because of unsaved changes
  // is tried again a full interval later.
  lastSweep_ = now;
  releaseIdleSessions();
}

// Swaps idle sessions for their summaries. The current session, sessions with an answer still
// coming and those used within kIdleMs stay whole.
void SessionStore::releaseIdleSessions() {
  // A session's summary is all that stays: its rounds must be in storage as they are.
  if (!partsInStorage_ || !store_.allSaved()) return;
  const std::int64_t now = now_();
  std::vector<SessionPtr> sessions;
  bool released = false;
  for (std::size_t i = 0; i < state()->sessions.size(); ++i) {
    const SessionPtr& session = state()->sessions[i];
    if (isSummaryOnly(*session) || session->id == state()->currentSessionId ||
        hasLiveAnswer(*session))
      continue;
    // A session without a use time gets `now`, which makes it 0 ms idle: it survives this sweep
    // and its time starts running here.
    auto used = lastUse_.try_emplace(session->id, now).first;
    if (now - used->second < kIdleMs) continue;
    // The list is copied at the first session to release, so a sweep that finds none costs no copy
    // and leaves the state untouched.
    if (!released) sessions = state()->sessions;
    released = true;
    sessions[i] = summaryOnly(*session);
    // The next use loads the session again and enters a new time; until then a summary needs none.
    lastUse_.erase(used);
  }
  if (released) store_.replaceQuietly(withSessions(*state(), std::move(sessions)));
}

// Here an empty result means success, also when the session was whole already, and a text is the
// reason for failure. That is the reverse of ensureWhole, which turns it into a bool.
std::optional<std::string> SessionStore::loadSession(std::string_view sessionId) {
  std::optional<std::size_t> index = indexOf(sessionId);
  if (!index) return "no session with id " + std::string(sessionId);
  if (!isSummaryOnly(*state()->sessions[*index])) return std::nullopt;
  std::string error;
  SessionPtr whole = readStoredSession(writer_, std::string(sessionId), error);
  if (!whole) return error;
  std::vector<SessionPtr> sessions = state()->sessions;
  sessions[*index] = std::move(whole);
  // What the session says is unchanged, only how much of it is in memory, so this goes in without
  // a patch or a save callback.
  store_.replaceQuietly(withSessions(*state(), std::move(sessions)));
  return std::nullopt;
}

// Gives the session as memory holds it, whole or summary. Unlike findSession it neither reads
// storage nor counts as a use.
SessionPtr SessionStore::findSummary(std::string_view sessionId) const {
  return app::findById(state()->sessions, sessionId);
}

// Gives the session whole, or null if it is unknown or cannot be read.
SessionPtr SessionStore::findSession(std::string_view sessionId) {
  std::optional<std::size_t> index = indexOf(sessionId);
  if (!index || !ensureWhole(*index)) return nullptr;
  std::string id(sessionId);
  // Touching comes before the sweep: a session idle for long would otherwise be loaded above and
  // cut back to its summary at once. The final lookup then takes it from the state the sweep left.
  touch(id);
  maybeReleaseIdle();
  return findSummary(id);
}

// Adds an empty session at the front, makes it current and returns its id. The placeholder title
// matters later: mergeSessionParts takes the other copy's title over it.
std::string SessionStore::createSession(app::SaveCallback onSaved) {
  auto session = std::make_shared<ChatSession>();
  session->id = base::newUuid();
  session->title = kNewSessionTitle;
  session->createdAt = now_();
  session->updatedAt = session->createdAt;
  std::string id = session->id;

  std::vector<SessionPtr> sessions;
  sessions.reserve(state()->sessions.size() + 1);
  sessions.push_back(session);
  sessions.insert(sessions.end(), state()->sessions.begin(), state()->sessions.end());
  auto next = withSessions(*state(), std::move(sessions));
  next->currentSessionId = id;

  StorePatch patch;
  // The closing 0 is the position, matching the front of the list built above; the session that
  // was at 0 is now at 1.
  patch.push_back({Kind::Insert, Json::array({"sessions"}), sessionToJson(*session), 0});
  patch.push_back(app::setIdOp("currentSessionId", id));
  touch(id);
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
  return id;
}

// Removes the session and, if it was current, moves on to the first one left, or to none when the
// list is empty.
void SessionStore::deleteSession(std::string_view sessionId, app::SaveCallback onSaved) {
  std::vector<SessionPtr> sessions = state()->sessions;
  StorePatch patch = app::eraseById(sessions, Json::array({"sessions"}), sessionId);
  // With nothing to change, the same state and an empty patch still go to the store, because
  // onSaved has to be handed on. The other methods end their no-change cases this way too.
  if (patch.empty()) return store_.setState(state(), {}, std::move(onSaved));
  lastUse_.erase(std::string(sessionId));
  auto next = withSessions(*state(), std::move(sessions));
  if (state()->currentSessionId == sessionId) {
    next->currentSessionId = app::firstId(next->sessions);
    patch.push_back(app::setIdOp("currentSessionId", next->currentSessionId));
    // The session that becomes current is shown whole.
    if (!next->sessions.empty() && isSummaryOnly(*next->sessions.front())) {
      // Read directly into `next`, which is not published yet. loadSession would work on the
      // current state, where the deleted session is still listed.
      std::string error;
      if (SessionPtr whole = readStoredSession(writer_, next->sessions.front()->id, error))
        next->sessions.front() = std::move(whole);
      else
        base::consoleError("The chat \"" + next->sessions.front()->title +
                           "\" could not be read (" + error + ")");
    }
    if (next->currentSessionId) touch(*next->currentSessionId);
  }
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
}

// An unknown id or an equal title changes nothing. updatedAt stays as it is, so a rename does not
// count as activity.
void SessionStore::renameSession(std::string_view sessionId, std::string title,
                                 app::SaveCallback onSaved) {
  // The title is stored with the rounds: the session is read to be written again.
  if (std::optional<std::size_t> index = indexOf(sessionId); index && !ensureWhole(*index)) {
    // Without its rounds the session cannot be written again in full, so the rename is given up
    // and the reason goes to the callback.
    app::detail::report(writer_, std::move(onSaved), "the chat could not be read");
    return;
  }
  // Copied after ensureWhole, which may just have replaced the list; an earlier copy would still
  // hold the summary.
  std::vector<SessionPtr> sessions = state()->sessions;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i]->id != sessionId) continue;
    if (sessions[i]->title == title) break;
    // The copy starts without the stored mark, and that is what makes savedStateParts write this
    // session while the untouched ones are skipped.
    auto renamed = std::make_shared<ChatSession>(*sessions[i]);
    renamed->title = std::move(title);
    StorePatch patch;
    // Reads the title from the renamed session, since `title` itself was moved from on the line
    // before.
    patch.push_back({Kind::Set, pathOf(sessionPath(i), {"title"}), renamed->title});
    sessions[i] = std::move(renamed);
    return store_.setState(withSessions(*state(), std::move(sessions)), std::move(patch),
                           std::move(onSaved));
  }
  store_.setState(state(), {}, std::move(onSaved));
}

// Switches to another session, or to none when given no id. If its rounds cannot be read,
// ensureWhole logs it and the switch goes ahead with the summary.
void SessionStore::setCurrentSession(std::optional<std::string> sessionId,
                                     app::SaveCallback onSaved) {
  if (state()->currentSessionId == sessionId)
    return store_.setState(state(), {}, std::move(onSaved));
  // The current session is shown whole.
  if (sessionId) {
    if (std::optional<std::size_t> index = indexOf(*sessionId)) ensureWhole(*index);
    touch(*sessionId);
  }
  maybeReleaseIdle();
  // Copied after the load and the sweep because both may replace the state; a copy made earlier
  // would bring the old session list back.
  auto next = std::make_shared<SessionState>(*state());
  next->currentSessionId = std::move(sessionId);
  StorePatch patch;
  patch.push_back(app::setIdOp("currentSessionId", next->currentSessionId));
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
}

// Appends a round with one fresh response per model and returns its id, or nothing if the session
// is unknown or cannot be read.
std::optional<std::string> SessionStore::addRound(std::string_view sessionId, std::string message,
                                                  const std::vector<std::string>& llmIds,
                                                  app::SaveCallback onSaved) {
  std::optional<std::size_t> index = indexOf(sessionId);
  if (!index || !ensureWhole(*index)) {
    store_.setState(state(), {}, std::move(onSaved));
    return std::nullopt;
  }
  touch(std::string(sessionId));
  std::vector<SessionPtr> sessions = state()->sessions;
  // The body returns at the end of its first pass, so only the session at *index gets the round.
  // That is also why `message` and onSaved can be moved from inside a loop.
  for (std::size_t i = *index; i < sessions.size(); ++i) {
    auto round = std::make_shared<ChatRound>();
    round->id = base::newUuid();
    round->timestamp = now_();
    // A round holds one response per model: the card, the retry and every stream find a
    // response by its model id, so a second one could never be filled.
    std::set<std::string_view> seen;
    // Ids a, b, a give responses for a and b, in the order they first appear. The views in `seen`
    // point into llmIds, which outlives them.
    for (const std::string& llmId : llmIds)
      if (seen.insert(llmId).second)
        round->responses.push_back(std::make_shared<const ModelResponse>(freshResponse(llmId)));
    round->userMessage = std::move(message);

    auto session = std::make_shared<ChatSession>(*sessions[i]);
    // Noted before the round is added below, after which the list is never empty.
    const bool first = session->rounds.empty();
    StorePatch patch;
    // Push takes an array of new elements, so even a single round is wrapped in one.
    patch.push_back(
        {Kind::Push, pathOf(sessionPath(i), {"rounds"}), Json::array({roundToJson(*round)})});
    if (session->updatedAt != round->timestamp)
      patch.push_back({Kind::Set, pathOf(sessionPath(i), {"updatedAt"}), round->timestamp});
    session->updatedAt = round->timestamp;
    if (first) {
      // Only the first message names the session, so a title given after it is not overwritten by
      // later rounds.
      std::string title = sessionTitleFromMessage(round->userMessage);
      if (title != session->title)
        patch.push_back({Kind::Set, pathOf(sessionPath(i), {"title"}), title});
      session->title = std::move(title);
    }
    // Copied out because the round is moved into the session on the next line.
    std::string id = round->id;
    session->rounds.push_back(std::move(round));
    sessions[i] = std::move(session);
    store_.setState(withSessions(*state(), std::move(sessions)), std::move(patch),
                    std::move(onSaved));
    return id;
  }
  store_.setState(state(), {}, std::move(onSaved));
  return std::nullopt;
}

void SessionStore::updateResponse(std::string_view sessionId, std::string_view roundId,
                                  std::string_view llmId, const ModelResponsePatch& fields,
                                  app::SaveCallback onSaved) {
  std::optional<ResponseAt> at = locate(sessionId, roundId, llmId);
  if (!at) return store_.setState(state(), {}, std::move(onSaved));
  // The empty ops let replaceResponse work out the patch by comparing old and new. A `fields` that
  // changes nothing ends there without a new state.
  replaceResponse(*at, applyResponsePatch(*at->value, fields), {}, std::move(onSaved));
}

// Takes one streamed piece: text, reasoning and dots are added to what is there, while the speed
// and the token total replace the old figures. With "Hel" stored, a piece "lo" makes "Hello" and
// reaches the patch as just "lo".
void SessionStore::appendContent(std::string_view sessionId, std::string_view roundId,
                                 std::string_view llmId, std::string_view text,
                                 const std::vector<SpeedDot>& dots, std::int64_t currentTps,
                                 std::int64_t totalTokens, app::SaveCallback onSaved,
                                 std::string_view reasoning) {
  std::optional<ResponseAt> at = locate(sessionId, roundId, llmId);
  if (!at) return store_.setState(state(), {}, std::move(onSaved));
  ModelResponse next = *at->value;
  next.content += text;
  next.reasoning += reasoning;
  next.speedDots.insert(next.speedDots.end(), dots.begin(), dots.end());
  next.currentTps = currentTps;
  next.totalTokens = totalTokens;
  // Also moves a pending answer on. hasLiveAnswer then keeps its session in memory, and a merge
  // compares it by length of content.
  next.status = ResponseStatus::Streaming;
  replaceResponse(*at, std::move(next), {}, std::move(onSaved));
}

// Ends the answer and sets its totals; the text streamed so far is not touched.
void SessionStore::finalizeResponse(std::string_view sessionId, std::string_view roundId,
                                    std::string_view llmId, std::int64_t totalTime,
                                    std::int64_t avgTps, app::SaveCallback onSaved) {
  std::optional<ResponseAt> at = locate(sessionId, roundId, llmId);
  if (!at) return store_.setState(state(), {}, std::move(onSaved));
  ModelResponse next = *at->value;
  next.status = ResponseStatus::Done;
  next.totalTime = totalTime;
  next.avgTps = avgTps;
  replaceResponse(*at, std::move(next), {}, std::move(onSaved));
}

void SessionStore::setResponseError(std::string_view sessionId, std::string_view roundId,
                                    std::string_view llmId, std::string message,
                                    app::SaveCallback onSaved) {
  std::optional<ResponseAt> at = locate(sessionId, roundId, llmId);
  if (!at) return store_.setState(state(), {}, std::move(onSaved));
  ModelResponse next = *at->value;
  // Counts as ended just like Done, for the idle sweep and for merging. Whatever text arrived
  // before the error stays.
  next.status = ResponseStatus::Error;
  next.error = std::move(message);
  replaceResponse(*at, std::move(next), {}, std::move(onSaved));
}

void SessionStore::resetResponse(std::string_view sessionId, std::string_view roundId,
                                 std::string_view llmId, app::SaveCallback onSaved) {
  std::optional<ResponseAt> at = locate(sessionId, roundId, llmId);
  if (!at) return store_.setState(state(), {}, std::move(onSaved));
  // Keeps the model id, by which locate finds the response again when the new answer streams in.
  ModelResponse fresh = freshResponse(at->value->llmId);
  // One op for the whole response: a fresh response also drops members this version does not
  // know, which a field-by-field patch would leave in the mirror.
  StorePatch ops;
  // The path is empty because it is relative to the response; replaceResponse puts the full path
  // in front, so the op sets the response itself.
  ops.push_back({Kind::Set, Json::array(), responseToJson(fresh)});
  replaceResponse(*at, std::move(fresh), std::move(ops), std::move(onSaved));
}

// Replaces the whole state with an empty patch: nothing here works out what changed.
void SessionStore::setState(StatePtr next, app::SaveCallback onSaved) {
  store_.setState(std::move(next), {}, std::move(onSaved));
}

// Finds a response by session, round and model, loading the session first if needed and counting
// as a use. The outer loop leaves on its first pass, so a round id is looked up in the named
// session alone.
std::optional<SessionStore::ResponseAt> SessionStore::locate(std::string_view sessionId,
                                                             std::string_view roundId,
                                                             std::string_view llmId) {
  std::optional<std::size_t> index = indexOf(sessionId);
  if (!index || !ensureWhole(*index)) return std::nullopt;
  touch(std::string(sessionId));
  // Bound after ensureWhole, because the result points into this list without owning anything.
  // Callers go straight on to replaceResponse, with no state change in between.
  const auto& sessions = state()->sessions;
  for (std::size_t s = *index; s < sessions.size(); ++s) {
    const auto& rounds = sessions[s]->rounds;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
      if (rounds[r]->id != roundId) continue;
      const auto& responses = rounds[r]->responses;
      for (std::size_t k = 0; k < responses.size(); ++k)
        if (responses[k]->llmId == llmId) return ResponseAt{s, r, k, responses[k].get()};
      return std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Puts `next` in the place of the response at `at`. Without `ops` the patch comes from
// diffResponse; given ones have paths relative to the response.
void SessionStore::replaceResponse(const ResponseAt& at, ModelResponse next, StorePatch ops,
                                   app::SaveCallback onSaved) {
  // An equal response gives no new state and no patch, just the callback passed on.
  if (next == *at.value) return store_.setState(state(), {}, std::move(onSaved));
  // The second response in the fourth round of the first session is ["sessions", 0, "rounds", 3,
  // "responses", 1].
  const Json path =
      Json::array({"sessions", at.session, "rounds", at.round, "responses", at.response});
  StorePatch patch;
  if (ops.empty()) {
    // Has to run before `next` is moved into the new round further down.
    diffResponse(path, *at.value, next, patch);
  } else {
    for (PatchOp& op : ops) {
      Json full = path;
      for (const Json& step : op.path)
        full.push_back(step);
      op.path = std::move(full);
      patch.push_back(std::move(op));
    }
  }

  // Copy the path down to the response; everything beside it stays shared.
  const ChatSession& oldSession = *state()->sessions[at.session];
  const ChatRound& oldRound = *oldSession.rounds[at.round];
  // Copying a round copies pointers to its responses, not their text, so a streamed piece stays
  // cheap in a long session.
  auto round = std::make_shared<ChatRound>(oldRound);
  round->responses[at.response] = std::make_shared<const ModelResponse>(std::move(next));
  auto session = std::make_shared<ChatSession>(oldSession);
  session->rounds[at.round] = std::move(round);
  std::vector<SessionPtr> sessions = state()->sessions;
  sessions[at.session] = std::move(session);
  store_.setState(withSessions(*state(), std::move(sessions)), std::move(patch),
                  std::move(onSaved));
}

namespace {

// Members this version does not know are kept in `extra` and written back after the two known
// ones, which they cannot replace.
Json fieldsJson(const SessionState& state, DotsForm dots = DotsForm::Objects) {
  Json fields = base::objectWithRoom(2 + (state.extra.is_object() ? state.extra.size() : 0));
  Json sessions = Json::array();
  for (const SessionPtr& session : state.sessions)
    sessions.push_back(sessionToJson(*session, dots));
  fields["sessions"] = std::move(sessions);
  fields["currentSessionId"] = currentIdJson(state.currentSessionId);
  for (auto it = state.extra.begin(); it != state.extra.end(); ++it)
    if (!fields.contains(it.key())) fields[it.key()] = it.value();
  return fields;
}

}  // namespace

Json SessionStore::toFields(const SessionState& state) {
  return fieldsJson(state, DotsForm::Objects);
}

// The full text of the state as far as memory holds it. The loop relies on savedStateParts giving
// one part per session in the same order, so that index i means the same session in both lists.
std::string SessionStore::savedStateText(const SessionState& state) {
  app::RecordParts parts = savedStateParts(state);
  // A session read from storage is in memory whole even though a write need not carry it.
  for (std::size_t i = 0; i < parts.parts.size(); ++i)
    if (!parts.parts[i].text && !isSummaryOnly(*state.sessions[i]))
      parts.parts[i].text = sessionText(*state.sessions[i]);
  return app::joinRecordParts(parts);
}

namespace {

// How far an answer has come: pending, then streaming, then ended (done or error). An answer only
// moves forward (a retry replaces it by a fresh one), and its text only grows while it streams.
int progress(const ModelResponse& response) {
  switch (response.status) {
    case ResponseStatus::Pending:
      return 0;
    case ResponseStatus::Streaming:
      return 1;
    case ResponseStatus::Done:
    case ResponseStatus::Error:
      return 2;
  }
  // Reached only by a status value outside the four named ones, which then counts as not begun.
  return 0;
}

// Done beats streaming whatever the lengths. Of two streaming answers, 40 characters beat 25, and
// equal lengths keep ours. Two ended answers also keep ours, even if their texts differ.
bool furtherThan(const ModelResponse& theirs, const ModelResponse& ours) {
  int a = progress(theirs), b = progress(ours);
  if (a != b) return a > b;
  return a == 1 && theirs.content.size() > ours.content.size();
}

// `ours` with every answer of `theirs` that has come further (each writer holds a stale copy of
// the rounds the other one is streaming into); null when ours is as far in every answer.
RoundPtr furtherRound(const RoundPtr& ours, const ChatRound& theirs) {
  // Copied at the first answer that gains, so `ours` is never changed and null tells the caller to
  // keep it. Answers are paired by model id, as their positions may differ.
  std::shared_ptr<ChatRound> merged;
  for (std::size_t i = 0; i < ours->responses.size(); ++i) {
    const ResponsePtr& mine = ours->responses[i];
    for (const ResponsePtr& other : theirs.responses) {
      if (other->llmId != mine->llmId || !furtherThan(*other, *mine)) continue;
      if (!merged) merged = std::make_shared<ChatRound>(*ours);
      merged->responses[i] = other;
    }
  }
  return merged;
}

}  // namespace

// Joins two stored texts of one session, starting from ours: rounds only they have are added, and
// shared rounds take their further answers. Gives nothing if either text is not a JSON object.
std::optional<app::MergedPart> SessionStore::mergeSessionParts(std::string_view ours,
                                                               std::string_view theirs) {
  std::optional<Json> oursJson = base::parseJson(ours);
  std::optional<Json> theirsJson = base::parseJson(theirs);
  if (!oursJson || !oursJson->is_object() || !theirsJson || !theirsJson->is_object())
    return std::nullopt;
  ChatSession merged = sessionFromJson(*oursJson);
  ChatSession other = sessionFromJson(*theirsJson);
  // Maps a round id to its position in merged.rounds. Added rounds go to the end, so these
  // positions hold through the loop, and the sort must wait until it is over.
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < merged.rounds.size(); ++i)
    index.emplace(merged.rounds[i]->id, i);
  bool changed = false;
  bool added = false;
  for (const RoundPtr& round : other.rounds) {
    auto found = index.find(round->id);
    if (found == index.end()) {
      merged.rounds.push_back(round);
      added = changed = true;
    } else if (RoundPtr further = furtherRound(merged.rounds[found->second], *round)) {
      merged.rounds[found->second] = std::move(further);
      changed = true;
    }
  }
  // Rounds at 100 and 300 with an added one at 200 end up as 100, 200, 300. The sort is stable, so
  // of rounds with equal times ours come first.
  if (added)
    std::stable_sort(
        merged.rounds.begin(), merged.rounds.end(),
        [](const RoundPtr& a, const RoundPtr& b) { return a->timestamp < b->timestamp; });
  // Their title is taken only while ours is still the placeholder; if both sides have a real
  // title, ours stays.
  if (merged.title == kNewSessionTitle && other.title != kNewSessionTitle) {
    merged.title = other.title;
    changed = true;
  }
  if (other.updatedAt > merged.updatedAt) {
    merged.updatedAt = other.updatedAt;
    changed = true;
  }
  // Nothing to take: our own text as it is, so the storage sees that the two agree.
  auto text = changed ? sessionText(merged) : std::make_shared<const std::string>(ours);
  return app::MergedPart{std::move(text), sessionSummaryText(merged)};
}

// Splits the state into a prefix, one part per session and a suffix, so that a save can leave out
// the text of sessions that did not change.
app::RecordParts SessionStore::savedStateParts(const SessionState& state) {
  app::RecordParts parts;
  parts.merge = &SessionStore::mergeSessionParts;
  // Joined, the pieces read {"sessions":[A,B],"currentSessionId":"x"} with any extra members
  // before the last brace, which is the shape fromFields expects.
  parts.prefix = "{\"sessions\":[";
  parts.separator = ",";
  parts.parts.reserve(state.sessions.size());
  for (const SessionPtr& session : state.sessions) {
    // A session as the storage holds it is not written again (and may not be in memory).
    if (isSummaryOnly(*session) || session->text.stored())
      parts.parts.push_back({session->id, nullptr, nullptr, true});
    else
      parts.parts.push_back({session->id, sessionText(*session), sessionSummaryText(*session)});
  }
  std::string& out = parts.suffix;
  out = "],\"currentSessionId\":";
  out += base::dumpJson(currentIdJson(state.currentSessionId));
  for (auto it = state.extra.begin(); it != state.extra.end(); ++it) {
    // Both names are already written by hand, and a second member of the same name would make the
    // object ambiguous.
    if (it.key() == "sessions" || it.key() == "currentSessionId") continue;
    out += ',';
    // The name goes through dumpJson as well, so quotes and special characters in it are escaped.
    out += base::dumpJson(Json(it.key()));
    out += ':';
    out += base::dumpJson(it.value());
  }
  out += '}';
  return parts;
}

// Reads a record leniently: a `sessions` that is not an array gives an empty list, entries that
// are not objects are skipped, and a current id that is not a string counts as none.
SessionState SessionStore::fromFields(const Json& fields) {
  SessionState state;
  if (const Json* sessions = base::findMember(fields, "sessions");
      sessions && sessions->is_array()) {
    for (const Json& session : *sessions)
      if (session.is_object())
        state.sessions.push_back(std::make_shared<const ChatSession>(sessionFromJson(session)));
  }
  if (const Json* current = base::findMember(fields, "currentSessionId");
      current && current->is_string())
    state.currentSessionId = current->get<std::string>();
  // Kept so that fieldsJson and savedStateParts can write them back; otherwise a save would lose
  // them.
  state.extra = base::unknownMembers(fields, {"sessions", "currentSessionId"});
  return state;
}

}  // namespace kivotra::chat
