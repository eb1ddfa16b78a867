/*
 * Wraps the callback-based streamModel as an awaitable step and turns its end into an Outcome.
 * While callModelText is suspended, the callbacks gather the pieces and then resume it with a
 * CallEnd, which it maps to the text, a failure or a stop.
 */
#include "core/coach/coach_model_call.h"

#include <memory>
#include <utility>

#include "core/model/stream_model.h"

namespace kivotra::coach {
namespace {

struct CallEnd {
  model::CallEnd end = model::CallEnd::Done;
  std::string text;  // the answer, or the failure message
};

// streamModel as a step of the task. The call listens to a cancellation of its own, which the
// task's fires, and which also fires when the task goes away mid-call: no piece then reaches a
// run that no longer exists.
base::CallbackAwaiter<CallEnd> awaitCall(model::HostBridge& host, const model::ModelConfig& model,
                                         const std::vector<model::ChatMessage>& messages,
                                         const std::string& label,
                                         std::function<void(const std::string&)> onChunk,
                                         Json extraBody) {
  // Shared by both lambdas below: one passes its signal to the stream, the other cancels it.
  auto stop = std::make_shared<base::CancelSource>();
  // Held jointly by onChunk, which fills it, and onDone, which may read it.
  auto collected = std::make_shared<std::string>();
  return base::awaitCallback<CallEnd>(
      [&host, &model, &messages, &label, onChunk = std::move(onChunk),
       extraBody = std::move(extraBody), stop, collected](base::Resume<CallEnd> resume) mutable {
        model::TextStreamCallbacks callbacks;
        callbacks.onChunk = [onChunk = std::move(onChunk), collected](const std::string& piece) {
          *collected += piece;
          // `onChunk` may be empty when the caller wants just the final text.
          if (onChunk) onChunk(piece);
        };
        // An empty final text falls back to the pieces gathered so far.
        callbacks.onDone = [resume, collected](const std::string& text) {
          resume(CallEnd{model::CallEnd::Done, text.empty() ? *collected : text});
        };
        callbacks.onError = [resume](const std::string& error) {
          resume(CallEnd{model::CallEnd::Failed, error});
        };
        callbacks.onComplete = [resume](model::CallEnd end) {
          // The other ends resume through onDone or onError, which carry the text; a cancellation
          // has none, so it resumes here.
          if (end == model::CallEnd::Cancelled) resume(CallEnd{end, {}});
        };
        model::StreamModelOptions options;
        options.label = label;
        options.overrides = std::move(extraBody);
        model::streamModel(host, model, messages, std::move(callbacks), stop->signal(),
                           std::move(options));
      },
      [stop](base::Resume<CallEnd>) { stop->cancel(); });
}

}  // namespace

// The model, messages and label are taken by value because awaitCall captures them by reference:
// they live in this coroutine's frame until the call ends. `host` is a reference, so it must
// outlive the task.
base::Task<Outcome<std::string>> callModelText(model::HostBridge& host, model::ModelConfig model,
                                               std::vector<model::ChatMessage> messages,
                                               std::string label,
                                               std::function<void(const std::string&)> onChunk,
                                               Json extraBody) {
  base::CancelSignal signal = co_await base::currentSignal();
  // A task that is already cancelled ends here, before any request is started.
  if (signal.cancelled()) co_return RunFailure::stopped();
  base::CallbackAwaiter<CallEnd> call =
      awaitCall(host, model, messages, label, std::move(onChunk), std::move(extraBody));
  CallEnd end = co_await std::move(call);
  if (end.end == model::CallEnd::Cancelled) co_return RunFailure::stopped();
  if (end.end == model::CallEnd::Failed) co_return RunFailure{std::move(end.text)};
  co_return std::move(end.text);
}

}  // namespace kivotra::coach
