#pragma once
// `kivotra chat [--models ID,…] [--model-config FILE] [--json] "message"`: one chat round from a
// terminal, through the same engine as the window. It sends the message to the enabled models
// (or to the named ones), waits for every answer and prints each with its measurements.
//
// Without --model-config the round goes into the current chat session of the data folder (a
// new one when there is none) and is stored there, as the window would; the stored settings
// and the active agent apply. With --model-config FILE the endpoints come from a JSON list of
// model configurations and nothing of the data folder is read or written: default settings,
// no agent, a session in memory.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivotra::host {

struct ChatCommandOptions {
  std::vector<std::string> modelIds;  // empty: every enabled model
  std::optional<std::string> modelConfigFile;
  bool json = false;
  std::string message;
};

// Reads the arguments after "chat"; a text says what is wrong with them.
std::variant<ChatCommandOptions, std::string> parseChatArguments(
    const std::vector<std::string>& args);

// Runs the round and prints it. Exit status: 0 when every model answered, 1 when one did not
// (or nothing could be sent), 2 for a model list or file that cannot be used. Ctrl-C stops the
// answers still running (they are printed as stopped). Main thread.
// `dataDir`: the --data-dir option.
int runChat(const ChatCommandOptions& options,
            const std::optional<std::filesystem::path>& dataDir = std::nullopt);

}  // namespace kivotra::host
