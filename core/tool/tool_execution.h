#pragma once
// Carrying out one tool call of a model and the result text that goes back to it. Results are
// compact JSON texts; everything that goes wrong with the tool itself is reported to the model
// inside the result with "ok" false. Only a failing host command fails an execution, and what
// that does to the caller (chat response, agent or plugin node) is the caller's business.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/host_bridge.h"
#include "core/tool/agent_tool.h"

namespace kivotra::tool {

// Response bodies of HTTP tools are cut to this many UTF-16 code units in the result.
inline constexpr std::size_t kToolBodyLimit = 12000;

// How one execution ended: the result text for the model, or the host's failure text.
struct ToolOutcome {
  bool ok = true;
  std::string result;  // when ok: the compact JSON result text
  std::string error;   // when not ok: the failure text of `workflow_http_request`

  static ToolOutcome success(std::string result) { return {true, std::move(result), {}}; }
  static ToolOutcome failure(std::string error) { return {false, {}, std::move(error)}; }
  bool operator==(const ToolOutcome&) const = default;
};

// Receives the outcome of one execution exactly once, on the main thread.
using ToolDone = std::function<void(ToolOutcome)>;

// Executes `tool` for a call whose argument text is `argumentText` (read with
// parseToolArguments) and hands the outcome to `done`:
// - executor "echo" (also missing or empty): {"ok":true,"tool":name,"arguments":arguments};
// - "http" without `url`: {"ok":false,"error":"Tool URL is empty"};
// - "http": one `workflow_http_request` through `bridge` (URL and body templates filled from
//   the arguments; GET sends no body and only the tool's headers, every other method a body and
//   "Content-Type: application/json" unless the tool sets that header itself), then
//   {"ok":status in 200..299,"status":status,"body":the first kToolBodyLimit units of the body};
//   a failure of the command is the outcome's failure;
// - any other executor: {"ok":false,"error":"Unsupported executor: {executor}"}.
// Not cancellable. `done` runs before this returns for every result that needs no host call
// (and may for a host that answers at once). Main thread; the port under `bridge` must
// outlive the call (the bridge itself need not).
void executeTool(model::HostBridge& bridge, const AgentTool& tool, std::string_view argumentText,
                 ToolDone done);

// {"ok":false,"error":"Unknown tool: {name}"}: the answer to a call naming no tool of the agent.
// Free-threaded.
std::string unknownToolResult(std::string_view name);

// The first tool whose stored `name` equals `name` exactly (no trimming), or nullptr. The
// pointer refers into `tools`. Free-threaded.
const AgentTool* findTool(const std::vector<AgentTool>& tools, std::string_view name);

}  // namespace kivotra::tool
