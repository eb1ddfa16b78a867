#pragma once
// The API key of a configuration whose key is kept in the keyring, read asynchronously. A read
// is shared by every copy of the configuration (the copies an answer or a run took when it
// started included), so a request built from any of them waits for the same read.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/task.h"
#include "core/model/model_config.h"

namespace kivotra::model {

// The text a failed keyring read is reported with, before its reason.
inline constexpr const char* kKeyringReadFailure = "无法从系统密钥环读取此模型的 API 密钥：";

// A key to send, or why there is none to send.
struct ApiKeyResult {
  std::string key;
  std::optional<std::string> error;  // the whole text for the answer's card
};

class ApiKeyRead {
 public:
  using Waiter = std::function<void(const ApiKeyResult&)>;
  // `retry`, when given, is asked to read again when a request wants the key after a failed
  // read (a keyring unlocked since, a daemon started again); it ends by calling settle.
  explicit ApiKeyRead(std::function<void(ApiKeyRead&)> retry = {}) : retry_(std::move(retry)) {}
  ApiKeyRead(const ApiKeyRead&) = delete;
  ApiKeyRead& operator=(const ApiKeyRead&) = delete;

  // Calls `waiter` with the key: at once when it was read, after the read in flight otherwise;
  // a failed read is first tried again when it can be. Main thread.
  void whenRead(Waiter waiter);
  // Ends the read in flight: every waiter hears `result`. Main thread.
  void settle(ApiKeyResult result);
  // Whether a read is in flight. Main thread.
  bool reading() const { return !result_; }
  // The last result (nullopt while reading). Main thread.
  const std::optional<ApiKeyResult>& result() const { return result_; }

 private:
  std::function<void(ApiKeyRead&)> retry_;
  std::optional<ApiKeyResult> result_;
  std::vector<Waiter> waiters_;
};

// Calls `done` with the key to send for `config`: its `apiKey` at once, unless the key is kept
// in the keyring and still being read (or its read failed). Main thread.
void withApiKey(const ModelConfig& config, ApiKeyRead::Waiter done);

// The same as a step of a task. A cancellation ends the wait with the error "cancelled" (the
// caller's cancellation check comes first).
base::CallbackAwaiter<ApiKeyResult> awaitApiKey(const ModelConfig& config);

}  // namespace kivotra::model
