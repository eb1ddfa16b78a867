#pragma once
// The coach's runs as view calls: "coach.start", "coach.stop", "coach.running" and
// "coach.resetIterations" (which a run forbids). A run's progress reaches the page as changes of
// the coach store; whether a run is going, as the engine event "coach"
// (core/coach/optimization_runner.h). docs/bridge.md lists them.
#include "bridge/call_registry.h"
#include "core/runtime/app_core.h"

namespace kivotra::bridge {

inline constexpr const char* kCoachRunGoing = "已有优化任务正在运行，请先停止。";
inline constexpr const char* kCoachResetWhileRunning = "任务正在运行，不能清空运行记录。";

// `core` must outlive the registry's use. Starting and stopping exist when the core has a host.
// Main thread.
void registerCoachRunCalls(CallRegistry& registry, runtime::AppCore& core);

}  // namespace kivotra::bridge
