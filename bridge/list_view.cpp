/*
 * Builds the small mirror of a list store that a page holds, and translates the store's patches
 * into patches of that mirror. listViewPatch goes through the store's ops in order, passing them
 * on or rewriting them, then adds the summary members that changed and, if the selection moved,
 * the new current item. When it meets an op it cannot translate, it drops what it has gathered and
 * answers with a single op that sets the whole view from `next`.
 */
#include "bridge/list_view.h"

#include <utility>
#include <vector>

#include "core/base/json_util.h"

namespace kivotra::bridge {

using app::PatchOp;
using Kind = PatchOp::Kind;

namespace {

std::optional<std::size_t> indexOfId(const ListViewSource& state, std::string_view id) {
  for (std::size_t i = 0; i < state.size(); ++i)
    if (state.id(i) == id) return i;
  return std::nullopt;
}

Json currentWhole(const ListViewSource& state) {
  // A current id that names no item in the list gives null, just as no current id does.
  if (!state.currentId()) return nullptr;
  std::optional<std::size_t> index = indexOfId(state, *state.currentId());
  return index ? state.whole(*index) : Json(nullptr);
}

Json summaries(const ListViewSource& state) {
  Json list = Json::array();
  for (std::size_t i = 0; i < state.size(); ++i)
    list.push_back(state.summary(i));
  return list;
}

// The summary of an item given whole in an op: the next state's, found by its id.
std::optional<Json> summaryOfValue(const ListViewSource& next, const Json& item) {
  // An item without a text id, or one that is no longer in `next`, yields nothing, and the caller
  // then replaces the whole view.
  const Json* id = base::findMember(item, "id");
  if (!id || !id->is_string()) return std::nullopt;
  std::optional<std::size_t> index = indexOfId(next, id->get_ref<const std::string&>());
  if (!index) return std::nullopt;
  return next.summary(*index);
}

PatchOp replaceAll(const ListViewNames& names, const ListViewSource& next) {
  // The empty path addresses the root, so this one op sets the view's fields together.
  return {Kind::Set, Json::array(), listViewFields(names, next)};
}

}  // namespace

Json listViewFields(const ListViewNames& names, const ListViewSource& state) {
  Json fields = state.otherFields();
  if (!fields.is_object()) fields = Json::object();
  Json view = base::objectWithRoom(3 + fields.size());
  view[names.list] = summaries(state);
  view[names.currentId] = state.currentId() ? Json(*state.currentId()) : Json(nullptr);
  view[names.currentItem] = currentWhole(state);
  // The three members set above win over a store field of the same name.
  for (auto it = fields.begin(); it != fields.end(); ++it)
    if (!view.contains(it.key())) view[it.key()] = std::move(it.value());
  return view;
}

app::StorePatch listViewPatch(const ListViewNames& names, const ListViewSource& next,
                              const ListViewSource& previous, const app::StorePatch& patch) {
  app::StorePatch out;
  const bool currentChanged = next.currentId() != previous.currentId();
  // Items whose summary may have changed, by index in `next`.
  std::vector<std::size_t> touched;
  auto replaceWhole = [&] { return app::StorePatch{replaceAll(names, next)}; };

  for (const PatchOp& op : patch) {
    const Json& path = op.path;
    if (!path.is_array() || path.empty()) return replaceWhole();
    // An op on the current id passes unchanged here; the item that belongs to it is added at the
    // end.
    if (path[0] == names.currentId || path[0] != names.list) {
      out.push_back(op);
      continue;
    }
    if (path.size() == 1) {
      // The list itself.
      if (op.kind == Kind::Insert) {
        std::optional<Json> summary = summaryOfValue(next, op.value);
        if (!summary) return replaceWhole();
        out.push_back({Kind::Insert, path, std::move(*summary), op.index});
      } else if (op.kind == Kind::Push && op.value.is_array()) {
        Json added = Json::array();
        // One item without a summary gives up the whole translation, so a push is never sent in
        // part.
        for (const Json& item : op.value) {
          std::optional<Json> summary = summaryOfValue(next, item);
          if (!summary) return replaceWhole();
          added.push_back(std::move(*summary));
        }
        out.push_back({Kind::Push, path, std::move(added)});
      } else {
        return replaceWhole();
      }
      continue;
    }
    if (!path[1].is_number_unsigned()) return replaceWhole();
    const auto index = path[1].get<std::size_t>();
    if (path.size() == 2) {
      if (op.kind == Kind::Remove) {
        out.push_back(op);
      } else if (op.kind == Kind::Set && index < next.size()) {
        out.push_back({Kind::Set, path, next.summary(index)});
        if (!currentChanged && next.currentId() == next.id(index))
          out.push_back({Kind::Set, Json::array({names.currentItem}), next.whole(index)});
      } else {
        return replaceWhole();
      }
      continue;
    }
    // Inside one item: the page holds it only when it is the current one (a new current one
    // comes whole below).
    if (!currentChanged && index < next.size() && next.currentId() == next.id(index)) {
      // The list name and index give way to the current item's name: ["sessions", 2, "title"]
      // becomes ["currentSession", "title"].
      Json inner = Json::array({names.currentItem});
      for (std::size_t i = 2; i < path.size(); ++i)
        inner.push_back(path[i]);
      out.push_back({op.kind, std::move(inner), op.value, op.index});
    }
    // A summary is made of the item's own members and the lengths of its lists: deeper ops
    // leave it as it is.
    if (path.size() <= 3 && (touched.empty() || touched.back() != index)) touched.push_back(index);
  }

  for (std::size_t index : touched) {
    if (index >= next.size()) continue;
    // Inserts and removals shift items, so the old summary is found by id when the same index
    // holds another item. After an insert at 0, the item now at 3 was at 2.
    std::optional<std::size_t> before;
    if (index < previous.size() && previous.id(index) == next.id(index))
      before = index;
    else
      before = indexOfId(previous, next.id(index));
    // An item new to the list has no old summary to compare with; the op that brought it carried
    // its summary.
    if (!before) continue;
    Json was = previous.summary(*before);
    Json now = next.summary(index);
    for (auto it = now.begin(); it != now.end(); ++it) {
      const Json* old = base::findMember(was, it.key());
      if (old && *old == it.value()) continue;
      out.push_back({Kind::Set, Json::array({names.list, index, it.key()}), it.value()});
    }
  }
  // Ops inside items were not copied when the selection moved, so the new current item is sent
  // whole from `next`.
  if (currentChanged)
    out.push_back({Kind::Set, Json::array({names.currentItem}), currentWhole(next)});
  return out;
}

}  // namespace kivotra::bridge
