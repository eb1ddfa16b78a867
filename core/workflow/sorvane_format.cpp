/*
 * Recognises Sorvane documents and converts them to and from workflow graphs. Reading finds the
 * part that holds the nodes and edges, maps each node's type number to a kind and builds the
 * config that kind needs; writing goes the other way. Input, model and output kinds have their
 * settings translated field by field, and other kinds carry their data along whole. The writing
 * side hands the graph to each node, because a model node's bindings name the node that declares
 * their source. Missing or mistyped members mostly fall back to defaults, so partial documents
 * still convert.
 */
#include "core/workflow/sorvane_format.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json_util.h"
#include "core/base/uuid.h"
#include "core/base/web_json.h"

namespace kivotra::workflow {
namespace {

// Both views point at string literals, so the lookups below can return them without any lifetime
// concern. Numbers are kept as text because that is how `type` is written.
struct KindNumber {
  std::string_view kind;
  std::string_view number;
};

// Each kind Sorvane has a number for, and that number. Start and end also have older numbers
// (kLegacyNumbers), which are read but no longer written.
constexpr std::array<KindNumber, 21> kKindNumbers = {{
    {"llm", "3"},          {"condition", "4"},
    {"loop", "5"},         {"intent", "6"},
    {"questioner", "7"},   {"input", "8"},
    {"output", "9"},       {"code", "10"},
    {"text-editor", "11"}, {"continue", "12"},
    {"break", "13"},       {"sub-workflow", "14"},
    {"start", "15"},       {"end", "16"},
    {"variable", "17"},    {"variable-merge", "18"},
    {"plugin", "19"},      {"http-request", "20"},
    {"react-agent", "21"}, {"knowledge-retrieval", "22"},
    {"comment", "99"},
}};

// A start node read as "1" is written back as "15", and an end node read as "2" as "16".
constexpr std::array<KindNumber, 2> kLegacyNumbers = {{{"start", "1"}, {"end", "2"}}};

// Comments are the one Sorvane kind that carries anything without running, so whatever has no
// number of its own travels as one.
constexpr std::string_view kCommentKind = "comment";
// Repeats the number in the "comment" row of kKindNumbers, so the two must be changed together.
constexpr std::string_view kCommentNumber = "99";

// The two tables have no number in common, so the order of the searches does not affect the
// result. A number in neither table reads as a comment.
std::string_view kindOfNumber(std::string_view number) {
  for (const KindNumber& entry : kLegacyNumbers)
    if (entry.number == number) return entry.kind;
  for (const KindNumber& entry : kKindNumbers)
    if (entry.number == number) return entry.kind;
  return kCommentKind;
}

// Searches the current table only, which is what keeps the older numbers from being written.
std::string_view numberOfKind(std::string_view kind) {
  for (const KindNumber& entry : kKindNumbers)
    if (entry.kind == kind) return entry.number;
  return kCommentNumber;
}

// This test and the two below steer both configOf, when reading, and dataOf, when writing. Moving
// a kind from one group to another changes both directions at once.
bool isModelKind(std::string_view kind) {
  return kind == "llm" || kind == "react-agent";
}

bool isInputKind(std::string_view kind) {
  return kind == "start" || kind == "input";
}

bool isOutputKind(std::string_view kind) {
  return kind == "end" || kind == "output";
}

// A static object, so that objectAt can return a reference that stays valid after the call.
const Json& emptyObject() {
  static const Json empty = Json::object();
  return empty;
}

// The member `key` when it is an object; an empty object otherwise, so that paths into partial
// documents can be followed without checks at every step.
const Json& objectAt(const Json& object, std::string_view key) {
  // The result points into `object` or at the shared empty object, so `object` must outlive it. A
  // member of another type is treated like a missing one.
  const Json* member = base::findMember(object, key);
  return member != nullptr && member->is_object() ? *member : emptyObject();
}

// The member `key` when it is a list, else nullptr.
const Json* listAt(const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  return member != nullptr && member->is_array() ? member : nullptr;
}

// Any JSON value that stands for an id or a reference, as text: texts as they are, everything
// else as its JSON text (7 → "7", 1.0 → "1").
std::string asText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return base::webJsonText(value);
}

// The member `key` as text, or nullopt when it is missing or null.
std::optional<std::string> textAt(const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  if (member == nullptr || member->is_null()) return std::nullopt;
  return asText(*member);
}

// Whether `names` (a `required` list, or null) holds `name`.
bool namedIn(const Json* names, const std::string& name) {
  if (names == nullptr) return false;
  for (const Json& entry : *names)
    if (entry.is_string() && entry.get_ref<const std::string&>() == name) return true;
  return false;
}

// ---- reading ----

Json modelConfigOf(const Json& data) {
  // Each step goes through objectAt, so a node without `llmParam` still gets a complete config
  // made of defaults.
  const Json& inputs = objectAt(data, "inputs");
  const Json& llmParam = objectAt(inputs, "llmParam");
  const Json& model = objectAt(llmParam, "model");
  const Json& outputs = objectAt(data, "outputs");

  Json bindings = Json::array();
  const Json& parameters = objectAt(inputs, "inputParameters");
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    // A "ref" names its source second, after the node that declares it.
    const Json* content = listAt(*it, "content");
    // The parameter's own key stands in when no second entry is given: under "q", the content
    // ["n1", "topic"] gives the source "topic", while ["n1"] gives "q".
    std::string source = it.key();
    if (content != nullptr && content->size() > 1 && !(*content)[1].is_null())
      source = asText((*content)[1]);
    // The id is made anew on each import, as the document has none for a binding.
    bindings.push_back({{"id", base::newUuid()}, {"name", it.key()}, {"source", source}});
  }

