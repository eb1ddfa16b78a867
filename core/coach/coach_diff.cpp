/*
 * Compares two versions of a coach record and appends the patch ops between them. The three
 * diffRecord overloads differ only in the field rules they pass to diffWith, which walks the known
 * members first and then the unknown ones kept in `extra`.
 */
#include "core/coach/coach_diff.h"

#include "core/base/json_util.h"
#include "core/coach/record_fields.h"

namespace kivotra::coach {
namespace {

using app::PatchOp;

template <typename Record>
void diffWith(const detail::FieldRules<Record>& rules, const Record& before, const Record& after,
              const Json& path, app::StorePatch& ops) {
  for (const auto& rule : rules) {
    if (rule.same(before, after)) continue;
    Json memberPath = childPath(path, std::string(rule.name));
    // A rule without a value for `after` means the member is gone, so it is removed rather than
    // set to null.
    if (std::optional<Json> value = rule.get(after))
      ops.push_back(PatchOp{PatchOp::Kind::Set, std::move(memberPath), std::move(*value)});
    else
      ops.push_back(PatchOp{PatchOp::Kind::Remove, std::move(memberPath), nullptr});
  }
  for (auto it = after.extra.begin(); it != after.extra.end(); ++it) {
    const Json* old = base::findMember(before.extra, it.key());
    if (old == nullptr || *old != it.value())
      ops.push_back(PatchOp{PatchOp::Kind::Set, childPath(path, it.key()), it.value()});
  }
  // The loop above sees only keys that `after` has, so keys that went need this second pass.
  for (auto it = before.extra.begin(); it != before.extra.end(); ++it)
    if (!after.extra.contains(it.key()))
      ops.push_back(PatchOp{PatchOp::Kind::Remove, childPath(path, it.key()), nullptr});
}

}  // namespace

Json childPath(const Json& path, const Json& key) {
  // Extends a copy, so the caller can reuse `path` for the next member.
  Json child = path;
  child.push_back(key);
  return child;
}

void diffRecord(const OptimizationTask& before, const OptimizationTask& after, const Json& path,
                app::StorePatch& ops) {
  diffWith(detail::taskRules(), before, after, path, ops);
}

void diffRecord(const OptimizationIteration& before, const OptimizationIteration& after,
                const Json& path, app::StorePatch& ops) {
  diffWith(detail::iterationRules(), before, after, path, ops);
}

void diffRecord(const CaseEvaluation& before, const CaseEvaluation& after, const Json& path,
                app::StorePatch& ops) {
  diffWith(detail::caseEvaluationRules(), before, after, path, ops);
}

}  // namespace kivotra::coach
