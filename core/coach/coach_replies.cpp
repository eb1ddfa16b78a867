/*
 * Describes to a model the JSON it should answer with, and reads its answers back. Both readers
 * first cut one JSON object out of free text, since a reply may wrap it in prose or a code fence,
 * and then check the members they need. Failure is returned as a message string in the variant,
 * not thrown. The member names in the schemas and in the readers have to stay the same.
 */
#include "core/coach/coach_replies.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "core/base/json_util.h"
#include "core/base/text.h"
#include "core/coach/coach_variables.h"

namespace kivotra::coach {
namespace {

constexpr std::string_view kFence = "```";

// Strict schema output expects an object to list all its properties as required and to allow no
// others, so a property added by a caller belongs in both arguments.
Json objectSchema(Json required, Json properties) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["required"] = std::move(required);
  schema["properties"] = std::move(properties);
  return schema;
}

Json typed(const char* type) {
  return Json{{"type", type}};
}

bool startsWithJsonWord(std::string_view text) {
  // Checked first, as the loop reads four characters without looking at the length.
  if (text.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != "json"[i]) return false;
  return true;
}

// The content of the first fenced block, or nullopt when the text has none. Only the first
// three backticks can open one: any later ones lie after its content's start.
std::optional<std::string_view> firstFencedBlock(std::string_view text) {
  std::size_t open = text.find(kFence);
  if (open == std::string_view::npos) return std::nullopt;
  // Example: in "```json\n{}\n```" the content starts at 3, moves to 7 past the word and to 8 past
  // the line break; the closing fence is at 11, so the result is "{}\n".
  std::size_t start = open + kFence.size();
  if (startsWithJsonWord(text.substr(start))) start += 4;
  while (std::size_t n = base::whitespaceLengthAt(text, start))
    start += n;
  std::size_t close = text.find(kFence, start);
  // An unclosed fence counts as no block, so extractJsonObject searches the whole reply instead.
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(start, close - start);
}

std::string textMember(const Json& object, const char* name) {
  const Json* member = base::findMember(object, name);
  return member && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

Json judgeSchema() {
  Json score = typed("number");
  score["minimum"] = 0;
  score["maximum"] = 1;
  Json properties = Json::object();
  properties["score"] = std::move(score);
  properties["passed"] = typed("boolean");
  properties["reason"] = typed("string");
  return objectSchema(Json::array({"score", "passed", "reason"}), std::move(properties));
}

// The schema asks for both members, but readOptimizerReply insists only on a usable
// "improvedPrompt".
Json optimizerSchema() {
  Json properties = Json::object();
  properties["analysis"] = typed("string");
  properties["improvedPrompt"] = typed("string");
  return objectSchema(Json::array({"analysis", "improvedPrompt"}), std::move(properties));
}

Json jsonSchemaFormat(std::string_view name, const Json& schema) {
  Json jsonSchema = Json::object();
  jsonSchema["name"] = std::string(name);
  jsonSchema["strict"] = true;
  jsonSchema["schema"] = schema;
  Json format = Json::object();
  format["type"] = "json_schema";
  format["json_schema"] = std::move(jsonSchema);
  Json overrides = Json::object();
  overrides["response_format"] = std::move(format);
  return overrides;
}

std::optional<Json> extractJsonObject(std::string_view text) {
  std::string_view search = firstFencedBlock(text).value_or(text);
  // Takes everything from the first opening to the last closing brace: in 'Sure: {"a":1}' that is
  // 6 to 12, seven characters. Two objects side by side give one span that is not a single JSON
  // value.
  std::size_t first = search.find('{');
  std::size_t last = search.rfind('}');
  // A closing brace before the first opening one would make the length below wrap around.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first)
    return std::nullopt;
  std::optional<Json> parsed = base::parseJson(search.substr(first, last - first + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// nullopt means the candidate is accepted. With {{a}} and {{b}} in the prompt and only {{b}} in
// the candidate, the message names {{a}}; variables new in the candidate are no reason to reject
// it.
std::optional<std::string> checkCandidate(std::string_view prompt, std::string_view candidate) {
  if (candidate.empty()) return std::string(kNoCandidate);
  std::vector<std::string> kept = listVariables(candidate);
  std::set<std::string> keptNames(kept.begin(), kept.end());
  std::vector<std::string> lost;
  for (const std::string& name : listVariables(prompt))
    if (!keptNames.count(name) && std::find(lost.begin(), lost.end(), name) == lost.end())
      lost.push_back(name);
  if (lost.empty()) return std::nullopt;
  std::string message = kCandidateLostVariables;
  for (std::size_t i = 0; i < lost.size(); ++i) {
    if (i > 0) message += "、";
    message += "{{" + lost[i] + "}}";
  }
  return message;
}

std::variant<JudgeVerdict, std::string> readJudgeReply(std::string_view reply) {
  std::optional<Json> object = extractJsonObject(reply);
  // These pointers lead into `object`, which must outlive them.
  const Json* score = object ? base::findMember(*object, "score") : nullptr;
  const Json* reason = object ? base::findMember(*object, "reason") : nullptr;
  if (!score || !score->is_number() || !reason || !reason->is_string())
    return std::string(kJudgeReplyInvalid);
  // A score out of range is pulled in rather than refused: 1.4 becomes 1 and -0.2 becomes 0.
  return JudgeVerdict{std::clamp(score->get<double>(), 0.0, 1.0), reason->get<std::string>()};
}

std::variant<OptimizerProposal, std::string> readOptimizerReply(std::string_view reply,
                                                                std::string_view prompt) {
  std::optional<Json> object = extractJsonObject(reply);
  if (!object) return std::string(kOptimizerReplyInvalid);
  // Trimmed before the check, so a prompt of nothing but whitespace is refused as empty.
  std::string candidate(base::trimWhitespace(textMember(*object, "improvedPrompt")));
  if (std::optional<std::string> rejected = checkCandidate(prompt, candidate)) return *rejected;
  return OptimizerProposal{textMember(*object, "analysis"), std::move(candidate)};
}

}  // namespace kivotra::coach