  std::string format = base::stringOr(data, "output_format", "text");
  // A JSON answer is parsed into the fields of its schema, so its variable keeps the default
  // name; any other answer is one text, named by the schema's first property.
  std::string outputVariable = "output";
  const Json& properties = objectAt(outputs, "properties");
  // With the format "text" and a first property "summary" the variable is "summary"; with "json"
  // it stays "output". The emptiness test must come before begin() is read.
  if (format != "json" && !properties.empty()) outputVariable = properties.begin().key();

  Json config = Json::object();
  config["inputBindings"] = std::move(bindings);
  config["systemPrompt"] = base::stringOr(objectAt(llmParam, "systemPrompt"), "content", "");
  config["userPrompt"] = base::stringOr(objectAt(llmParam, "prompt"), "content", "{{input}}");
  // Read with textAt and not stringOr, so an id given as the number 7 is kept as "7".
  config["modelConfigId"] = textAt(model, "id").value_or("");
  config["modelName"] = base::stringOr(model, "name", "");
  config["modelType"] = base::stringOr(model, "type", "");
  config["outputFormat"] = std::move(format);
  config["outputSchema"] = schemaToVariables(outputs);
  config["outputVariable"] = std::move(outputVariable);
  return config;
}

Json outputConfigOf(const Json& data) {
  const Json& inputs = objectAt(data, "inputs");
  // The flag in `inputs` must be asked first: outputData writes the real setting there and a
  // constant false beside it, so the opposite order would turn streaming off for the documents
  // written here. The outer flag counts only when the inner one is missing or not a boolean.
  const Json* streaming = base::findMember(inputs, "streaming");
  if (streaming == nullptr || !streaming->is_boolean())
    streaming = base::findMember(data, "streaming");
  Json config = Json::object();
  config["value"] = base::stringOr(objectAt(inputs, "content"), "content", "{{result}}");
  config["streaming"] = streaming != nullptr && streaming->is_boolean() && streaming->get<bool>();
  return config;
}

Json configOf(std::string_view kind, const Json& data) {
  if (isInputKind(kind)) return {{"inputs", schemaToVariables(objectAt(data, "outputs"))}};
  if (isModelKind(kind)) return modelConfigOf(data);
  if (isOutputKind(kind)) return outputConfigOf(data);
  // The data is kept whole under this key, where carriedData looks for it when the node is written
  // again.
  return {{"sorvaneData", data}};
}

