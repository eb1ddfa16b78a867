/*
 * Registers one call that reads the core's storage notices afresh and answers them as JSON.
 */
#include "bridge/storage_calls.h"

namespace kivotra::bridge {

void registerStorageCalls(CallRegistry& registry, runtime::AppCore& core) {
  registry.addOperation(
      "storage.state", [&core](const CallArgs&) -> Json { return core.storageNotices().toJson(); });
}

}  // namespace kivotra::bridge
