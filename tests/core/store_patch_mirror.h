#pragma once
// A view's mirror of a store, as the tests play it: the JSON of the saved fields, changed only
// by applying the StorePatches the store tells. A mirror that ends equal to the store's own
// fields shows that the patches describe the changes exactly.
#include <gtest/gtest.h>

#include <string>

#include "core/app/store_patch.h"
#include "core/base/json.h"

namespace kivotra::testdoubles {

inline Json& resolve(Json& root, const Json& path, std::size_t depth) {
  Json* at = &root;
  for (std::size_t i = 0; i < depth; ++i) {
    const Json& step = path[i];
    at = step.is_string() ? &at->at(step.get<std::string>()) : &at->at(step.get<std::size_t>());
  }
  return *at;
}

// Applies one op; a path that does not exist throws, which fails the test.
inline void applyPatchOp(Json& root, const app::PatchOp& op) {
  using Kind = app::PatchOp::Kind;
  const Json& path = op.path;
  if (path.empty()) {
    ASSERT_EQ(op.kind, Kind::Set) << "only Set may address the whole value";
    root = op.value;
    return;
  }
  const Json& last = path.back();
  Json& parent = resolve(root, path, path.size() - 1);
  switch (op.kind) {
    case Kind::Set:
      if (last.is_string())
        parent[last.get<std::string>()] = op.value;
      else
        parent.at(last.get<std::size_t>()) = op.value;
      break;
    case Kind::Remove:
      if (last.is_string())
        parent.erase(last.get<std::string>());
      else
        parent.erase(parent.begin() + static_cast<std::ptrdiff_t>(last.get<std::size_t>()));
      break;
    case Kind::Insert: {
      Json& list = resolve(root, path, path.size());
      ASSERT_LE(op.index, list.size());
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(op.index), op.value);
      break;
    }
    case Kind::Append: {
      Json& text = resolve(root, path, path.size());
      text = text.get<std::string>() + op.value.get<std::string>();
      break;
    }
    case Kind::Push: {
      Json& list = resolve(root, path, path.size());
      for (const Json& element : op.value)
        list.push_back(element);
      break;
    }
  }
}

inline void applyPatch(Json& root, const app::StorePatch& patch) {
  for (const app::PatchOp& op : patch)
    applyPatchOp(root, op);
}

// The ops of a patch as the view protocol carries them, for comparing with expected JSON.
inline Json patchJson(const app::StorePatch& patch) {
  Json ops = Json::array();
  for (const app::PatchOp& op : patch)
    ops.push_back(app::patchOpJson(op));
  return ops;
}

}  // namespace kivotra::testdoubles