WorkflowNode importNode(const Json& object) {
  // Reading through textAt lets a type given as the number 3 work like the text "3". A node
  // without a type becomes a comment.
  std::optional<std::string> number = textAt(object, "type");
  std::string_view kind = number ? kindOfNumber(*number) : kCommentKind;
  const Json& data = objectAt(object, "data");
  const Json& position = objectAt(objectAt(object, "meta"), "position");

  WorkflowNode node;
  // The id is taken over and not replaced, since the edges name their nodes by it.
  node.id = textAt(object, "id").value_or("");
  node.type = std::string(kind);
  node.label = base::stringOr(data, "title", "");
  if (node.label.empty()) node.label = node.type;
  node.x = base::numberOr(position, "x", 0);
  node.y = base::numberOr(position, "y", 0);
  node.config = configOf(kind, data);
  return node;
}

// A port, which only a text can name; null when the edge names none.
Json portAt(const Json& object, std::string_view sorvaneKey, std::string_view ownKey) {
  // The Sorvane key is tried first. A value that is not text is passed over, so the second key
  // still gets its turn.
  for (std::string_view key : {sorvaneKey, ownKey})
    if (const Json* port = base::findMember(object, key); port != nullptr && port->is_string())
      return *port;
  return nullptr;
}

WorkflowEdge importEdge(const Json& object) {
  WorkflowEdge edge;
  edge.id = textAt(object, "id").value_or("");
  // exportEdge writes no edge id, so an edge that went out and came back gets a new one here.
  if (edge.id.empty()) edge.id = base::newUuid();
  // Only a missing or null `sourceNodeID` gives way to `source`; an empty text there is kept. The
  // target follows the same rule.
  edge.source = textAt(object, "sourceNodeID").value_or(textAt(object, "source").value_or(""));
  edge.target = textAt(object, "targetNodeID").value_or(textAt(object, "target").value_or(""));
  edge.sourceHandle = portAt(object, "sourcePortID", "sourceHandle");
  edge.targetHandle = portAt(object, "targetPortID", "targetHandle");
  return edge;
}

// The part of a document that holds the graph: its `schema`, or the document itself.
const Json& graphPart(const Json& document) {
  const Json* schema = base::findMember(document, "schema");
  return schema != nullptr && schema->is_object() ? *schema : document;
}

// ---- writing ----

// The first node that declares the run variable `name`, as a binding's "ref" names it. A start
// node declares only its inputs; the whole source is compared, so a dotted path into a
// variable finds no node.
const WorkflowNode* declaringNode(const WorkflowGraph& graph, const std::string& name) {
  // Works for both start inputs and schema fields, as each is a list of entries with a `name`. No
  // list at all counts as no match.
  auto hasNamed = [&](const Json* list) {
    if (list == nullptr) return false;
    for (const Json& entry : *list)
      if (base::stringOr(entry, "name", "") == name) return true;
    return false;
  };
  // Nodes are tried in the graph's order, so when two declare the same name the earlier one is
  // taken. The pointer returned refers into `graph`.
  for (const WorkflowNode& node : graph.nodes) {
    if (node.type == "start") {
      if (hasNamed(listAt(node.config, "inputs"))) return &node;
      continue;
    }
    const Json* outputVariable = base::findMember(node.config, "outputVariable");
    if (outputVariable != nullptr && outputVariable->is_string() && *outputVariable == name)
      return &node;
    if (node.type == "llm" && hasNamed(listAt(node.config, "outputSchema"))) return &node;
  }
  return nullptr;
}

Json templateText(std::string content) {
  return {{"type", "template"}, {"content", std::move(content)}};
}

