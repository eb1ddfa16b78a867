/*
 * Writes the coach state as one JSON document cut into keyed parts: for each task a head, one part
 * per round and a tail, to be read in order between prefix and suffix. Texts are cached by the
 * address of their record, so a call writes only records whose text the previous call did not
 * leave behind. This relies on records being replaced, not changed in place. Each call fills a new
 * cache generation, partly from the last one, and swaps it in at the end under the lock.
 */
#include "core/coach/coach_record_parts.h"

#include <set>
#include <string_view>

#include "core/base/json_util.h"
#include "core/coach/record_fields.h"

namespace kivotra::coach {
namespace {

// `value` is finished JSON text and is appended as it stands, which lets textAroundList open a
// list with a bare "[". Only the name is quoted and escaped here.
void appendMember(std::string& out, bool& first, std::string_view name, const std::string& value) {
  if (!first) out += ',';
  first = false;
  out += base::dumpJson(Json(std::string(name)));
  out += ':';
  out += value;
}

// The text of `record` as toJson writes it, cut around the list member `listName`: the head ends
// with `"listName":[`, the tail begins with `]`.
template <typename Record>
std::pair<std::string, std::string> textAroundList(const detail::FieldRules<Record>& rules,
                                                   const Record& record,
                                                   std::string_view listName) {
  std::string head = "{";
  std::string tail = "]";
  std::string* out = &head;
  bool first = true;
  for (const auto& rule : rules) {
    // From here on members go to the tail, and as `first` is already false they start with a
    // comma: members a, the list and b give `{"a":1,"iterations":[` and `],"b":2}`. `listName`
    // must be one of the rules, or the head would never open the list.
    if (rule.name == listName) {
      appendMember(head, first, rule.name, "[");
      out = &tail;
      continue;
    }
    if (std::optional<Json> value = rule.get(record))
      appendMember(*out, first, rule.name, base::dumpJson(*value));
  }
  // An extra member that bears the name of a rule is left out, so that no key is written twice.
  for (auto it = record.extra.begin(); it != record.extra.end(); ++it)
    if (detail::findRule(rules, it.key()) == nullptr)
      appendMember(*out, first, it.key(), base::dumpJson(it.value()));
  tail += '}';
  return {std::move(head), std::move(tail)};
}

// A part key that no earlier part of the record has: ids are unique in practice, but a record
// written elsewhere may repeat one.
std::string uniqueKey(std::set<std::string>& used, std::string key) {
  // The first use keeps the key and repeats get "#2", "#3" and so on. The candidates are checked
  // as well, since a record's own id may already read "a#2".
  if (used.insert(key).second) return key;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = key + "#" + std::to_string(n);
    if (used.insert(candidate).second) return candidate;
  }
}

std::string suffixText(const CoachState& state) {
  // The bracket closes the list that the prefix in savedStateParts opens, so the two texts must
  // change together.
  std::string out = "],\"currentSessionId\":";
  out += state.currentSessionId ? base::dumpJson(Json(*state.currentSessionId)) : "null";
  for (auto it = state.extra.begin(); it != state.extra.end(); ++it) {
    if (it.key() == "sessions" || it.key() == "currentSessionId") continue;
    out += ',';
    out += base::dumpJson(Json(it.key()));
    out += ':';
    out += base::dumpJson(it.value());
  }
  out += '}';
  return out;
}

}  // namespace

