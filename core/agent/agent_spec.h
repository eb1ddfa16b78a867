#pragma once
// AgentSpec: the JSON document that describes one agent (prompt, limits, memory options, tools,
// workflows). It is open-ended: every member it holds is carried through normalisation, storage
// and export, the known members first in their fixed order and the others after them in their
// own order. The typed accessors below read it the way its consumers need it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/iso_time.h"
#include "core/base/json.h"
#include "core/tool/agent_tool.h"

namespace kivotra::agent {

inline constexpr const char* kAgentSchemaVersion = "kivotra.agent.v1";
inline constexpr const char* kDefaultAgentName = "新智能体";
inline constexpr const char* kDefaultAgentDescription = "描述这个智能体擅长完成什么任务。";
inline constexpr const char* kDefaultOpeningRemarks = "你好，请告诉我需要完成什么。";
inline constexpr const char* kDefaultAgentType = "react";
inline constexpr const char* kDefaultAgentIcon = "AI";
inline constexpr const char* kDefaultAgentSystemPrompt =
    "你是一个可靠、清晰、主动澄清需求的智能体。";
inline constexpr std::int64_t kDefaultMaxIteration = 5;
inline constexpr std::int64_t kDefaultReservedMaxChatRounds = 10;
inline constexpr std::int64_t kDefaultMemoryMaxTokens = 4096;

// The known members, in the order they are written; `workflow_refs` is absent until the agent
// page first selects workflows for the agent.
inline constexpr const char* kAgentSpecMemberOrder[] = {
    "schema_version", "agent_name",      "description", "opening_remarks", "agent_type",   "icon",
    "model",          "prompt_template", "configs",     "constraint",      "memory",       "tools",
    "workflows",      "plugins",         "created_at",  "updated_at",      "workflow_refs"};

// One agent document. Immutable once made; copies are cheap enough for the sizes agents have.
// Free-threaded (no shared mutable state).
class AgentSpec {
 public:
  // An empty object document.
  AgentSpec() = default;
  // Holds `document` with its members put in the written order; nothing is added or changed, so
  // a stored spec reads exactly as it was written. A non-object is held as it is.
  explicit AgentSpec(Json document);

  // The document.
  const Json& json() const { return document_; }

  // `agent_name` as stored (the sidebar shows it; empty when missing or not a text).
  std::string agentName() const;
  // `configs.system_prompt` as stored (empty when missing or not a text).
  std::string configuredSystemPrompt() const;
  // The elements of `tools` (none when it is not a list).
  std::vector<tool::AgentTool> tools() const;
  // `constraint.max_iteration`, or 5 when it is missing or not a number (callers clamp).
  std::int64_t maxIteration() const;
  // `workflows` (an empty list when it is not a list).
  const Json& workflows() const;
  // `memory.variable_config`: the initial run variable `memory` (an empty list when missing).
  Json memoryVariables() const;

  bool operator==(const AgentSpec& other) const = default;

 private:
  Json document_ = Json::object();
};

// `document` with its known members first, in the written order, then the others in their own
// order; a non-object is returned as it is.
Json withAgentSpecOrder(Json document);

// A new document holding every default, `created_at` and `updated_at` both `nowMs`, and one
// fresh default workflow.
AgentSpec createAgentSpec(std::int64_t nowMs = base::nowEpochMs());

// The system prompt the agent contributes to a chat request: the trimmed
// `configs.system_prompt` when it is not blank, else the trimmed non-blank contents of the
// "system" entries of `prompt_template` joined by a blank line, else the empty text.
std::string effectiveSystemPrompt(const Json& spec);
std::string effectiveSystemPrompt(const AgentSpec& spec);

// A complete document for any JSON value: a non-object gives createAgentSpec(); an object keeps
// every member it has (the aliases `name`, `desc` and `type` included), with missing or empty
// members filled in from the aliases and the defaults, and `updated_at` set to `nowMs`.
AgentSpec normalizeAgentSpec(const Json& value, std::int64_t nowMs = base::nowEpochMs());

}  // namespace kivotra::agent
