/*
 * Keeps the host's commands and event listeners, and decides who may call what. `invoke` looks a
 * command up, checks the caller's permission set and runs the handler, with the answer going
 * through a reply callback. `emit` delivers an event to the listeners registered for its name.
 * ArgReader helps a handler take typed values out of its JSON arguments and remembers the first
 * thing wrong with them.
 */
#include "host/commands/command_registry.h"

#include <algorithm>

#include "host/main_dispatch.h"

namespace kivotra::host {

namespace {
// A name must be here to get into either permission set below. Registering a command is not
// enough: `invoke` would refuse it as not allowed.
const char* const kAllCommands[] = {"stream_llm",      "cancel_stream", "workflow_http_request",
                                    "write_log_file",  "open_log_dir",  "open_file_dialog",
                                    "save_file_dialog"};
// What only a user at the desktop may cause: windows opening there, files read and written.
const char* const kDesktopOnlyCommands[] = {"open_log_dir", "open_file_dialog", "save_file_dialog"};
}  // namespace

PermissionSet windowPermissions() {
  PermissionSet set{"kivotra", {}};
  for (const char* name : kAllCommands)
    set.commands.insert(name);
  return set;
}

// Starts from the window's set and takes names away. A command added to kAllCommands is thus
// granted here too, unless it is also listed in kDesktopOnlyCommands.
PermissionSet servePermissions() {
  PermissionSet set = windowPermissions();
  set.name = "serve";
  for (const char* name : kDesktopOnlyCommands)
    set.commands.erase(name);
  return set;
}

void CommandRegistry::add(std::string name, CommandRuns runs, CommandHandler handler) {
  // Adding a name again replaces the earlier command.
  commands_[std::move(name)] = Command{runs, std::move(handler)};
}

void CommandRegistry::remove(std::string_view name) {
  if (auto found = commands_.find(name); found != commands_.end()) commands_.erase(found);
}

bool CommandRegistry::has(std::string_view name) const {
  return commands_.find(name) != commands_.end();
}

// An unknown name is reported as such before permissions are looked at. Both refusals, and event
// loop commands that answer at once, call `reply` before this function returns, so callers must be
// ready for that.
void CommandRegistry::invoke(std::string_view name, const Json& args, const PermissionSet& caller,
                             CommandReply reply) const {
  auto found = commands_.find(name);
  if (found == commands_.end()) {
    reply(CommandOutcome::failure("Command " + std::string(name) + " not found"));
    return;
  }
  if (!caller.allows(name)) {
    reply(CommandOutcome::failure("Command " + std::string(name) + " not allowed by ACL"));
    return;
  }
  const Command& command = found->second;
  if (command.runs == CommandRuns::EventLoop) {
    command.handler(args, std::move(reply));
    return;
  }
  // A runtime command answers from a later loop iteration even when it fails at once, so a
  // caller never sees its reply re-entrantly from inside `invoke`.
  auto deferred = [reply = std::move(reply)](CommandOutcome outcome) {
    // The reply is copied into the posted job, since captures are const in this lambda; the inner
    // one is `mutable` so that it can move the outcome on.
    postToMain([reply, outcome = std::move(outcome)]() mutable { reply(std::move(outcome)); });
  };
  command.handler(args, std::move(deferred));
}

ListenerId CommandRegistry::listen(std::string event, std::function<void(const Json&)> handler) {
  // Ids count up and are not given out again after `unlisten`, so an id kept by `emit` cannot come
  // to mean another listener.
  ListenerId id = nextListener_++;
  listeners_.push_back(Listener{id, std::move(event), std::move(handler)});
  return id;
}

void CommandRegistry::unlisten(ListenerId id) {
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

void CommandRegistry::emit(std::string_view event, const Json& payload) {
  // A handler may unlisten (itself or others) while we deliver: walk a snapshot of the ids.
  std::vector<ListenerId> ids;
  for (const auto& l : listeners_)
    if (l.event == event) ids.push_back(l.id);
  // Each id is looked up anew because a handler may have changed the vector, which makes iterators
  // invalid. A listener removed in the meantime is skipped, and one added during delivery waits
  // for the next event.
  for (ListenerId id : ids) {
    auto it = std::find_if(listeners_.begin(), listeners_.end(),
                           [id](const Listener& l) { return l.id == id; });
    if (it == listeners_.end()) continue;
    auto handler = it->handler;  // the listener may remove itself while running
    handler(payload);
  }
}

// Words a value for the "invalid type" messages: 3 gives "integer `3`", while arrays and objects
// are named by kind without their content.
std::string describeJsonValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unsupported value";
  }
}

ArgReader::ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

void ArgReader::fail(std::string_view name, const std::string& reason) {
  // Only the first failure is kept. The readers return empty values once it is set, so a handler
  // can read several arguments in a row without hiding the original cause.
  if (failure_) return;
  failure_ = "invalid args `" + std::string(name) + "` for command `" + command_ + "`: " + reason;
}

// Arguments that are no object are reported as a missing key. A key whose value is null counts as
// found, and the caller judges its type.
const Json* ArgReader::find(std::string_view name) {
  if (failure_) return nullptr;
  if (args_.is_object()) {
    auto it = args_.find(std::string(name));
    if (it != args_.end()) return &*it;
  }
  fail(name, "command " + command_ + " missing required key " + std::string(name));
  return nullptr;
}

std::string ArgReader::text(std::string_view name) {
  const Json* value = find(name);
  // The empty string also stands for a failure; only `failure_` tells it from an argument that is
  // really empty.
  if (!value) return {};
  if (!value->is_string()) {
    fail(name, "invalid type: " + describeJsonValue(*value) + ", expected a string");
    return {};
  }
  return value->get<std::string>();
}

std::optional<std::string> ArgReader::textOrNull(std::string_view name) {
  // An absent optional argument reads as null, as a JSON decoder of an Option does.
  if (failure_) return std::nullopt;
  if (!args_.is_object() || !args_.contains(std::string(name))) {
    // Called only to record the failure: a key absent from an object is fine, but arguments that
    // are not an object are an error even for an optional value.
    if (!args_.is_object()) find(name);
    return std::nullopt;
  }
  const Json& value = args_.at(std::string(name));
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    fail(name, "invalid type: " + describeJsonValue(value) + ", expected a string or null");
    return std::nullopt;
  }
  return value.get<std::string>();
}

std::vector<std::pair<std::string, std::string>> ArgReader::textMap(std::string_view name) {
  std::vector<std::pair<std::string, std::string>> entries;
  const Json* value = find(name);
  if (!value) return entries;
  if (!value->is_object()) {
    fail(name, "invalid type: " + describeJsonValue(*value) + ", expected a map");
    return entries;
  }
  for (const auto& [key, item] : value->items()) {
    if (!item.is_string()) {
      fail(name, "invalid type: " + describeJsonValue(item) + ", expected a string");
      // One wrong item drops the entries read so far, so no partial map is returned.
      return {};
    }
    entries.emplace_back(key, item.get<std::string>());
  }
  return entries;
}

}  // namespace kivotra::host
