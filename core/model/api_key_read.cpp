#include "core/model/api_key_read.h"

#include <utility>

namespace kivotra::model {

void ApiKeyRead::whenRead(Waiter waiter) {
  if (result_ && !result_->error) return waiter(*result_);
  if (result_ && !retry_) return waiter(*result_);
  waiters_.push_back(std::move(waiter));
  if (result_) {
    // A failed read: try once more for the requests that want the key now.
    result_.reset();
    retry_(*this);
  }
}

void ApiKeyRead::settle(ApiKeyResult result) {
  result_ = std::move(result);
  // A waiter may ask again (a retry that fails at once): it joins a later round.
  std::vector<Waiter> waiters = std::exchange(waiters_, {});
  for (const Waiter& waiter : waiters)
    waiter(*result_);
}

void withApiKey(const ModelConfig& config, ApiKeyRead::Waiter done) {
  if (!config.keyRead) return done(ApiKeyResult{config.apiKey, std::nullopt});
  // The read outlives this copy of the configuration while it is waited for.
  std::shared_ptr<ApiKeyRead> read = config.keyRead;
  read->whenRead([read, done = std::move(done)](const ApiKeyResult& result) { done(result); });
}

base::CallbackAwaiter<ApiKeyResult> awaitApiKey(const ModelConfig& config) {
  return base::awaitCallback<ApiKeyResult>(
      [config](base::Resume<ApiKeyResult> resume) {
        withApiKey(config, [resume](const ApiKeyResult& result) { resume(result); });
      },
      [](base::Resume<ApiKeyResult> resume) {
        resume(ApiKeyResult{"", "cancelled"});
      });
}

}  // namespace kivotra::model
