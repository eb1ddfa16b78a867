#pragma once
// The closed catalog of the 22 node kinds: what each kind is called, how it is drawn and
// whether the executor runs it.
#include <span>
#include <string_view>

namespace kivotra::workflow {

struct NodeCatalogEntry {
  std::string_view type;         // the node's `type`, e.g. "react-agent"
  std::string_view title;        // the palette's name and a new node's label
  std::string_view description;  // the palette's line under the title
  std::string_view category;     // "基础", "智能", "逻辑", "数据" or "集成"
  std::string_view color;        // "#" and six hexadecimal digits
  bool executable;               // whether the executor runs nodes of this kind
};

// Every kind, in catalog order (the palette's order within a category). Any thread.
std::span<const NodeCatalogEntry> nodeCatalog();

// The categories in the order the palette shows them. Any thread.
std::span<const std::string_view> nodeCategories();

// The entry of `type`; an unknown type gives the first entry (start), so such a node is drawn
// as a start node while keeping its own label and config. Any thread.
const NodeCatalogEntry& nodeKindInfo(std::string_view type);

// Whether `type` is one of the catalog's types. Any thread.
bool isKnownNodeType(std::string_view type);

}  // namespace kivotra::workflow
