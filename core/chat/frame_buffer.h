#pragma once
// Collects one stream's text and dots between display frames and commits them together, so a
// fast stream changes the store (and rewrites its record) at most once per frame.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/event_loop.h"
#include "core/chat/session_records.h"

namespace kivotra::chat {

class FrameBuffer {
 public:
  // Receives what was collected: text, reasoning, dots, the latest speed and the latest token
  // estimate.
  using Commit =
      std::function<void(const std::string& text, const std::string& reasoning,
                         const std::vector<SpeedDot>& dots, std::int64_t tps, std::int64_t tokens)>;

  // `loop` paces the flushes and must outlive the buffer. Main thread.
  FrameBuffer(base::EventLoop& loop, Commit commit);
  // Drops a flush still waiting for its frame (nothing is committed). Main thread.
  ~FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Adds a piece's text and dots and records the latest measurements. Main thread.
  void add(std::string_view text, std::vector<SpeedDot> dots, std::int64_t tps,
           std::int64_t tokens);

  // Adds a reasoning piece (shown apart from the answer). Main thread.
  void addReasoning(std::string_view text) { reasoning_.append(text); }

  // Asks for a flush at the next display frame, unless one is already asked for. Main thread.
  void requestFlush();

  // Drops the frame asked for and flushes now. Main thread.
  void flushNow();

  // The latest measurements, also after a flush.
  std::int64_t tps() const { return tps_; }
  std::int64_t tokens() const { return tokens_; }
  bool flushRequested() const { return frame_ != 0; }

 private:
  // Commits and empties the buffer when it holds text or dots.
  void flush();

  base::EventLoop& loop_;
  Commit commit_;
  std::string content_;
  std::string reasoning_;
  std::vector<SpeedDot> dots_;
  std::int64_t tps_ = 0;
  std::int64_t tokens_ = 0;
  base::TimerId frame_ = 0;
};

}  // namespace kivotra::chat
