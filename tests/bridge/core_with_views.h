#pragma once
// The program's core with the page's side of it, as the window and serve mode build them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/view_bridge.h"
#include "core/base/json_util.h"
#include "core/runtime/app_core.h"

namespace kivotra::bridge::testsupport {

struct CoreWithViews {
  CoreWithViews(const std::optional<std::filesystem::path>& dataDir, base::EventLoop& loop,
                model::HostPort* host = nullptr, model::SecretVault* vault = nullptr)
      : core(dataDir, loop, host, vault), views(core) {
    views.setEventDelivery([this](const std::string& text) {
      // One event, or the array of one loop turn's events.
      Json message = base::parseJson(text).value();
      if (!message.is_array()) message = Json::array({message});
      for (Json& event : message)
        delivered.push_back(std::move(event));
    });
  }

  CallRegistry& calls() { return views.calls(); }
  StorePublisher& publisher() { return views.publisher(); }
  app::ConfigStore& config() { return core.config(); }
  chat::SessionStore& sessions() { return core.sessions(); }
  chat::ChatEngine* chat() { return core.chat(); }
  bool persistent() const { return core.persistent(); }

  // The delivered events of one type ("store", "engine").
  std::vector<Json> deliveredOfType(const std::string& type) const {
    std::vector<Json> out;
    for (const Json& event : delivered)
      if (event.value("type", "") == type) out.push_back(event);
    return out;
  }

  runtime::AppCore core;
  ViewBridge views;
  std::vector<Json> delivered;  // every event the page received, in order
};

}  // namespace kivotra::bridge::testsupport
