/*
 * Offers the configuration, session, workflow, agent and coach stores as synchronous calls, driven
 * by one table of names and functions. registerStoreCalls wraps each row so that a call builds an
 * Args over its JSON, runs the row's function and reports the returned value as success. Failures
 * travel as exceptions: Args throws on a bad argument or an id that names nothing, before the
 * function changes a store. The rows keep no state of their own; the core is passed in on each
 * run.
 */
#include "bridge/store_calls.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/app_core.h"
#include "core/app/app_settings.h"
#include "core/model/model_config.h"
#include "core/workflow/workflow_graph.h"
#include "core/workflow/workflow_record.h"

namespace kivotra::bridge {

namespace {

// Reads the arguments of one call; a missing or mistyped argument throws, and the registry
// answers the call with the exception's text.
class Args {
 public:
  // Neither the name nor the JSON is copied, so an Args must not outlive the call it was made for.
  Args(std::string_view call, const Json& args) : call_(call), args_(args) {}

  // A required text.
  std::string text(const char* name) const {
    const Json* value = find(name);
    // Only the type is checked: an empty text passes.
    if (!value || !value->is_string()) fail(name, "must be a text");
    return value->get<std::string>();
  }

  // An optional text: missing or null reads as nullopt.
  std::optional<std::string> optionalText(const char* name) const {
    const Json* value = find(name);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) fail(name, "must be a text or null");
    return value->get<std::string>();
  }

  // A required object.
  const Json& object(const char* name) const {
    // The result refers into the call's own JSON, so it is valid only as long as that is.
    const Json* value = find(name);
    if (!value || !value->is_object()) fail(name, "must be an object");
    return *value;
  }

  // A required list of texts.
  std::vector<std::string> textList(const char* name) const {
    const Json* value = find(name);
    if (!value || !value->is_array()) fail(name, "must be a list of texts");
    std::vector<std::string> out;
    for (const Json& element : *value) {
      // One element of another type fails the whole list, while an empty list passes.
      if (!element.is_string()) fail(name, "must be a list of texts");
      out.push_back(element.get<std::string>());
    }
    return out;
  }

  // Throws "{call}: no {what} with id {id}" unless `exists`.
  void require(bool exists, const char* what, const std::string& id) const {
    if (!exists)
      throw std::invalid_argument(std::string(call_) + ": no " + what + " with id " + id);
  }

 private:
  const Json* find(const char* name) const {
    // The JSON library's find gives end() on a value that is not an object, so such a call reads
    // as one with its arguments missing.
    auto it = args_.find(name);
    return it == args_.end() ? nullptr : &*it;
  }
  // Never returns, which lets the readers above use their pointer right after the check. A number
  // as id in agents.updateAgent gives: agents.updateAgent: argument "id" must be a text.
  [[noreturn]] void fail(const char* name, const char* what) const {
    throw std::invalid_argument(std::string(call_) + ": argument \"" + name + "\" " + what);
  }

