/*
 * Turns node run records, run events and node debug results into JSON objects. Optional values
 * that are unset and pointers that are null leave their key out, so a reader tells absence by the
 * missing key and not by a null.
 */
#include "core/workflow/run_types.h"

namespace kivotra::workflow {

Json toJson(const NodeRunRecord& record) {
  Json json = {{"nodeId", record.nodeId},
               {"status", record.status},
               {"input", record.input},
               {"startedAt", record.startedAt}};
  if (record.output) json["output"] = *record.output;
  if (record.duration) json["duration"] = *record.duration;
  if (record.error) json["error"] = *record.error;
  return json;
}

Json toJson(const RunEvent& event) {
  Json json = {{"type", std::string(event.type)}};
  if (event.nodeId) json["nodeId"] = *event.nodeId;
  // The record's own overload drops its unset members too.
  if (event.run) json["run"] = toJson(*event.run);
  if (event.value) json["value"] = *event.value;
  return json;
}

Json toJson(const NodeDebugResult& result) {
  return {{"nodeId", result.nodeId},       {"input", result.input},
          {"output", result.output},       {"variables", result.variables},
          {"traces", Json(result.traces)}, {"duration", result.duration}};
}

}  // namespace kivotra::workflow
