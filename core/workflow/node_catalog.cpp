/*
 * Serves the entries held by the node kinds as one flat list. nodeKindInfo searches that list,
 * while isKnownNodeType asks findNodeKind directly and so has no fallback entry.
 */
#include "core/workflow/node_catalog.h"

#include <array>
#include <vector>

#include "core/workflow/node_kind.h"

namespace kivotra::workflow {
namespace {

constexpr std::array<std::string_view, 5> kCategories = {"基础", "智能", "逻辑", "数据", "集成"};

}  // namespace

std::span<const NodeCatalogEntry> nodeCatalog() {
  // Built once, on the first call, and kept until the program ends, so spans and references into
  // it stay valid.
  static const std::vector<NodeCatalogEntry> catalog = [] {
    std::vector<NodeCatalogEntry> entries;
    for (const NodeKind& kind : nodeKinds())
      entries.push_back(kind.entry);
    return entries;
  }();
  return catalog;
}

std::span<const std::string_view> nodeCategories() {
  return kCategories;
}

const NodeCatalogEntry& nodeKindInfo(std::string_view type) {
  std::span<const NodeCatalogEntry> catalog = nodeCatalog();
  for (const NodeCatalogEntry& entry : catalog)
    if (entry.type == type) return entry;
  return catalog.front();
}

bool isKnownNodeType(std::string_view type) {
  return findNodeKind(type) != nullptr;
}

}  // namespace kivotra::workflow