  std::string_view call_;
  const Json& args_;
};

// An operation: reads its arguments, changes the store, returns the answer's value.
using Operation = std::function<Json(AppCore& core, const Args& args)>;

// One row of the table. The name points at a string literal, and the function is moved out when
// the row is registered.
struct StoreCall {
  const char* name;
  Operation run;
};

// An id argument that names an existing item, or null (nothing selected).
template <typename Find>
std::optional<std::string> selection(const Args& args, const char* what, Find find) {
  // A missing id and a null one both skip the lookup and come back as nullopt. Only a given id
  // must name an item, and the call throws if it does not.
  std::optional<std::string> id = args.optionalText("id");
  if (id) args.require(find(*id) != nullptr, what, *id);
  return id;
}

// Rows that change a named item read the id, check it with require and only then call the store,
// so an unknown id changes nothing. A new row of that kind must keep this order.
std::vector<StoreCall> storeCalls() {
  return {
      // --- config ---
      {"config.addConfig",
       [](AppCore& core, const Args& args) -> Json {
         // The answer is what addConfig returns, turned into JSON.
         return core.config().addConfig(model::modelConfigFromJson(args.object("config")));
       }},
      {"config.updateConfig",
       [](AppCore& core, const Args& args) -> Json {
         std::string id = args.text("id");
         args.require(core.config().findConfig(id) != nullptr, "configuration", id);
         // The patch is built before updateConfig is entered, so an exception while reading the
         // fields leaves the configuration as it was.
         core.config().updateConfig(id, model::modelConfigPatchFromJson(args.object("fields")));
         return nullptr;
       }},
      {"config.deleteConfig",
       [](AppCore& core, const Args& args) -> Json {
         std::string id = args.text("id");
         args.require(core.config().findConfig(id) != nullptr, "configuration", id);
         core.config().deleteConfig(id);
         return nullptr;
       }},
      {"config.toggleEnabled",
       [](AppCore& core, const Args& args) -> Json {
         std::string id = args.text("id");
         args.require(core.config().findConfig(id) != nullptr, "configuration", id);
         core.config().toggleEnabled(id);
         return nullptr;
       }},
      {"config.reorderConfigs",
       [](AppCore& core, const Args& args) -> Json {
         // Args makes sure that the list holds texts; what the ids mean is left to the store.
         core.config().reorderConfigs(args.textList("ids"));
         return nullptr;
       }},
      {"config.updateSettings",
       [](AppCore& core, const Args& args) -> Json {
         core.config().updateSettings(app::appSettingsPatchFromJson(args.object("fields")));
         return nullptr;
       }},
      // --- sessions ---
      {"sessions.createSession",
       [](AppCore& core, const Args&) -> Json { return core.sessions().createSession(); }},
      {"sessions.deleteSession",
       [](AppCore& core, const Args& args) -> Json {
         std::string id = args.text("id");
         args.require(core.sessions().findSession(id) != nullptr, "session", id);
         core.sessions().deleteSession(id);
         return nullptr;
       }},
      {"sessions.renameSession",
       [](AppCore& core, const Args& args) -> Json {
         std::string id = args.text("id");
         // Both texts are read before the lookup, so a missing title is reported even when the id
         // is unknown too.
         std::string title = args.text("title");
         args.require(core.sessions().findSession(id) != nullptr, "session", id);
         core.sessions().renameSession(id, std::move(title));
         return nullptr;
       }},
      {"sessions.setCurrentSession",
       [](AppCore& core, const Args& args) -> Json {
         // The id is resolved before the setter runs, so one that names no session leaves the
         // selection as it was.
         core.sessions().setCurrentSession(selection(args, "session", [&](const std::string& id) {
           return core.sessions().findSession(id);
         }));
         return nullptr;
       }},
      // --- workflows ---
      {"workflows.createWorkflow",
       [](AppCore& core, const Args& args) -> Json {
         std::optional<std::string> name = args.optionalText("name");
         // A missing or null name takes the default, but an empty text counts as given and is
         // passed on.
         return core.workflows().createWorkflow(name ? *name : workflow::kNewWorkflowName);
       }},
      {"workflows.importWorkflow",
       [](AppCore& core, const Args& args) -> Json {
         // Both arguments are read before the import, so a description of the wrong type stops the
         // call with no workflow added.
         workflow::WorkflowGraph graph = workflow::graphFromJson(args.object("graph"));
         std::optional<std::string> description = args.optionalText("description");
         return core.workflows().importWorkflow(std::move(graph), description.value_or(""));
       }},
      {"workflows.updateWorkflow",
       [](AppCore& core, const Args& args) -> Json {
         std::string id = args.text("id");
         args.require(core.workflows().findWorkflow(id) != nullptr, "workflow", id);
         core.workflows().updateWorkflow(
             id, workflow::workflowRecordPatchFromJson(args.object("fields")));
         return nullptr;
       }},
      {"workflows.deleteWorkflow",
       [](AppCore& core, const Args& args) -> Json {
         std::string id = args.text("id");
         args.require(core.workflows().findWorkflow(id) != nullptr, "workflow", id);
         core.workflows().deleteWorkflow(id);
         return nullptr;
       }},
      {"workflows.selectWorkflow",
       [](AppCore& core, const Args& args) -> Json {
         // The lookup captures by reference, which holds because selection uses it only within
         // this statement.
         core.workflows().selectWorkflow(selection(args, "workflow", [&](const std::string& id) {
           return core.workflows().findWorkflow(id);
         }));
         return nullptr;
       }},
      // --- agents ---
      {"agents.createAgent",
       [](AppCore& core, const Args&) -> Json { return core.agents().createAgent(); }},
      {"agents.updateAgent",
       [](AppCore& core, const Args& args) -> Json {
         std::string id = args.text("id");
         args.require(core.agents().findAgent(id) != nullptr, "agent", id);
         // The fields go on as plain JSON, unlike those of configurations and workflows, which
         // become a patch type first; reading them is the store's task.
         core.agents().updateAgent(id, args.object("fields"));
         return nullptr;
       }},
      {"agents.deleteAgent",
       [](AppCore& core, const Args& args) -> Json {
         std::string id = args.text("id");
         args.require(core.agents().findAgent(id) != nullptr, "agent", id);
         core.agents().deleteAgent(id);
         return nullptr;
       }},
      {"agents.setCurrentAgent",
       [](AppCore& core, const Args& args) -> Json {
         core.agents().setCurrentAgent(selection(
             args, "agent", [&](const std::string& id) { return core.agents().findAgent(id); }));
         return nullptr;
       }},
      {"agents.setActiveAgent",
       [](AppCore& core, const Args& args) -> Json {
         // The active agent is set apart from the current one: the check is the same as above,
         // only the setter differs.
         core.agents().setActiveAgent(selection(
             args, "agent", [&](const std::string& id) { return core.agents().findAgent(id); }));
         return nullptr;
       }},
      // --- coach ---
      {"coach.createSession",
       [](AppCore& core, const Args&) -> Json { return core.coach().createSession(); }},
      {"coach.deleteSession",
       [](AppCore& core, const Args& args) -> Json {
         std::string id = args.text("id");
         // The wording keeps these apart from chat sessions in an error, as in
         // "coach.deleteSession: no coach session with id c1".
         args.require(core.coach().findSession(id) != nullptr, "coach session", id);
         core.coach().deleteSession(id);
         return nullptr;
       }},
      {"coach.setCurrentSession",
       [](AppCore& core, const Args& args) -> Json {
         core.coach().setCurrentSession(
             selection(args, "coach session",
                       [&](const std::string& id) { return core.coach().findSession(id); }));
         return nullptr;
       }},
      {"coach.updateConfig",
       [](AppCore& core, const Args& args) -> Json {
         std::string id = args.text("id");
         args.require(core.coach().findSession(id) != nullptr, "coach session", id);
         core.coach().updateConfig(id, args.object("fields"));
         return nullptr;
       }},
  };
}

}  // namespace

void registerStoreCalls(CallRegistry& registry, AppCore& core) {
  // The loop keeps the returned table alive until it ends, so taking a reference to each row and
  // moving its function out is allowed.
  for (StoreCall& call : storeCalls()) {
    // The lambda owns the name that Args views during a call, as the table is gone by then. The
    // core is held by reference and must outlive the registry's use.
    registry.addSync(call.name, [&core, name = std::string(call.name),
                                 run = std::move(call.run)](const Json& args) {
      return CallOutcome::success(run(core, Args(name, args)));
    });
  }
}

}  // namespace kivotra::bridge
