#pragma once
// The transport's road to the main loop: postToMain, behind a gate that the Transport closes
// when it is destroyed. Work already queued on the main loop then does nothing, so no reply or
// event of an abandoned transfer reaches a registry or a caller that is gone.
#include <functional>
#include <memory>

namespace kivotra::host {

class MainDelivery {
 public:
  MainDelivery() : open_(std::make_shared<bool>(true)) {}

  // Free-threaded. Runs `work` on the main loop, in FIFO order with every other post, unless the
  // gate is closed by then.
  void post(std::function<void()> work) const;

  // Main thread. Work not yet run is dropped.
  void close() { *open_ = false; }

 private:
  // Read and written on the main thread only; other threads just copy the pointer.
  std::shared_ptr<bool> open_;
};

}  // namespace kivotra::host
