/*
 * Lets a view start, stop and query optimisation runs and clear a task's iterations. The query and
 * the clearing ask the core for its runner on each call, so they work with or without one.
 * Starting and stopping are registered only if the runner exists at this moment, so a core that is
 * to run tasks needs its runner before registration.
 */
#include "bridge/coach_run_calls.h"

#include <stdexcept>

namespace kivotra::bridge {
namespace {

Json runningJson(const coach::OptimizationRunner* runner) {
  // No runner reads like an idle one: running is false and taskId null.
  std::optional<std::string> taskId = runner ? runner->runningTaskId() : std::nullopt;
  Json state = Json::object();
  state["running"] = taskId.has_value();
  state["taskId"] = taskId ? Json(*taskId) : Json(nullptr);
  return state;
}

}  // namespace

void registerCoachRunCalls(CallRegistry& registry, runtime::AppCore& core) {
  coach::CoachStore& store = core.coach();
  auto existing = [&store](const CallArgs& args) {
    return args.existingId("coach session",
                           [&store](const std::string& id) { return store.findSession(id); });
  };
  registry.addOperation("coach.running", [&core](const CallArgs&) -> Json {
    return runningJson(core.coachRunner());
  });
  registry.addOperation("coach.resetIterations",
                        [&core, &store, existing](const CallArgs& args) -> Json {
                          std::string id = existing(args);
                          coach::OptimizationRunner* runner = core.coachRunner();
                          // An idle runner gives an empty optional, which equals no id. While task
                          // A runs, B can still be cleared.
                          if (runner && runner->runningTaskId() == id)
                            throw std::runtime_error(kCoachResetWhileRunning);
                          store.resetIterations(id);
                          return nullptr;
                        });
  // The start and stop calls keep this pointer, so the runner must live as long as they can be
  // called.
  coach::OptimizationRunner* runner = core.coachRunner();
  if (!runner) return;

  // Answers once the run has begun. A task that cannot run answers null too: its status and
  // error say why, as the page shows them.
  registry.addOperation("coach.start", [runner, existing](const CallArgs& args) -> Json {
    std::string id = existing(args);
    if (runner->start(id) == coach::OptimizationRunner::StartOutcome::Busy)
      throw std::runtime_error(kCoachRunGoing);
    return nullptr;
  });
  registry.addOperation("coach.stop", [runner, existing](const CallArgs& args) -> Json {
    runner->stop(existing(args));
    return nullptr;
  });
}

}  // namespace kivotra::bridge