Json modelData(const WorkflowGraph& graph, const WorkflowNode& node) {
  const Json& config = node.config;
  // `prompt` serves only as the fallback for `userPrompt`.
  std::string prompt = base::stringOr(config, "prompt", "");
  prompt = base::stringOr(config, "userPrompt", prompt);

  Json parameters = Json::object();
  if (const Json* bindings = listAt(config, "inputBindings")) {
    // Counts only the bindings that are written: entries that are not objects are skipped without
    // leaving a gap in the numbering.
    int index = 0;
    for (const Json& binding : *bindings) {
      if (!binding.is_object()) continue;
      std::string source = base::stringOr(binding, "source", "");
      const WorkflowNode* declaring = declaringNode(graph, source);
      // The content pairs the declaring node's id, or an empty text when none is found, with the
      // source, and modelConfigOf reads the second entry back. Parameters are keyed by name, so a
      // later binding of the same name replaces the earlier one.
      parameters[base::stringOr(binding, "name", "")] = {
          {"type", "ref"},
          {"content", Json::array({declaring != nullptr ? declaring->id : "", source})},
          {"extra", {{"index", index++}}}};
    }
  }

  Json outputs;
  // An empty list still counts as a schema and gives an object without properties; only a config
  // without a list takes the other branch.
  if (const Json* schema = listAt(config, "outputSchema")) {
    outputs = variablesToSchema(*schema);
  } else {
    // A node without a schema answers with one text, under its output variable.
    Json field = {{"name", base::stringOr(config, "outputVariable", "output")},
                  {"type", "string"},
                  {"required", true}};
    // modelConfigOf undoes this for formats other than "json": it takes the first property's name
    // as the output variable, so "answer" written here comes back as "answer".
    outputs = variablesToSchema(Json::array({std::move(field)}));
  }

  Json llmParam = Json::object();
  llmParam["systemPrompt"] = templateText(base::stringOr(config, "systemPrompt", ""));
  llmParam["prompt"] = templateText(std::move(prompt));
  llmParam["model"] = {{"id", base::stringOr(config, "modelConfigId", "")},
                       {"name", base::stringOr(config, "modelName", "")},
                       {"type", base::stringOr(config, "modelType", "")}};
  Json inputs = Json::object();
  inputs["llmParam"] = std::move(llmParam);
  inputs["inputParameters"] = std::move(parameters);

  Json data = Json::object();
  data["title"] = node.label;
  data["inputs"] = std::move(inputs);
  data["output_format"] = base::stringOr(config, "outputFormat", "text");
  data["outputs"] = std::move(outputs);
  return data;
}

Json outputData(const WorkflowNode& node) {
  Json inputs = Json::object();
  inputs["inputParameters"] = Json::object();
  inputs["streaming"] = base::boolOr(node.config, "streaming", false);
  inputs["content"] = templateText(base::stringOr(node.config, "value", "{{result}}"));
  Json data = Json::object();
  data["title"] = node.label;
  data["inputs"] = std::move(inputs);
  // Sorvane streams by the flag in `inputs`; this one is always written off.
  data["streaming"] = false;
  return data;
}

// Kinds whose settings Sorvane does not model: what came with an import goes back as it was,
// and the whole config rides along so that nothing is lost on the way.
Json carriedData(const WorkflowNode& node) {
  Json data = Json::object();
  if (const Json* sorvane = base::findMember(node.config, "sorvaneData");
      sorvane != nullptr && sorvane->is_object())
    data = *sorvane;
  // Set after the imported data is copied in, so the node's present label replaces the title it
  // came with.
  data["title"] = node.label;
  data["kivotraConfig"] = node.config;
  return data;
}

// The counterpart of configOf, testing the same groups in the same order. A kind translated in one
// of them needs the matching branch in the other to survive a round trip.
Json dataOf(const WorkflowGraph& graph, const WorkflowNode& node) {
  if (isInputKind(node.type)) {
    const Json* inputs = listAt(node.config, "inputs");
    return {{"title", node.label},
            {"outputs", variablesToSchema(inputs != nullptr ? *inputs : Json::array())}};
  }
  if (isModelKind(node.type)) return modelData(graph, node);
  if (isOutputKind(node.type)) return outputData(node);
  return carriedData(node);
}

Json exportNode(const WorkflowGraph& graph, const WorkflowNode& node) {
  Json position = {{"x", base::jsonNumber(node.x)}, {"y", base::jsonNumber(node.y)}};
  Json object = Json::object();
  object["id"] = node.id;
  object["type"] = std::string(numberOfKind(node.type));
  object["meta"] = {{"position", std::move(position)}};
  object["data"] = dataOf(graph, node);
  return object;
}

void writePort(Json& object, const char* key, const std::optional<Json>& handle) {
  // A handle that is unset, null or an empty text leaves the key out, and portAt turns the missing
  // key back into null.
  if (handle && handle->is_string() && !handle->get_ref<const std::string&>().empty())
    object[key] = *handle;
}

Json exportEdge(const WorkflowEdge& edge) {
  Json object = Json::object();
  object["sourceNodeID"] = edge.source;
  object["targetNodeID"] = edge.target;
  writePort(object, "sourcePortID", edge.sourceHandle);
  writePort(object, "targetPortID", edge.targetHandle);
  return object;
}

}  // namespace

