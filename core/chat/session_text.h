#pragma once
// The JSON text of chat records, taken from each record's TextCache where it was made before.
// The text equals base::dumpJson of the record's JSON form (session_records.h), so a record
// written from cached pieces reads back exactly as one written in one go.
#include <memory>
#include <string>

#include "core/chat/session_records.h"

namespace kivotra::chat {

// The compact JSON text of a response, made once per response value. Any thread.
std::shared_ptr<const std::string> responseText(const ModelResponse& response);

// The compact JSON text of a round, built from its responses' texts. Any thread.
std::shared_ptr<const std::string> roundText(const ChatRound& round);

// The compact JSON text of a session, built from its rounds' texts. Any thread.
std::shared_ptr<const std::string> sessionText(const ChatSession& session);

}  // namespace kivotra::chat
