#pragma once
// `kivotra chat export SESSION-ID [--format md|json] [-o FILE]`: a stored chat as Markdown or as
// its stored JSON, the same files the sidebar's item menu offers; and `kivotra chat list`, which
// shows the stored chats with their ids.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chat/session_export.h"

namespace kivotra::host {

struct ChatExportOptions {
  bool list = false;  // `chat list`: the other members are unused
  std::string sessionId;
  chat::ExportFormat format = chat::ExportFormat::Markdown;
  std::optional<std::string> outputFile;  // none: stdout
};

// Whether the arguments after "chat" name one of these actions rather than a message.
bool isChatExportAction(const std::vector<std::string>& args);

// Reads the arguments after "chat"; a text says what is wrong with them.
std::variant<ChatExportOptions, std::string> parseChatExportArguments(
    const std::vector<std::string>& args);

// Exit status: 0 when written, 1 when there is no such chat or it cannot be read or written.
int runChatExport(const ChatExportOptions& options,
                  const std::optional<std::filesystem::path>& dataDir = std::nullopt);

}  // namespace kivotra::host
