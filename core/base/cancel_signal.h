#pragma once
// Cooperative cancellation for the interface thread: a source that fires once, and signals that
// long operations (a model call, a run) check before they start and listen to while they run.
#include <functional>
#include <memory>
#include <vector>

namespace kivotra::base {

using CancelListenerId = unsigned long;

// A read-only view of a cancellation. Copies share one state. Main thread.
class CancelSignal {
 public:
  // A signal that never fires: for calls nobody can stop.
  CancelSignal();

  // True once the source has fired.
  bool cancelled() const;
  // Runs `handler` once when the source fires; at once when it already has (then returns 0).
  CancelListenerId onCancel(std::function<void()> handler) const;
  // Forgets a handler that has not run yet; unknown ids and 0 are ignored.
  void removeListener(CancelListenerId id) const;

 private:
  friend class CancelSource;
  struct State;
  explicit CancelSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The owner's side: fires every listener once, in the order they were added. Main thread.
class CancelSource {
 public:
  CancelSource();

  // The signal handed to the operations this source can stop.
  CancelSignal signal() const { return signal_; }
  // Fires the signal; later calls do nothing.
  void cancel();
  bool cancelled() const { return signal_.cancelled(); }

 private:
  CancelSignal signal_;
};

}  // namespace kivotra::base
