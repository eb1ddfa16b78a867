#pragma once
// How a page mirrors a store whose record grows with its items (the chats, the coach's tasks):
// what it shows, not everything stored. Its fields are
//
//   {<list>: [summary, …], <current id>: id or null, <current item>: the current item whole or
//    null, …the store's other fields}
//
// so a long history costs the page its list, not its contents. The store's own changes (patch
// ops with paths from the root of its saved fields) are translated: a change of an item reaches
// the page as ops on the current item when it is the current one, and as sets of the summary
// members that changed; a change of the current id brings the new current item whole. An item
// that is not current sends nothing but its summary's changes.
#include <cstddef>
#include <optional>
#include <string>

#include "core/app/store_patch.h"
#include "core/base/json.h"

namespace kivotra::bridge {

// The member names of one such store.
struct ListViewNames {
  const char* list;         // the items, e.g. "sessions"
  const char* currentId;    // e.g. "currentSessionId"
  const char* currentItem;  // e.g. "currentSession"
};

// One state of such a store, as the view reads it.
class ListViewSource {
 public:
  virtual ~ListViewSource() = default;
  virtual std::size_t size() const = 0;
  virtual const std::string& id(std::size_t index) const = 0;
  // The item's summary: a few members that stay small as the item grows.
  virtual Json summary(std::size_t index) const = 0;
  // The item whole, as the page reads it.
  virtual Json whole(std::size_t index) const = 0;
  virtual const std::optional<std::string>& currentId() const = 0;
  // The saved fields beside the list and the current id.
  virtual Json otherFields() const = 0;
};

// The fields the page mirrors of `state`.
Json listViewFields(const ListViewNames& names, const ListViewSource& state);

// The ops that bring the page's mirror of `previous` to `next`, given the store's own ops
// between them. Ops outside the list and the current id pass as they are.
app::StorePatch listViewPatch(const ListViewNames& names, const ListViewSource& next,
                              const ListViewSource& previous, const app::StorePatch& patch);

}  // namespace kivotra::bridge
