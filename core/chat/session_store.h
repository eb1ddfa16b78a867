#pragma once
// SessionStore: the chat conversations, in the record "kivotra-sessions" (version 0, saved fields
// `sessions` and `currentSessionId`).
//
// While answers stream, the chat changes one response per display frame per model. An operation
// therefore copies only the path from the state to that response (the sessions list, one
// session, its rounds list, one round, one response) and shares everything else with the
// previous state. The record is handed to the storage writer in parts, one per session, each
// the session's cached text: the writer serialises only what changed, and writes only the
// sessions whose text is new. Listeners are told each change as a StorePatch as well, which the
// view bridge forwards to the UI's mirror without comparing states: a streamed frame is an
// append to one response's text.
//
// A long history does not stay in memory. When the record is stored in parts, the store starts
// from the index of its parts: every session by its summary (see ChatSession), and the current
// one whole. A session is read from storage when an operation needs its rounds (findSession,
// and every operation on it), and a session that no operation used for kIdleMs goes back to its
// summary once everything is saved. A session read from storage is marked as stored, so a write
// does not carry it until it changes.
//
// Members are for the main thread only, unless noted.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app/persistent_store.h"
#include "core/app/store_patch.h"
#include "core/base/json.h"
#include "core/chat/session_records.h"

namespace kivotra::chat {

// The store's state; sessions are immutable and shared between states.
struct SessionState {
  std::vector<SessionPtr> sessions;  // newest-created first
  std::optional<std::string> currentSessionId;
  Json extra = Json::object();  // saved fields this version does not know, written back as read
};

class SessionStore {
 public:
  static constexpr const char* kRecordName = "kivotra-sessions";
  static constexpr int kVersion = 0;
  // A session unused this long leaves memory again (its summary stays).
  static constexpr std::int64_t kIdleMs = 10 * 60 * 1000;
  // Idle sessions are looked for at most this often, when an operation reads a session.
  static constexpr std::int64_t kSweepIntervalMs = 60 * 1000;

  using StatePtr = std::shared_ptr<const SessionState>;
  using Listener = app::PersistentStore<SessionState>::Listener;
  using ListenerId = app::PersistentStore<SessionState>::ListenerId;
  // Milliseconds since the epoch: the time that records are stamped with.
  using Clock = std::function<std::int64_t()>;

  // Creates the store and loads it from its record. `writer` must outlive it; `now` defaults to
  // the system clock.
  explicit SessionStore(app::RecordWriter& writer, Clock now = {});

  // The current state.
  const StatePtr& state() const { return store_.state(); }

  // The session with `sessionId`, whole: read from storage when only its summary is in memory.
  // Null when there is no such session or it cannot be read (the console hears why).
  SessionPtr findSession(std::string_view sessionId);

  // The session with `sessionId` as it is in memory (possibly its summary only), or null.
  SessionPtr findSummary(std::string_view sessionId) const;

  // Reads the session from storage when only its summary is in memory; nullopt when it is whole
  // (or was read), else why it cannot be read.
  std::optional<std::string> loadSession(std::string_view sessionId);

  // Whether every session in memory could leave it now (nothing waits to be saved). For tests.
  bool allSaved() const { return store_.allSaved(); }

  // Sends every session that no operation used for kIdleMs back to its summary, if everything is
  // saved (the current session and sessions with a streaming answer stay whole). Runs by itself
  // at most every kSweepIntervalMs; public for tests.
  void releaseIdleSessions();

  // Puts a new empty session titled "新对话" first and makes it current; returns its id.
  std::string createSession(app::SaveCallback onSaved = {});

  // Removes a session; when it was current, the first remaining one (or none) becomes current.
  void deleteSession(std::string_view sessionId, app::SaveCallback onSaved = {});

  // Sets a session's title, leaving `updatedAt` as it is.
  void renameSession(std::string_view sessionId, std::string title, app::SaveCallback onSaved = {});

  // Sets `currentSessionId` (null for none); the id is not checked.
  void setCurrentSession(std::optional<std::string> sessionId, app::SaveCallback onSaved = {});

  // Appends a round with one fresh response per model (a repeated model id counts once) and
  // stamps the session's `updatedAt`; the first round also gives the session its title.
  // Returns the round's id, or nullopt when there is no such session.
  std::optional<std::string> addRound(std::string_view sessionId, std::string message,
                                      const std::vector<std::string>& llmIds,
                                      app::SaveCallback onSaved = {});

  // Lays `fields` over one response.
  void updateResponse(std::string_view sessionId, std::string_view roundId, std::string_view llmId,
                      const ModelResponsePatch& fields, app::SaveCallback onSaved = {});

  // Appends streamed text (and reasoning) and dots to one response, sets its current speed and
  // token estimate, and marks it "streaming".
  void appendContent(std::string_view sessionId, std::string_view roundId, std::string_view llmId,
                     std::string_view text, const std::vector<SpeedDot>& dots,
                     std::int64_t currentTps, std::int64_t totalTokens,
                     app::SaveCallback onSaved = {}, std::string_view reasoning = {});

