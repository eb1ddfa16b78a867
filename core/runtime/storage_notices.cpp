/*
 * Keeps the current notices as a list with at most one entry per kind and record, and runs the
 * changed callback only when a call really altered that list. A drop() reports its own change,
 * while put() returns whether it made one and leaves the callback to its caller.
 */
#include "core/runtime/storage_notices.h"

#include <algorithm>

namespace kivotra::runtime {

void StorageNotices::setUnread(std::string text) {
  if (put({"unread", "", kUnreadTitle, std::move(text)}) && changed_) changed_();
}

void StorageNotices::setNotSaving(std::string text) {
  // One notice says it all: the records' own failures are the same fault.
  auto before = notices_.size();
  notices_.erase(std::remove_if(notices_.begin(), notices_.end(),
                                [](const StorageNotice& n) { return n.kind == "failing"; }),
                 notices_.end());
  bool dropped = notices_.size() != before;
  // put() must stand first in the ||: were dropped tested first, a true value would skip the call
  // and the new notice would be lost.
  if ((put({"notSaving", "", kNotSavingTitle, std::move(text)}) || dropped) && changed_) changed_();
}

void StorageNotices::setFailing(const std::string& name, const std::optional<std::string>& error) {
  // A null error means the record is saved again; if it had no notice, drop() finds nothing and
  // stays silent.
  if (!error) return drop("failing", name);
  bool notSaving = std::any_of(notices_.begin(), notices_.end(),
                               [](const StorageNotice& n) { return n.kind == "notSaving"; });
  if (notSaving) return;
  if (put({"failing", name, kFailingTitle,
           "“" + name + "”：" + *error + "。更改保留在内存中，稍后会自动重试保存。"}) &&
      changed_)
    changed_();
}

Json StorageNotices::toJson() const {
  Json list = Json::array();
  for (const StorageNotice& n : notices_)
    list.push_back({{"kind", n.kind}, {"record", n.record}, {"title", n.title}, {"text", n.text}});
  return {{"notices", std::move(list)}};
}

bool StorageNotices::put(StorageNotice notice) {
  auto same = std::find_if(notices_.begin(), notices_.end(), [&](const StorageNotice& n) {
    return n.kind == notice.kind && n.record == notice.record;
  });
  if (same != notices_.end()) {
    // A record that keeps failing with the same error thus triggers the callback once, not at
    // every retry.
    if (*same == notice) return false;
    *same = std::move(notice);
  } else {
    notices_.push_back(std::move(notice));
  }
  return true;
}

void StorageNotices::drop(const std::string& kind, const std::string& record) {
  auto before = notices_.size();
  notices_.erase(
      std::remove_if(notices_.begin(), notices_.end(),
                     [&](const StorageNotice& n) { return n.kind == kind && n.record == record; }),
      notices_.end());
  if (notices_.size() != before && changed_) changed_();
}

}  // namespace kivotra::runtime
