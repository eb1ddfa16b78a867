/*
 * Runs one tool call and turns what comes of it into compact JSON text for the model.
 * executeTool() parses the arguments, picks a branch by executor, and either answers at once or
 * sends one host request whose callback builds the text through httpResult(). Faults in the tool's
 * setup travel as successful outcomes with the error inside.
 */
#include "core/tool/tool_execution.h"

#include <algorithm>
#include <cstdint>

#include "core/base/json_util.h"
#include "core/base/utf16.h"
#include "core/base/web_json.h"
#include "core/tool/tool_arguments.h"
#include "core/tool/tool_template.h"

namespace kivotra::tool {
namespace {

std::string errorResult(std::string message) {
  Json result = Json::object();
  result["ok"] = false;
  result["error"] = std::move(message);
  return base::webJsonText(result);
}

bool isContentType(std::string_view name) {
  constexpr std::string_view kName = "content-type";
  // The sizes must be compared first: std::equal takes its length from name alone and would read
  // past the end of kName for a longer one.
  return name.size() == kName.size() &&
         std::equal(name.begin(), name.end(), kName.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// The tool's own headers win over the JSON content type. Header names are case-insensitive on
// the wire, so a tool's "content-type" replaces it too instead of going out as a second one.
Json headersWithBody(const Json& own) {
  Json headers = Json::object();
  bool ownType = false;
  for (const auto& [name, value] : own.items())
    ownType = ownType || isContentType(name);
  if (!ownType) headers["Content-Type"] = "application/json";
  for (const auto& [name, value] : own.items())
    headers[name] = value;
  return headers;
}

std::string httpResult(const Json& payload) {
  std::int64_t status = base::integerOr(payload, "status", 0);
  Json result = Json::object();
  // A 204 gives true, a 302 or 404 false; a payload without a status counts as 0 and so is false
  // too.
  result["ok"] = status >= 200 && status <= 299;
  result["status"] = status;
  result["body"] = base::utf16Prefix(base::stringOr(payload, "body", ""), kToolBodyLimit);
  return base::webJsonText(result);
}

}  // namespace

void executeTool(model::HostBridge& bridge, const AgentTool& tool, std::string_view argumentText,
                 ToolDone done) {
  Json arguments = parseToolArguments(argumentText);
  std::string executor = tool.executor();
  if (executor == kToolExecutorEcho) {
    Json result = Json::object();
    result["ok"] = true;
    result["tool"] = tool.name();
    result["arguments"] = std::move(arguments);
    done(ToolOutcome::success(base::webJsonText(result)));
    return;
  }
  if (executor != kToolExecutorHttp) {
    done(ToolOutcome::success(errorResult("Unsupported executor: " + executor)));
    return;
  }
  std::string url = tool.url();
  if (url.empty()) {
    done(ToolOutcome::success(errorResult("Tool URL is empty")));
    return;
  }
  std::string method = tool.method();
  Json args = Json::object();
  args["url"] = fillTemplate(url, arguments);
  args["method"] = method;
  if (method == "GET") {
    args["headers"] = tool.headers();
    args["body"] = nullptr;
  } else {
    std::string bodyTemplate = tool.bodyTemplate();
    args["headers"] = headersWithBody(tool.headers());
    // Without a template the whole arguments object is the body, so {"q":"x"} is sent as that same
    // JSON.
    args["body"] =
        bodyTemplate.empty() ? base::webJsonText(arguments) : fillTemplate(bodyTemplate, arguments);
  }
  // The callback owns done and captures nothing else, so it does not depend on tool or the
  // argument text still existing when the answer arrives.
  bridge.invoke("workflow_http_request", args,
                [done = std::move(done)](model::HostOutcome outcome) {
                  if (!outcome.ok)
                    done(ToolOutcome::failure(std::move(outcome.error)));
                  else
                    done(ToolOutcome::success(httpResult(outcome.value)));
                });
}

std::string unknownToolResult(std::string_view name) {
  return errorResult("Unknown tool: " + std::string(name));
}

const AgentTool* findTool(const std::vector<AgentTool>& tools, std::string_view name) {
  // The loop variable has to be a reference: with a copy, the returned pointer would dangle.
  for (const AgentTool& tool : tools)
    if (tool.name() == name) return &tool;
  return nullptr;
}

}  // namespace kivotra::tool
