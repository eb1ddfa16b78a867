#pragma once
// The workflow document of the Sorvane agent platform, as far as workflows travel between the
// two systems: the subset this system writes, the variations of it that it reads, and how node
// kinds map to Sorvane's numeric node types.
//
// Sorvane documents come from another program and from people editing files by hand, so the
// readers here never reject one: a member of the wrong JSON type counts as missing, and
// elements of node and edge lists that are not objects are skipped. Ids are turned into text
// whatever JSON they are (7 reads as "7"). Only std::bad_alloc escapes.
//
// The functions below are pure and free-threaded.
#include "core/base/json.h"
#include "core/workflow/workflow_graph.h"

namespace kivotra::workflow {

// Name of an imported graph whose document has none.
inline constexpr const char* kImportedSorvaneName = "导入的 Sorvane 工作流";

// Whether `document` is an object whose `schema` (or itself, when it has no `schema` object)
// holds a `nodes` list with at least one node whose `type` is a text of decimal digits. Own
// graphs and agent documents name their kinds in words, so they never pass.
bool isSorvaneDocument(const Json& document);

// The graph of a Sorvane document, under a new UUID: nodes and edges in document order, each
// kind's settings taken from `data` (kinds this system does not model keep the whole `data` as
// `config.sorvaneData`), unknown type numbers read as comments, edges without an id given a
// new UUID. Named after the document's `name`, or kImportedSorvaneName when that is empty.
WorkflowGraph importSorvane(const Json& document);

// The Sorvane document of `graph`: {"name", "desc": "", "schema": {"nodes", "edges"}}. Start
// and end are written as the current numbers 15 and 16; memory and any kind Sorvane has no
// number for as 99 (a comment there), carrying its config in `data.kivotraConfig`. A model
// node's input bindings refer to the node that declares their source, so that Sorvane can
// draw the reference.
Json exportSorvane(const WorkflowGraph& graph);

// The variables a Sorvane variable schema declares, in member order: a JSON list of
// {id (new UUID), name, type ("string" when none), description ("" when none), required
// (whether named in the schema's `required`), default (only when the property has one)}.
Json schemaToVariables(const Json& schema);

// The Sorvane variable schema of a JSON list of variables (start inputs or output fields):
// {"type": "object", "properties": one member per variable, "required": the required names}.
// Each property holds "type", "description" when not empty, "default" when the variable has
// one (an empty text included) and "extra": {"index": its position}.
Json variablesToSchema(const Json& variables);

}  // namespace kivotra::workflow