  // Marks one response "done" with its total time and average speed.
  void finalizeResponse(std::string_view sessionId, std::string_view roundId,
                        std::string_view llmId, std::int64_t totalTime, std::int64_t avgTps,
                        app::SaveCallback onSaved = {});

  // Marks one response "error" with `message`, keeping its text, dots and measurements.
  void setResponseError(std::string_view sessionId, std::string_view roundId,
                        std::string_view llmId, std::string message,
                        app::SaveCallback onSaved = {});

  // Replaces one response by a fresh one of the same model.
  void resetResponse(std::string_view sessionId, std::string_view roundId, std::string_view llmId,
                     app::SaveCallback onSaved = {});

  // Replaces the whole state (saved like any change; listeners get no patch).
  void setState(StatePtr next, app::SaveCallback onSaved = {});

  // Calls `listener` after every change with the new and the previous state and the change's
  // patch (paths from the root of the saved fields).
  ListenerId subscribe(Listener listener) { return store_.subscribe(std::move(listener)); }

  // Stops calling a listener; unknown ids are ignored.
  void unsubscribe(ListenerId id) { store_.unsubscribe(id); }

  // How loading went, and whether changes reach the storage.
  app::LoadOutcome loadOutcome() const { return store_.loadOutcome(); }
  bool persistent() const { return store_.persistent(); }

  // The saved fields of `state` as a JSON object; a session whose rounds are in storage only
  // shows none. Any thread (reads immutable data only).
  static Json toFields(const SessionState& state);

  // The compact JSON text of toFields(state), reusing the cached texts of sessions and rounds;
  // throws std::invalid_argument when a session is not whole in memory. Any thread.
  static std::string savedStateText(const SessionState& state);

  // The same text in parts, one per session keyed by its id, each the session's cached text with
  // its summary: a write of the record then carries only the sessions whose text is new. A
  // session the storage holds as it is (summary only, or read and unchanged) is a stored part.
  // Any thread.
  static app::RecordParts savedStateParts(const SessionState& state);

  // One session as two writers of the record changed it (the window and `kivotra chat` on one
  // data folder): `ours` with every round of `theirs` it lacks, in time order (rounds are only
  // ever appended, so one missing here is new there); in a round both have, each answer as far
  // as either got it (pending, streaming with the longer text, ended; between two ended answers
  // ours). The title is ours unless ours is still the default, `updatedAt` the later one.
  // Nullopt when either text is not a session. Any thread.
  static std::optional<app::MergedPart> mergeSessionParts(std::string_view ours,
                                                          std::string_view theirs);

  // The state stored as `fields`: sessions that are not objects are dropped, a missing or
  // malformed `currentSessionId` reads as none, statuses are loaded as they were saved.
  static SessionState fromFields(const Json& fields);

 private:
  // The sessions of a record stored in parts, from the parts' index; the current one whole.
  // Parts stored without a summary (by an older version) are read once and given one.
  static void adoptPartIndex(SessionState& state, const app::PartIndexRead& index,
                             app::RecordWriter& writer);
  // The session read from the part `id` of the record, marked as stored; null and `error` when
  // it cannot be.
  static SessionPtr readStoredSession(app::RecordWriter& writer, const std::string& id,
                                      std::string& error);
  // The position of the session in the current state.
  std::optional<std::size_t> indexOf(std::string_view sessionId) const;
  // Makes sure the session at `index` is whole; false when it cannot be read.
  bool ensureWhole(std::size_t index);
  // Notes that an operation used the session.
  void touch(const std::string& sessionId);
  // releaseIdleSessions when kSweepIntervalMs passed since the last time.
  void maybeReleaseIdle();

  struct ResponseAt;

  // The response of model `llmId` in the given round and session, if all three exist.
  // The session is read from storage when only its summary is in memory.
  std::optional<ResponseAt> locate(std::string_view sessionId, std::string_view roundId,
                                   std::string_view llmId);
  // Puts `next` in place of the response at `at`, described by `ops` (paths relative to the
  // response; none: the ops are found by comparing the two values). A value equal to the
  // current one changes nothing.
  void replaceResponse(const ResponseAt& at, ModelResponse next, app::StorePatch ops,
                       app::SaveCallback onSaved);

  Clock now_;
  app::RecordWriter& writer_;
  app::PersistentStore<SessionState> store_;
  // Whether the record was loaded from its part index: only then are the parts of every session
  // in storage, so a session may go back to its summary.
  bool partsInStorage_ = false;
  std::unordered_map<std::string, std::int64_t> lastUse_;  // by session id; whole sessions only
  std::int64_t lastSweep_ = 0;
};

}  // namespace kivotra::chat
