/*
 * Turns a stored record into the fields a store starts from, and a state's text back into a record
 * for the writer. Loading checks that storage is available, tries the part index when asked, then
 * falls back to the whole record; the outcome it ends with decides whether the store may write
 * later. Records that exist but cannot be used are also noted with the writer. Saving wraps the
 * state text in the record's object and hands a serializer to the writer, while results for
 * callers go through the writer's loop.
 */
#include "core/app/persistent_store.h"

#include <exception>

#include "core/base/console.h"
#include "core/base/json_util.h"

namespace kivotra::app::detail {

namespace {

// Whether the record is of `version` (or says none).
bool sameVersion(const Json& record, int version) {
  // A record whose version is absent or not a number counts as matching, so it is loaded as it
  // stands and never migrated. Comparing as doubles makes 2.0 match 2, while 2.5 does not.
  const Json* saved = base::findMember(record, "version");
  return saved == nullptr || !saved->is_number() ||
         saved->get<double>() == static_cast<double>(version);
}

// A load problem on the console, unless the writer's owner tells of all of them at once.
void tellLoadProblem(const RecordWriter& writer, const std::string& text) {
  if (!writer.collectsLoadProblems()) base::consoleError(text);
}

LoadResult readFailed(const RecordWriter& writer, const std::string& name,
                      const std::string& error) {
  // The record is there but unreadable: writing over it at the next change could destroy
  // data that a later start might still read, so this store keeps its changes in memory.
  tellLoadProblem(writer,
                  "The record \"" + name + "\" could not be read (" + error +
                      "); the store starts from its defaults and keeps changes in memory only");
  return {LoadOutcome::ReadFailed, Json::object(), std::nullopt, error};
}

}  // namespace

namespace {

LoadResult load(RecordWriter& writer, const std::string& name, int version,
                const MigrateFn& migrate, bool byPartIndex) {
  if (!writer.available()) return {LoadOutcome::StorageUnavailable, Json::object()};
  if (byPartIndex) {
    // NotParted matches neither test below and falls through to the whole read, as does a frame
    // that is not a JSON object.
    PartIndexRead index = writer.readPartIndex(name);
    if (index.status == PartIndexRead::Status::Failed) return readFailed(writer, name, index.error);
    if (index.status == PartIndexRead::Status::Parted) {
      std::optional<Json> frame = base::parseJson(index.frame);
      // A frame of another version is migrated from the whole record, below.
      if (frame && frame->is_object() && sameVersion(*frame, version)) {
        Json state = Json::object();
        if (const Json* saved = base::findMember(*frame, "state"); saved && saved->is_object())
          state = *saved;
        // The index travels with the frame's fields so that the store can hand it to
        // adoptPartIndex once its state is built.
        return {LoadOutcome::Loaded, std::move(state), std::move(index)};
      }
    }
  }
  RecordRead read = writer.read(name);
  if (read.status == RecordRead::Status::Missing) return {LoadOutcome::Missing, Json::object()};
  if (read.status == RecordRead::Status::Failed) return readFailed(writer, name, read.error);
  std::optional<Json> record = base::parseJson(read.text);
  if (!record || !record->is_object())
    return {LoadOutcome::Unparsable, Json::object(), std::nullopt,
            record ? "it is not a JSON object" : "it is not JSON"};

  // A missing or non-object state leaves this empty, so merging it later keeps every default.
  Json state = Json::object();
  if (const Json* saved = base::findMember(*record, "state"); saved && saved->is_object())
    state = *saved;
  if (sameVersion(*record, version)) return {LoadOutcome::Loaded, std::move(state)};
  const Json* savedVersion = base::findMember(*record, "version");
  // The pointer is safe to use here: sameVersion is false only when the version is present and a
  // number.
  double from = savedVersion->get<double>();
  // A store's migration decides what it can convert (some read any version); without one, the
  // record is left as it is, for the program that wrote it.
  const bool newer = from > version;
  if (!migrate) {
    tellLoadProblem(writer, "The stored state of \"" + name + "\" (version " +
                                base::dumpJson(*savedVersion) +
                                ") could not be migrated to version " + std::to_string(version) +
                                " because the store has no migration function" +
                                "; it starts from its defaults and the record is left as it is");
    // With stored version 5 and program version 3 this reads "it was written by a newer version of
    // the program (version 5, this program reads version 3)".
    std::string problem = newer ? "it was written by a newer version of the program ("
                                : "it is of a version this program cannot convert (";
    problem += "version " + base::dumpJson(*savedVersion) + ", this program reads version " +
               std::to_string(version) + ")";
    return {LoadOutcome::VersionNotMigrated, Json::object(), std::nullopt, std::move(problem)};
  }
  // The state is moved into the migration, so after a throw nothing of it is reused and the result
  // carries empty fields.
  try {
    Json migrated = migrate(std::move(state), from);
    if (!migrated.is_object()) migrated = Json::object();
    return {LoadOutcome::Migrated, std::move(migrated)};
  } catch (const std::exception& e) {
    tellLoadProblem(
        writer, "The stored state of \"" + name + "\" (version " + base::dumpJson(*savedVersion) +
                    ") could not be migrated: " + e.what() + "; it starts from its defaults");
    return {LoadOutcome::MigrationFailed, Json::object(), std::nullopt,
            std::string("it could not be converted from version ") + base::dumpJson(*savedVersion) +
                ": " + e.what()};
  }
}

}  // namespace

LoadResult loadRecord(RecordWriter& writer, const std::string& name, int version,
                      const MigrateFn& migrate, bool byPartIndex) {
  LoadResult result = load(writer, name, version, migrate, byPartIndex);
  // Missing and StorageUnavailable are not noted, since neither found a record that had to be left
  // alone. The last value singles out a failed read from a record that was read but not usable.
  if (recordUnread(result.outcome))
    writer.noteUnread({name, result.problem, result.outcome == LoadOutcome::ReadFailed});
  return result;
}

Json mergeFields(Json defaults, const Json& loaded) {
  if (!defaults.is_object()) defaults = Json::object();
  if (!loaded.is_object()) return defaults;
  // Members are replaced whole: defaults {"a":{"x":1,"y":2}} with loaded {"a":{"x":5}} give
  // {"a":{"x":5}}, without y. Loaded members the defaults lack are added.
  for (auto it = loaded.begin(); it != loaded.end(); ++it)
    defaults[it.key()] = it.value();
  return defaults;
}

std::string recordText(std::string_view stateText, int version) {
  std::string text;
  // The fixed text takes 21 characters, which leaves 11 for the version, enough for any 32-bit int
  // with its sign.
  text.reserve(stateText.size() + 32);
  text += "{\"state\":";
  text += stateText;
  text += ",\"version\":";
  text += std::to_string(version);
  text += '}';
  return text;
}

// Only the prefix and suffix change. The part text pointers pass through untouched, which lets the
// writer recognise unchanged parts, and the joined result equals recordText of the joined state.
RecordParts recordParts(RecordParts stateParts, int version) {
  stateParts.prefix.insert(0, "{\"state\":");
  stateParts.suffix += ",\"version\":";
  stateParts.suffix += std::to_string(version);
  stateParts.suffix += '}';
  return stateParts;
}

std::string dumpFields(const Json& fields) {
  return base::dumpJson(fields);
}

void report(RecordWriter& writer, SaveCallback onSaved, std::optional<std::string> error) {
  if (!onSaved) return;
  // Posting instead of calling means the callback cannot run in the middle of the operation that
  // reports.
  writer.loop().post([onSaved = std::move(onSaved), error = std::move(error)] { onSaved(error); });
}

void warnInMemoryOnly(const std::string& name) {
  base::consoleWarn("Storage is currently unavailable: the change to \"" + name +
                    "\" is kept in memory only and will not be saved");
}

void scheduleWrite(RecordWriter& writer, const std::string& name,
                   RecordWriter::Serializer serialize, SaveCallback onSaved) {
  writer.schedule(name, std::move(serialize), std::move(onSaved));
}

void scheduleWrite(RecordWriter& writer, const std::string& name,
                   RecordWriter::PartsSerializer serialize, SaveCallback onSaved) {
  writer.scheduleParts(name, std::move(serialize), std::move(onSaved));
}

}  // namespace kivotra::app::detail
