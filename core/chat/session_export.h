#pragma once
// A chat as a file the user keeps or shares: Markdown to read (each round's message, then each
// model's answer under its name with its measurements) or JSON to keep (the session as it is
// stored). The sidebar's item menu and `kivotra chat export` offer the same two.
//
// The functions below are pure and free-threaded.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/chat/session_records.h"

namespace kivotra::chat {

enum class ExportFormat { Markdown, Json };

// "md" or "json"; nullopt for any other text.
std::optional<ExportFormat> exportFormatFromText(std::string_view text);

// A file offered to the user.
struct ExportedSession {
  std::string fileName;  // the session's title made safe, then ".md" or ".json"
  std::string text;
  std::string mediaType;  // "text/markdown" or "application/json"
};

// The display name of the model with id `llmId`; empty when no model has it any more (the
// export then names the answer by its id).
using ModelNameOf = std::function<std::string(std::string_view llmId)>;

// `session` must be whole (not its summary only). Times are written in the local time zone.
ExportedSession exportSession(const ChatSession& session, ExportFormat format,
                              const ModelNameOf& modelName);

// A duration as the cards write it: "—" for none, whole milliseconds below a second, tenths of
// seconds above ("850ms", "3.4s").
std::string formatDuration(std::int64_t ms);

// The rank as the cards' badge writes it: "🥇 #1", "🥈 #2", "🥉 #3", then "#4"….
std::string rankLabel(int rank);

}  // namespace kivotra::chat
