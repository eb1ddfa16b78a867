/*
 * Gathers text, reasoning and dots until a frame callback or flushNow hands them to the commit
 * callback in one call. The pending frame's id doubles as a flag, 0 meaning none, so repeated
 * requests share one frame.
 */
#include "core/chat/frame_buffer.h"

#include <utility>

namespace kivotra::chat {

FrameBuffer::FrameBuffer(base::EventLoop& loop, Commit commit)
    : loop_(loop), commit_(std::move(commit)) {}

FrameBuffer::~FrameBuffer() {
  // The frame callback captures this, so it must not fire after destruction.
  loop_.cancel(frame_);
}

void FrameBuffer::add(std::string_view text, std::vector<SpeedDot> dots, std::int64_t tps,
                      std::int64_t tokens) {
  content_.append(text);
  for (SpeedDot& dot : dots)
    dots_.push_back(std::move(dot));
  tps_ = tps;
  tokens_ = tokens;
}

void FrameBuffer::requestFlush() {
  if (frame_ != 0) return;
  frame_ = loop_.nextFrame([this] {
    // Cleared before flushing, so a commit that requests another flush gets a new frame.
    frame_ = 0;
    flush();
  });
}

void FrameBuffer::flushNow() {
  loop_.cancel(frame_);
  frame_ = 0;
  flush();
}

void FrameBuffer::flush() {
  if (content_.empty() && reasoning_.empty() && dots_.empty()) return;
  // Taken out first: the commit may reach code that adds to this buffer again.
  std::string text = std::exchange(content_, {});
  std::string reasoning = std::exchange(reasoning_, {});
  std::vector<SpeedDot> dots = std::exchange(dots_, {});
  commit_(text, reasoning, dots, tps_, tokens_);
}

}  // namespace kivotra::chat
