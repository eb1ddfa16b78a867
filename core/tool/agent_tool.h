#pragma once
// AgentTool: one element of an agent's `tools`, a JSON object whose members say how a model may
// call the tool and how the call is carried out. Members the accessors do not read are kept in
// the object. How calls are declared to models and executed lives with tool execution.
#include <string>

#include "core/base/json.h"

namespace kivotra::tool {

inline constexpr const char* kToolExecutorEcho = "echo";
inline constexpr const char* kToolExecutorHttp = "http";

// A read-only view of one tool element, holding its own copy. Free-threaded.
class AgentTool {
 public:
  explicit AgentTool(Json tool) : tool_(std::move(tool)) {}

  // The element as stored.
  const Json& json() const { return tool_; }

  // `name` as stored: the function name offered to models (trimmed there) and the exact name a
  // call is routed by. Empty when missing or not a text.
  std::string name() const;
  // `description`: the function description offered to models.
  std::string description() const;
  // `schema`: JSON text of the parameters (a JSON Schema or a whole function-tool object).
  std::string schema() const;
  // `executor`: "echo" when missing or empty, else as stored ("http" or anything else).
  std::string executor() const;
  // `url`: for "http", the request URL template.
  std::string url() const;
  // `method`: for "http", the method; "GET" when missing.
  std::string method() const;
  // `headers`: for "http", header name to value (an empty object when it is no object).
  Json headers() const;
  // `bodyTemplate`: for "http" with a method other than GET; empty when missing.
  std::string bodyTemplate() const;

  bool operator==(const AgentTool& other) const = default;

 private:
  Json tool_;
};

}  // namespace kivotra::tool
