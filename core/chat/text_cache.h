#pragma once
// TextCache: the serialised JSON text of an immutable record, made once and then reused.
//
// The sessions record can grow to many megabytes while the chat changes one response per display
// frame. Sessions, rounds and responses are immutable and shared between store states, so the
// text of everything an operation did not touch is still valid; the storage writer takes it from
// the cache and serialises only the path that changed.
#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace kivotra::chat {

class TextCache {
 public:
  TextCache() = default;
  // A copy starts empty: records are copied in order to be changed, and the text of the
  // original would be wrong for the copy.
  TextCache(const TextCache&) noexcept {}
  TextCache& operator=(const TextCache&) noexcept {
    text_.store(nullptr);
    stored_.store(false);
    return *this;
  }

  // The cached text, made by `make()` on first use. Safe to call from any thread while the
  // owning record is shared (two callers racing both make the same text; one of them is kept).
  template <typename Make>
  std::shared_ptr<const std::string> get(Make&& make) const {
    std::shared_ptr<const std::string> text = text_.load();
    if (text) return text;
    text = std::make_shared<const std::string>(std::forward<Make>(make)());
    text_.store(text);
    return text;
  }

  // Whether the text has been made (for tests of the reuse). Any thread.
  bool filled() const { return text_.load() != nullptr; }

  // Marks the record as one the storage holds as it is (read from it, not changed since), so a
  // write need not carry it. A copy is not marked: it is made in order to be changed. Call
  // before the record is shared.
  void markStored() { stored_.store(true); }
  // Any thread.
  bool stored() const { return stored_.load(); }

  // The cache is not part of the record's value.
  bool operator==(const TextCache&) const { return true; }

 private:
  mutable std::atomic<std::shared_ptr<const std::string>> text_;
  std::atomic<bool> stored_ = false;  // a copy, and so a move, starts unmarked
};

}  // namespace kivotra::chat
