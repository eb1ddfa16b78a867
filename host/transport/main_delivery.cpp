/*
 * Wraps work so the gate is tested when it runs, not when posted.
 */
#include "host/transport/main_delivery.h"

#include "host/main_dispatch.h"

namespace kivotra::host {

void MainDelivery::post(std::function<void()> work) const {
  postToMain([open = open_, work = std::move(work)] {
    if (*open) work();
  });
}

}  // namespace kivotra::host
