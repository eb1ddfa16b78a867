#include "bridge/session_calls.h"

#include <stdexcept>

#include "core/chat/session_export.h"

namespace kivotra::bridge {

namespace {

// The name of each answering model as the model panel has it now.
chat::ModelNameOf modelNamesOf(const app::ConfigStore& configs) {
  return [state = configs.state()](std::string_view llmId) -> std::string {
    for (const auto& config : state->configs)
      if (config && config->id == llmId) return config->name;
    return {};
  };
}

}  // namespace

void registerSessionCalls(CallRegistry& registry, chat::SessionStore& store,
                          const app::ConfigStore& configs) {
  // An id that names nothing fails the call and changes nothing. A session need not be in
  // memory whole to be named: its summary is enough.
  auto find = [&store](const std::string& id) { return store.findSummary(id); };
  auto existing = [find](const CallArgs& args) { return args.existingId("session", find); };
  registry.addOperation("sessions.createSession",
                        [&store](const CallArgs&) -> Json { return store.createSession(); });
  registry.addOperation("sessions.deleteSession", [&store, existing](const CallArgs& args) -> Json {
    store.deleteSession(existing(args));
    return nullptr;
  });
  registry.addOperation("sessions.renameSession", [&store, find](const CallArgs& args) -> Json {
    std::string id = args.text("id");
    std::string title = args.text("title");
    args.require(find(id) != nullptr, "session", id);
    if (auto error = store.loadSession(id)) throw std::runtime_error("无法读取对话：" + *error);
    store.renameSession(id, std::move(title));
    return nullptr;
  });
  registry.addOperation("sessions.setCurrentSession", [&store, find](const CallArgs& args) -> Json {
    store.setCurrentSession(args.selection("session", find));
    return nullptr;
  });
  // The page opens a chat with this: the chat is read from storage (a failure says why and
  // changes nothing), becomes current, and reaches the page whole in the store event.
  registry.addOperation("sessions.open", [&store, existing](const CallArgs& args) -> Json {
    std::string id = existing(args);
    if (auto error = store.loadSession(id)) throw std::runtime_error("无法读取对话：" + *error);
    store.setCurrentSession(id);
    return nullptr;
  });
  // The chat as a file to offer: {fileName, text, mediaType}. It is read from storage when only
  // its summary is in memory; the current chat stays as it was.
  registry.addOperation(
      "sessions.export", [&store, &configs, existing](const CallArgs& args) -> Json {
        std::string id = existing(args);
        std::string formatText = args.text("format");
        auto format = chat::exportFormatFromText(formatText);
        if (!format)
          throw std::invalid_argument(std::string(args.call()) +
                                      ": argument \"format\" must be \"md\" or \"json\"");
        if (auto error = store.loadSession(id)) throw std::runtime_error("无法读取对话：" + *error);
        chat::SessionPtr session = store.findSession(id);
        if (!session) throw std::runtime_error("无法读取对话：" + id);
        chat::ExportedSession file = chat::exportSession(*session, *format, modelNamesOf(configs));
        return {{"fileName", file.fileName}, {"text", file.text}, {"mediaType", file.mediaType}};
      });
}

}  // namespace kivotra::bridge
