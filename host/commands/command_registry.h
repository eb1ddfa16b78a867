#pragma once
// The host's command boundary: named commands with JSON arguments, answered with a JSON value
// or a failure text, plus the host events ("stream-chunk") that every listener receives.
// Everything here runs on the main thread.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace kivotra::host {

// The answer of one command call: a JSON value, or the failure text the caller sees verbatim.
struct CommandOutcome {
  bool ok = true;
  Json value;
  std::string error;

  static CommandOutcome success(Json value = nullptr) { return {true, std::move(value), {}}; }
  static CommandOutcome failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

// Called exactly once per call, always on the main thread.
using CommandReply = std::function<void(CommandOutcome)>;
using CommandHandler = std::function<void(const Json& args, CommandReply reply)>;

// Where a command runs. EventLoop commands answer before `invoke` returns; Runtime commands
// hand their work to the transport and always answer from a later main-loop iteration.
enum class CommandRuns { EventLoop, Runtime };

// The commands a caller may use. The window and the command line get "kivotra" (all of them);
// browser clients of serve mode get "serve", which cannot open folders or file dialogs on the
// desktop.
struct PermissionSet {
  std::string name;
  std::set<std::string, std::less<>> commands;
  bool allows(std::string_view command) const { return commands.find(command) != commands.end(); }
};
PermissionSet windowPermissions();
PermissionSet servePermissions();

using ListenerId = unsigned long;

class CommandRegistry {
 public:
  void add(std::string name, CommandRuns runs, CommandHandler handler);
  void remove(std::string_view name);
  bool has(std::string_view name) const;

  // Calls a command for a caller holding `caller`. Unknown names, commands outside the caller's
  // set and malformed argument objects fail with the generic texts before any command code runs.
  void invoke(std::string_view name, const Json& args, const PermissionSet& caller,
              CommandReply reply) const;

  // Subscribes to a host event; the subscription is in place when `listen` returns.
  ListenerId listen(std::string event, std::function<void(const Json&)> handler);
  void unlisten(ListenerId id);
  // Delivers an event to every listener of that name, in subscription order.
  void emit(std::string_view event, const Json& payload);

 private:
  struct Command {
    CommandRuns runs;
    CommandHandler handler;
  };
  struct Listener {
    ListenerId id;
    std::string event;
    std::function<void(const Json&)> handler;
  };
  std::map<std::string, Command, std::less<>> commands_;
  std::vector<Listener> listeners_;
  ListenerId nextListener_ = 1;
};

// Reads a command's arguments by name. The first missing or mistyped argument is kept as the
// generic failure "invalid args `{argument}` for command `{command}`: {reason}"; later reads
// then return empty values, so a handler reads everything and checks `failure()` once.
class ArgReader {
 public:
  ArgReader(std::string_view command, const Json& args);
  // The reader keeps a reference to the arguments: they must outlive it.
  ArgReader(std::string_view command, Json&& args) = delete;

  std::string text(std::string_view name);
  std::optional<std::string> textOrNull(std::string_view name);
  // An object whose every member is a string, in the object's own order.
  std::vector<std::pair<std::string, std::string>> textMap(std::string_view name);

  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const Json* find(std::string_view name);
  void fail(std::string_view name, const std::string& reason);

  std::string command_;
  const Json& args_;
  std::optional<std::string> failure_;
};

// Describes a JSON value for a type-mismatch reason: "integer `5`", "null", "a map" …
std::string describeJsonValue(const Json& value);

}  // namespace kivotra::host