app::RecordParts CoachRecordParts::savedStateParts(const CoachState& state) {
  std::lock_guard guard(lock_);
  stats_ = {};
  Generation next;
  app::RecordParts parts;
  parts.prefix = "{\"sessions\":[";
  parts.suffix = suffixText(state);
  std::set<std::string> used;
  for (std::size_t i = 0; i < state.sessions.size(); ++i) {
    const OptimizationTaskPtr& task = state.sessions[i];
    // Refers into `next.tasks` and is used again for the tail after the rounds. It stays valid
    // because iterationText adds only to the other maps of `next`.
    const TaskTexts& texts = taskTexts(task, i > 0, next);
    parts.parts.push_back({uniqueKey(used, task->id), texts.head});
    for (std::size_t j = 0; j < task->iterations.size(); ++j) {
      const OptimizationIterationPtr& round = task->iterations[j];
      parts.parts.push_back(
          {uniqueKey(used, task->id + "/" + round->id), iterationText(round, j > 0, next)});
    }
    // A round with the id "end" has already taken this key; for a task "t" the tail then becomes
    // "t/end#2".
    parts.parts.push_back({uniqueKey(used, task->id + "/end"), texts.tail});
  }
  // Records that left the state leave the cache with this generation.
  last_ = std::move(next);
  return parts;
}

CoachRecordParts::Stats CoachRecordParts::lastStats() const {
  std::lock_guard guard(lock_);
  return stats_;
}

const CoachRecordParts::TaskTexts& CoachRecordParts::taskTexts(const OptimizationTaskPtr& task,
                                                               bool comma, Generation& next) {
  // The leading comma is part of the cached text and so of the key: when the first task is
  // removed, the second moves to the front and its text is written anew without the comma.
  std::pair key{task.get(), comma};
  if (auto found = next.tasks.find(key); found != next.tasks.end()) return found->second;
  if (auto found = last_.tasks.find(key); found != last_.tasks.end())
    return next.tasks.emplace(key, found->second).first->second;
  ++stats_.tasks;
  auto [head, tail] = textAroundList(detail::taskRules(), *task, "iterations");
  if (comma) head.insert(0, ",");
  // The entry keeps the task pointer beside the texts, so the address used as key cannot pass to
  // another task while the entry is cached.
  TaskTexts texts{task, std::make_shared<const std::string>(std::move(head)),
                  std::make_shared<const std::string>(std::move(tail))};
  return next.tasks.emplace(key, std::move(texts)).first->second;
}

const CoachRecordParts::Text& CoachRecordParts::iterationText(
    const OptimizationIterationPtr& iteration, bool comma, Generation& next) {
  std::pair key{iteration.get(), comma};
  if (auto found = next.iterations.find(key); found != next.iterations.end())
    return found->second.text;
  // A round that did not change keeps its text, and the texts of its evaluations are not
  // carried: only a round that changes needs them, and then it is the streaming one, whose
  // evaluations were carried at its last change.
  if (auto found = last_.iterations.find(key); found != last_.iterations.end())
    return next.iterations.emplace(key, found->second).first->second.text;
  ++stats_.iterations;
  auto [text, tail] = textAroundList(detail::iterationRules(), *iteration, "caseEvaluations");
  if (comma) text.insert(0, ",");
  // Commas between evaluations are added here, so their cached texts carry none and the address
  // alone is their key, whatever their position in the round.
  for (std::size_t i = 0; i < iteration->caseEvaluations.size(); ++i) {
    if (i > 0) text += ',';
    text += evaluationText(iteration->caseEvaluations[i], next);
  }
  text += tail;
  Entry<OptimizationIteration> entry{iteration,
                                     std::make_shared<const std::string>(std::move(text))};
  return next.iterations.emplace(key, std::move(entry)).first->second.text;
}

// The returned text belongs to the entry in `next`; the caller appends it at once and keeps no
// reference.
const std::string& CoachRecordParts::evaluationText(const CaseEvaluationPtr& evaluation,
                                                    Generation& next) {
  const CaseEvaluation* key = evaluation.get();
  if (auto found = next.evaluations.find(key); found != next.evaluations.end())
    return *found->second.text;
  if (auto found = last_.evaluations.find(key); found != last_.evaluations.end())
    return *next.evaluations.emplace(key, found->second).first->second.text;
  ++stats_.evaluations;
  Entry<CaseEvaluation> entry{
      evaluation, std::make_shared<const std::string>(base::dumpJson(toJson(*evaluation)))};
  return *next.evaluations.emplace(key, std::move(entry)).first->second.text;
}

}  // namespace kivotra::coach
