/*
 * Reads, creates and repairs agent documents kept as JSON. AgentSpec wraps one document, puts its
 * members in a fixed order when built, and reads single settings with fallbacks for missing ones.
 * createAgentSpec writes a complete default document; normalizeAgentSpec starts from that, lays
 * the given document over it and then sets the members that need a certain form. The system prompt
 * can stand in both `configs.system_prompt` and `prompt_template`, so several functions here
 * decide which one counts.
 */
#include "core/agent/agent_spec.h"

#include <string_view>

#include "core/base/json_util.h"
#include "core/base/text.h"
#include "core/workflow/node_factory.h"
#include "core/workflow/workflow_graph.h"
#include "core/workflow/workflow_normalize.h"

namespace kivotra::agent {
namespace {

// The workflow records live with the workflow editor; an agent only carries them.
Json defaultWorkflowJson() {
  return workflow::graphToJson(workflow::createDefaultWorkflow());
}

// A missing list is passed on as null, so normalizeWorkflows alone decides what stands in for it.
Json normalizedWorkflowsJson(const Json* value) {
  return workflow::graphsToJson(workflow::normalizeWorkflows(value ? *value : Json(nullptr)));
}

bool isKnownMember(std::string_view name) {
  for (std::string_view known : kAgentSpecMemberOrder)
    if (known == name) return true;
  return false;
}

// The member `key` when it is a text that is not empty.
const std::string* nonEmptyText(const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  if (member == nullptr || !member->is_string()) return nullptr;
  // Points into `object` instead of copying, so the result is valid only while that object lives
  // unchanged.
  const std::string& text = member->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// The member `key` unless it is missing or null.
const Json* presentMember(const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  return member == nullptr || member->is_null() ? nullptr : member;
}

Json promptEntry(const Json& content) {
  Json entry = Json::object();
  entry["role"] = "system";
  entry["content"] = content;
  return entry;
}

// `defaults` with every member of `overlay` laid over it (an overlay that is no object adds
// nothing).
Json overlaid(Json defaults, const Json* overlay) {
  if (overlay == nullptr || !overlay->is_object()) return defaults;
  // Only the top level is merged: a nested object in the overlay replaces the default one whole.
  // For defaults {"a": 1, "b": 2} and overlay {"b": 3} the result is {"a": 1, "b": 3}.
  for (auto it = overlay->begin(); it != overlay->end(); ++it)
    defaults[it.key()] = it.value();
  return defaults;
}

// The prompt a document states: its `configs.system_prompt` (even when empty), else the content
// of its first "system" prompt entry, else the default prompt. Only texts count as prompts: a
// prompt of another type would reach the chat's system message as something that is no text.
std::string statedPrompt(const Json& value) {
  if (const Json* configs = base::findMember(value, "configs")) {
    if (const Json* prompt = base::findMember(*configs, "system_prompt");
        prompt && prompt->is_string())
      return prompt->get<std::string>();
  }
  if (const Json* entries = base::findMember(value, "prompt_template");
      entries && entries->is_array()) {
    for (const Json& entry : *entries) {
      if (base::stringOr(entry, "role", "") != "system") continue;
      // A system entry whose content is no text does not end the search. With contents 5 and "Hi"
      // in two system entries, the result is "Hi".
      if (const Json* content = base::findMember(entry, "content"); content && content->is_string())
        return content->get<std::string>();
    }
  }
  return kDefaultAgentSystemPrompt;
}

}  // namespace

// Ordering here means that every document passed in gets the same member order, whoever made it.
AgentSpec::AgentSpec(Json document) : document_(withAgentSpecOrder(std::move(document))) {}

std::string AgentSpec::agentName() const {
  return base::stringOr(document_, "agent_name", "");
}

// The configured text as it stands, untrimmed and without looking at `prompt_template`;
// effectiveSystemPrompt does both.
std::string AgentSpec::configuredSystemPrompt() const {
  const Json* configs = base::findMember(document_, "configs");
  return configs ? base::stringOr(*configs, "system_prompt", "") : std::string();
}

std::vector<tool::AgentTool> AgentSpec::tools() const {
  std::vector<tool::AgentTool> tools;
  const Json* list = base::findMember(document_, "tools");
  if (list == nullptr || !list->is_array()) return tools;
  tools.reserve(list->size());
  // Each element becomes a tool, in the document's order, so an index here is also the index in
  // the JSON list.
  for (const Json& tool : *list)
    tools.emplace_back(tool);
  return tools;
}

std::int64_t AgentSpec::maxIteration() const {
  const Json* constraint = base::findMember(document_, "constraint");
  return constraint ? base::integerOr(*constraint, "max_iteration", kDefaultMaxIteration)
                    : kDefaultMaxIteration;
}

const Json& AgentSpec::workflows() const {
  // A static empty list, so that a reference can be returned even when the document has no list.
  // Otherwise the reference points into this spec and lives only as long as it does.
  static const Json kNone = Json::array();
  const Json* list = base::findMember(document_, "workflows");
  return list && list->is_array() ? *list : kNone;
}

Json AgentSpec::memoryVariables() const {
  const Json* memory = base::findMember(document_, "memory");
  const Json* variables = memory ? presentMember(*memory, "variable_config") : nullptr;
  // Only a missing or null member becomes []; another value is returned as the document has it.
  return variables ? *variables : Json::array();
}

// Builds a new object with the known members first, in the order of kAgentSpecMemberOrder, and the
// others after them in the order they had. A document that is no object is returned unchanged.
Json withAgentSpecOrder(Json document) {
  if (!document.is_object()) return document;
  Json ordered = Json::object();
  for (const char* name : kAgentSpecMemberOrder) {
    auto it = document.find(name);
    if (it != document.end()) ordered[name] = std::move(*it);
  }
  // The values moved out above are left empty in `document`, but their keys remain. This loop
  // looks at the key first, so it skips them and takes only the unknown members.
  for (auto it = document.begin(); it != document.end(); ++it)
    if (!isKnownMember(it.key())) ordered[it.key()] = std::move(it.value());
  return ordered;
}

AgentSpec createAgentSpec(std::int64_t nowMs) {
  // Formatted once, so a new agent has exactly the same creation and update time.
  std::string now = base::formatIsoTime(nowMs);
  Json spec = Json::object();
  spec["schema_version"] = kAgentSchemaVersion;
  spec["agent_name"] = kDefaultAgentName;
  spec["description"] = kDefaultAgentDescription;
  spec["opening_remarks"] = kDefaultOpeningRemarks;
  spec["agent_type"] = kDefaultAgentType;
  spec["icon"] = kDefaultAgentIcon;
  spec["model"] = Json::object();
  // The default prompt is written here and in `configs`, so readers of either place find the same
  // text.
  spec["prompt_template"] = Json::array({promptEntry(kDefaultAgentSystemPrompt)});
  spec["configs"] = Json::object({{"system_prompt", kDefaultAgentSystemPrompt}});
  Json constraint = Json::object();
  constraint["reserved_max_chat_rounds"] = kDefaultReservedMaxChatRounds;
  constraint["max_iteration"] = kDefaultMaxIteration;
  spec["constraint"] = std::move(constraint);
  Json memory = Json::object();
  memory["max_tokens"] = kDefaultMemoryMaxTokens;
  memory["variable_config"] = Json::array();
  memory["longterm_memory_config"] = false;
  memory["user_profile_config"] = false;
  memory["semantic_memory_config"] = false;
  memory["episodic_memory_config"] = false;
  memory["summary_memory_config"] = true;
  spec["memory"] = std::move(memory);
  spec["tools"] = Json::array();
  spec["workflows"] = Json::array({defaultWorkflowJson()});
  spec["plugins"] = Json::array();
  spec["created_at"] = now;
  spec["updated_at"] = now;
  return AgentSpec(std::move(spec));
}

// The configured prompt wins if any text is left after trimming; only otherwise are the system
// entries of `prompt_template` used. Without either, the result is empty.
std::string effectiveSystemPrompt(const Json& spec) {
  if (const Json* configs = base::findMember(spec, "configs")) {
    std::string configured = base::stringOr(*configs, "system_prompt", "");
    std::string_view trimmed = base::trimWhitespace(configured);
    // Copied into a string because `trimmed` only points into `configured`, which ends with this
    // block.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string joined;
  const Json* entries = base::findMember(spec, "prompt_template");
  if (entries == nullptr || !entries->is_array()) return joined;
  for (const Json& entry : *entries) {
    if (base::stringOr(entry, "role", "") != "system") continue;
    std::string content = base::stringOr(entry, "content", "");
    std::string_view trimmed = base::trimWhitespace(content);
    // Blank entries are skipped before the separator is added, so they leave no extra gap: "A ", "
    // " and "B" become "A" and "B" with one blank line between them.
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += trimmed;
  }
  return joined;
}

std::string effectiveSystemPrompt(const AgentSpec& spec) {
  return effectiveSystemPrompt(spec.json());
}

// Brings any JSON value to a complete agent document. A value that is no object gives a new
// default agent. The steps after the first loop read from `value`, not from `spec`, so that they
// can tell what was given from what was filled in.
AgentSpec normalizeAgentSpec(const Json& value, std::int64_t nowMs) {
  if (!value.is_object()) return createAgentSpec(nowMs);
  Json spec = createAgentSpec(nowMs).json();
  // Kept apart because the loop below may overwrite whole groups in `spec`; `configs`,
  // `constraint` and `memory` are merged from these defaults afterwards.
  const Json defaults = spec;
  std::string prompt = statedPrompt(value);
  // Carries over every given member, unknown ones too, so that data this code does not know
  // survives. Members not set again below, such as "icon", stand as given.
  for (auto it = value.begin(); it != value.end(); ++it)
    spec[it.key()] = it.value();

  // Overwrites any version the document states, since the result has the current form.
  spec["schema_version"] = kAgentSchemaVersion;
  const std::string* name = nonEmptyText(value, "agent_name");
  // Falls back to a second member name when the first is missing, empty or no text. {"agent_name":
  // "", "name": "Helper"} gives "Helper", and the "name" member stays in the document as well.
  if (name == nullptr) name = nonEmptyText(value, "name");
  spec["agent_name"] = name ? *name : std::string(kDefaultAgentName);
  const std::string* description = nonEmptyText(value, "description");
  if (description == nullptr) description = nonEmptyText(value, "desc");
  spec["description"] = description ? *description : std::string(kDefaultAgentDescription);
  const std::string* type = nonEmptyText(value, "agent_type");
  if (type == nullptr) type = nonEmptyText(value, "type");
  spec["agent_type"] = type ? *type : std::string(kDefaultAgentType);

  const Json* entries = base::findMember(value, "prompt_template");
  // A given list that is not empty is kept as it is, even if its system entry differs from
  // `prompt`. Otherwise one system entry is made from `prompt`.
  spec["prompt_template"] = entries && entries->is_array() && !entries->empty()
                                ? *entries
                                : Json::array({promptEntry(prompt)});
  Json configs = overlaid(defaults["configs"], base::findMember(value, "configs"));
  // Set after the overlay, so a given prompt that is no text is replaced. An empty text is kept,
  // because statedPrompt accepts it.
  configs["system_prompt"] = prompt;
  spec["configs"] = std::move(configs);
  spec["constraint"] = overlaid(defaults["constraint"], base::findMember(value, "constraint"));
  const Json* memoryValue = base::findMember(value, "memory");
  Json memory = overlaid(defaults["memory"], memoryValue);
  const Json* variables = memoryValue ? presentMember(*memoryValue, "variable_config") : nullptr;
  // Set again after the overlay, which may have laid a null over the default list.
  memory["variable_config"] = variables ? *variables : Json::array();
  spec["memory"] = std::move(memory);
  const Json* tools = presentMember(value, "tools");
  spec["tools"] = tools ? *tools : Json::array();
  // Always taken from `value`: a document without workflows gets what normalizeWorkflows makes of
  // null, not the default workflow that createAgentSpec put into `spec`.
  spec["workflows"] = normalizedWorkflowsJson(base::findMember(value, "workflows"));
  const Json* plugins = presentMember(value, "plugins");
  spec["plugins"] = plugins ? *plugins : Json::array();
  const std::string* createdAt = nonEmptyText(value, "created_at");
  spec["created_at"] = createdAt ? *createdAt : base::formatIsoTime(nowMs);
  // Normalising counts as an update, so this time is always new, while a given creation time is
  // kept.
  spec["updated_at"] = base::formatIsoTime(nowMs);
  return AgentSpec(std::move(spec));
}

}  // namespace kivotra::agent
