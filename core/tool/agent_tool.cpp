/*
 * Reads a tool's settings out of its stored JSON at each call, supplying defaults without writing
 * them back.
 */
#include "core/tool/agent_tool.h"

#include "core/base/json_util.h"

namespace kivotra::tool {

std::string AgentTool::name() const {
  return base::stringOr(tool_, "name", "");
}

std::string AgentTool::description() const {
  return base::stringOr(tool_, "description", "");
}

std::string AgentTool::schema() const {
  return base::stringOr(tool_, "schema", "");
}

std::string AgentTool::executor() const {
  // The empty default lets the one test below cover both a missing and an empty member.
  std::string executor = base::stringOr(tool_, "executor", "");
  return executor.empty() ? kToolExecutorEcho : executor;
}

std::string AgentTool::url() const {
  return base::stringOr(tool_, "url", "");
}

std::string AgentTool::method() const {
  return base::stringOr(tool_, "method", "GET");
}

Json AgentTool::headers() const {
  const Json* headers = base::findMember(tool_, "headers");
  // headersWithBody() walks the result as name and value pairs, so a list or text stored here
  // becomes an empty object.
  return headers && headers->is_object() ? *headers : Json::object();
}

std::string AgentTool::bodyTemplate() const {
  return base::stringOr(tool_, "bodyTemplate", "");
}

}  // namespace kivotra::tool
