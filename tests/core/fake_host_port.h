#pragma once
// A HostPort for unit tests: calls are kept until the test answers them, and the test emits
// host events itself. Listeners are called from a copy, as the real registry does, so a
// listener may unsubscribe while it runs.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/model/host_port.h"

namespace kivotra::model::testing {

class FakeHostPort final : public HostPort {
 public:
  struct Call {
    std::string command;
    Json args;
    HostReply reply;
    bool answered = false;
    std::size_t listenersAtCall = 0;  // subscriptions in place when the call was made
  };

  void invoke(std::string_view command, const Json& args, HostReply reply) override {
    calls.push_back(Call{std::string(command), args, std::move(reply), false, listeners.size()});
    if (autoAnswer && command == *autoAnswer) answer(calls.size() - 1, HostOutcome::success());
  }

  HostListenerId listen(std::string event, HostEventHandler handler) override {
    listeners.push_back({nextId, std::move(event), std::move(handler)});
    return nextId++;
  }

  void unlisten(HostListenerId id) override {
    std::erase_if(listeners, [id](const Listener& l) { return l.id == id; });
  }

  // Delivers `payload` to every listener of `event`.
  void emit(const std::string& event, const Json& payload) {
    std::vector<Listener> snapshot = listeners;
    for (const Listener& listener : snapshot) {
      bool still = std::any_of(listeners.begin(), listeners.end(),
                               [&](const Listener& l) { return l.id == listener.id; });
      if (still && listener.event == event) listener.handler(payload);
    }
  }

  // Answers call `index` (each call at most once).
  void answer(std::size_t index, HostOutcome outcome) {
    Call& call = calls.at(index);
    if (call.answered) throw std::logic_error("a call answered twice");
    call.answered = true;
    HostReply reply = call.reply;
    reply(std::move(outcome));
  }

  // The index of the first call of `command`, if any.
  std::optional<std::size_t> find(const std::string& command) const {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].command == command) return i;
    return std::nullopt;
  }
  std::size_t count(const std::string& command) const {
    return std::count_if(calls.begin(), calls.end(),
                         [&](const Call& c) { return c.command == command; });
  }
  std::size_t listenerCount(const std::string& event) const {
    return std::count_if(listeners.begin(), listeners.end(),
                         [&](const Listener& l) { return l.event == event; });
  }

  // The payload of a "stream-chunk" event.
  static Json chunk(const std::string& roundId, const std::string& llmId, const std::string& data,
                    bool done = false, const Json& error = nullptr) {
    Json payload = Json::object();
    payload["roundId"] = roundId;
    payload["llmId"] = llmId;
    payload["data"] = data;
    payload["done"] = done;
    payload["error"] = error;
    return payload;
  }

  struct Listener {
    HostListenerId id;
    std::string event;
    HostEventHandler handler;
  };
  std::vector<Call> calls;
  std::vector<Listener> listeners;
  HostListenerId nextId = 1;
  // Commands answered with success at once (as `write_log_file` is in the host).
  std::optional<std::string> autoAnswer;
};

}  // namespace kivotra::model::testing