bool isSorvaneDocument(const Json& document) {
  if (!document.is_object()) return false;
  const Json* nodes = listAt(graphPart(document), "nodes");
  if (nodes == nullptr) return false;
  // One node with a numeric type is enough, and the others are not checked. An empty node list, or
  // one where the types are names such as "llm", does not count.
  for (const Json& node : *nodes) {
    const Json* type = base::findMember(node, "type");
    if (type == nullptr || !type->is_string()) continue;
    const auto& text = type->get_ref<const std::string&>();
    // The emptiness test is needed because find_first_not_of finds nothing in an empty text
    // either, which would make it look like all digits.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return true;
  }
  return false;
}

WorkflowGraph importSorvane(const Json& document) {
  const Json& part = graphPart(document);
  WorkflowGraph graph;
  // A fresh id on each import, so importing one document twice gives two separate graphs.
  graph.id = base::newUuid();
  // The name is read from the whole document and not from `part`, because it stands beside
  // `schema`, where exportSorvane also writes it.
  graph.name = base::stringOr(document, "name", "");
  if (graph.name.empty()) graph.name = kImportedSorvaneName;
  if (const Json* nodes = listAt(part, "nodes")) {
    // Entries that are not objects are dropped and the rest keep their order.
    for (const Json& node : *nodes)
      if (node.is_object()) graph.nodes.push_back(importNode(node));
  }
  if (const Json* edges = listAt(part, "edges")) {
    for (const Json& edge : *edges)
      if (edge.is_object()) graph.edges.push_back(importEdge(edge));
  }
  return graph;
}

Json exportSorvane(const WorkflowGraph& graph) {
  Json nodes = Json::array();
  for (const WorkflowNode& node : graph.nodes)
    nodes.push_back(exportNode(graph, node));
  Json edges = Json::array();
  for (const WorkflowEdge& edge : graph.edges)
    edges.push_back(exportEdge(edge));
  Json schema = Json::object();
  schema["nodes"] = std::move(nodes);
  schema["edges"] = std::move(edges);
  // The graph's own id is not written; importSorvane makes a new one.
  Json document = Json::object();
  document["name"] = graph.name;
  document["desc"] = "";
  document["schema"] = std::move(schema);
  return document;
}

Json schemaToVariables(const Json& schema) {
  const Json* required = listAt(schema, "required");
  const Json& properties = objectAt(schema, "properties");
  Json variables = Json::array();
  // Variables follow the order in which the properties stand in the document; the `extra.index`
  // that variablesToSchema writes is not consulted.
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    Json variable = Json::object();
    variable["id"] = base::newUuid();
    variable["name"] = it.key();
    variable["type"] = base::stringOr(*it, "type", "string");
    variable["description"] = base::stringOr(*it, "description", "");
    // The schema lists its required names in one place, while a variable carries its own flag:
    // with required ["q"], the variable q gets true and the others false.
    variable["required"] = namedIn(required, it.key());
    // Tests for presence and not for the value, so a default of false, 0 or an empty text is
    // carried over too.
    if (const Json* value = base::findMember(*it, "default")) variable["default"] = *value;
    variables.push_back(std::move(variable));
  }
  return variables;
}

Json variablesToSchema(const Json& variables) {
  Json properties = Json::object();
  Json required = Json::array();
  // Anything but a list gives a schema with no properties and an empty `required`, so the result
  // has the same three keys in each case.
  if (variables.is_array()) {
    int index = 0;
    for (const Json& variable : variables) {
      if (!variable.is_object()) continue;
      std::string name = base::stringOr(variable, "name", "");
      Json property = Json::object();
      property["type"] = base::stringOr(variable, "type", "string");
      if (std::string description = base::stringOr(variable, "description", "");
          !description.empty())
        property["description"] = std::move(description);
      if (const Json* value = base::findMember(variable, "default")) property["default"] = *value;
      // The index counts the objects only, so a skipped entry leaves no gap. [{"name":"a"}, 5,
      // {"name":"b"}] numbers a as 0 and b as 1.
      property["extra"] = {{"index", index++}};
      if (base::boolOr(variable, "required", false)) required.push_back(name);
      // Properties are keyed by name, so of two variables with the same name the later one's
      // settings remain.
      properties[name] = std::move(property);
    }
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

}  // namespace kivotra::workflow
