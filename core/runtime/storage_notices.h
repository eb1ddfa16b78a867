#pragma once
// What the user must know about the data folder, shown at the top of the window until it no
// longer holds (or is closed): start-up could not read part of the saved data, nothing can be
// saved in this run, or a record's changes cannot be saved for now. The console says the same,
// but a desktop user never sees it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace kivotra::runtime {

inline constexpr const char* kUnreadTitle = "部分已保存的数据无法读取";
inline constexpr const char* kNotSavingTitle = "无法保存数据";
inline constexpr const char* kFailingTitle = "无法保存更改";

struct StorageNotice {
  std::string kind;    // "unread", "notSaving" or "failing"
  std::string record;  // "failing": the record that cannot be saved; else empty
  std::string title;   // one of the titles above
  std::string text;    // the details, as the console has them

  bool operator==(const StorageNotice&) const = default;
};

class StorageNotices {
 public:
  // Called after every change of the notices. Main thread.
  using Changed = std::function<void()>;
  void setChanged(Changed changed) { changed_ = std::move(changed); }

  // Start-up could not read part of the data (the text names what and where its copy is).
  void setUnread(std::string text);
  // Nothing is saved in this run (the storage could not be opened, or writing was stopped).
  void setNotSaving(std::string text);
  // The record `name` could not be saved (error), or is saved again (nullopt). While nothing is
  // saved at all, a single record's failure adds nothing.
  void setFailing(const std::string& name, const std::optional<std::string>& error);

  const std::vector<StorageNotice>& notices() const { return notices_; }
  // {"notices": [{"kind", "record", "title", "text"}, …]}, oldest first.
  Json toJson() const;

 private:
  // Adds the notice or replaces the one of its kind and record; whether anything changed.
  bool put(StorageNotice notice);
  void drop(const std::string& kind, const std::string& record);

  std::vector<StorageNotice> notices_;
  Changed changed_;
};

}  // namespace kivotra::runtime
