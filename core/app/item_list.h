#pragma once
// The lists of items every store keeps (configurations, sessions, workflows, agents, coach
// tasks): items held as shared pointers to constant records with an `id`, found, removed and
// pointed at the same way, each change described by the patch op a view's mirror applies.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/store_patch.h"
#include "core/base/json.h"

namespace kivotra::app {

// The first item whose id is `id`, or null.
template <typename Ptr>
Ptr findById(const std::vector<Ptr>& items, std::string_view id) {
  for (const Ptr& item : items)
    if (item->id == id) return item;
  return nullptr;
}

// The index of the first item whose id is `id`.
template <typename Ptr>
std::optional<std::size_t> indexOfId(const std::vector<Ptr>& items, std::string_view id) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i]->id == id) return i;
  return std::nullopt;
}

// Removes every item whose id is `id` (a stored list may repeat one) and returns the ops that
// remove them from the list at `listPath`: from the back, so that each op's index is that of the
// list it applies to. Empty when no item has that id.
template <typename Ptr>
StorePatch eraseById(std::vector<Ptr>& items, const Json& listPath, std::string_view id) {
  StorePatch patch;
  for (std::size_t i = items.size(); i-- > 0;) {
    if (items[i]->id != id) continue;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    Json path = listPath;
    path.push_back(i);
    patch.push_back({PatchOp::Kind::Remove, std::move(path), nullptr});
  }
  return patch;
}

// Applies `edit(item, itemPath, patch)` to the items of `items` that `matches(*item)`: it returns
// the item itself when nothing changed, else the changed item, and adds the ops that describe the
// change to `patch`. `edited` becomes a copy of `items` with the changed items, made only when
// one changed (lists of thousands of items are not copied for nothing). Returns whether one did.
template <typename Ptr, typename Matches, typename Edit>
bool editItems(const std::vector<Ptr>& items, std::vector<Ptr>& edited, const Json& listPath,
               StorePatch& patch, Matches matches, Edit edit) {
  bool changed = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!matches(*items[i])) continue;
    Json path = listPath;
    path.push_back(i);
    Ptr next = edit(items[i], path, patch);
    if (next == items[i]) continue;
    if (!changed) edited = items;
    edited[i] = std::move(next);
    changed = true;
  }
  return changed;
}

// editItems for the items whose id is `id` (a stored list may repeat one).
template <typename Ptr, typename Edit>
bool editById(const std::vector<Ptr>& items, std::vector<Ptr>& edited, const Json& listPath,
              std::string_view id, StorePatch& patch, Edit edit) {
  return editItems(
      items, edited, listPath, patch, [id](const auto& item) { return item.id == id; }, edit);
}

// The id of the first item, or none: what becomes current when the current item is deleted.
template <typename Ptr>
std::optional<std::string> firstId(const std::vector<Ptr>& items) {
  return items.empty() ? std::nullopt : std::optional<std::string>(items.front()->id);
}

// Sets the member `name` (a current or active item's id) to `id`, or to null.
PatchOp setIdOp(const char* name, const std::optional<std::string>& id);

}  // namespace kivotra::app
