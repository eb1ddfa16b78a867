#pragma once
// What the coach model answers and how it is read: the judge's {score, passed, reason} and the
// optimizer's {analysis, improvedPrompt}, the JSON schemas an OpenAI-compatible model is asked
// to answer by, the search of a reply for its JSON object, and the rules a candidate prompt
// must pass. Models wrap their JSON in prose and fences, so nothing here fails on odd input: a
// reply that cannot be used gives the message that says so. Free-threaded.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/json.h"

namespace kivotra::coach {

inline constexpr const char* kJudgeSchemaName = "prompt_case_evaluation";
inline constexpr const char* kOptimizerSchemaName = "prompt_optimization";

inline constexpr const char* kJudgeReplyInvalid = "评估模型返回的 JSON 无效";
inline constexpr const char* kOptimizerReplyInvalid = "优化模型返回的 JSON 无效。";
inline constexpr const char* kNoCandidate = "优化模型没有返回候选提示词。";
inline constexpr const char* kCandidateLostVariables = "候选提示词丢失变量：";

// {"type": "object", "additionalProperties": false, "required": […], "properties": {…}} of the
// judge's reply (score a number from 0 to 1, passed a boolean, reason a string) and of the
// optimizer's (analysis and improvedPrompt, strings).
Json judgeSchema();
Json optimizerSchema();

// What is laid over the request body to ask an OpenAI-compatible model for a reply that matches
// `schema`: {"response_format": {"type": "json_schema", "json_schema": {"name", "strict": true,
// "schema"}}}.
Json jsonSchemaFormat(std::string_view name, const Json& schema);

// The JSON object in a model's reply: the first fenced block (three backticks, optionally
// "json") is searched if there is one, else the whole text; the span from its first "{" to its
// last "}" must parse as an object.
std::optional<Json> extractJsonObject(std::string_view text);

// Why `candidate` cannot replace `prompt`, or nullopt when it can: it is empty, or it lost a
// placeholder name of the prompt (each lost name once, in the prompt's order). New names are
// fine.
std::optional<std::string> checkCandidate(std::string_view prompt, std::string_view candidate);

// An accepted judge reply: its score clamped to 0..1, and its reason.
struct JudgeVerdict {
  double score = 0;
  std::string reason;
};
// The judge's reply read: an object with a numeric score and a text reason, else
// kJudgeReplyInvalid. `passed` is not read: the pass mark is the task's.
std::variant<JudgeVerdict, std::string> readJudgeReply(std::string_view reply);

// An accepted optimizer reply: its analysis ("" when it has none) and the candidate, trimmed.
struct OptimizerProposal {
  std::string analysis;
  std::string improvedPrompt;
};
// The optimizer's reply for the round that evaluated `prompt`, or the message that rejects it.
std::variant<OptimizerProposal, std::string> readOptimizerReply(std::string_view reply,
                                                                std::string_view prompt);

}  // namespace kivotra::coach
