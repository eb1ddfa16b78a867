// The coach's run calls as the page makes them, through the application core over a fake host
// (a model call stays open until the test answers it): start, the refusals while a run goes,
// stop, the running state and its event, adoption of a prompt.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/console.h"
#include "core/base/manual_event_loop.h"
#include "tests/bridge/core_with_views.h"
#include "tests/core/fake_host_port.h"

namespace kivotra::bridge {
namespace {

using model::testing::FakeHostPort;
using testsupport::CoreWithViews;

// Returns the outcome of a call that answers before `call` returns. The callback writes into a
// local through a reference, so a later answer would land in a dead variable. A missing answer
// fails the expectation and becomes a failure outcome, so the test goes on without reading an
// empty optional.
CallOutcome run(CoreWithViews& core, const std::string& name, const Json& args = Json::object()) {
  std::optional<CallOutcome> outcome;
  core.calls().call(name, args, [&](CallOutcome answer) { outcome = std::move(answer); });
  EXPECT_TRUE(outcome.has_value()) << name << " did not answer at once";
  return outcome.value_or(CallOutcome::failure("no answer"));
}

class CoachRunCalls : public ::testing::Test {
 protected:
  CoachRunCalls() {
    host.autoAnswer = "write_log_file";
    // The order matters: `task` takes the first configuration as the coach's model and the second
    // as the student's.
    for (const char* name : {"coach", "student"})
      run(core, "config.addConfig",
          {{"config", {{"name", name}, {"baseUrl", "http://127.0.0.1:9"}, {"model", name}}}});
  }

  // A task that can run, with the stored models.
  std::string task() {
    std::string id = run(core, "coach.createSession").value;
    const auto& configs = core.config().state()->configs;
    // The extra braces make "cases" a list holding one object, whose "messages" is a list of two.
    Json fields = {
        {"promptTemplate", "P"},
        {"coachModelId", configs[0]->id},
        {"studentModelIds", {configs[1]->id}},
        {"cases",
         {{{"name", "用例 1"},
           {"messages",
            {{{"role", "user"}, {"content", "Q"}}, {{"role", "assistant"}, {"content", "A"}}}}}}}};
    EXPECT_TRUE(run(core, "coach.updateConfig", {{"id", id}, {"fields", fields}}).ok);
    return id;
  }

  // Looks the task up afresh each time, so an assertion made after a call sees what the store
  // holds then.
  coach::OptimizationTaskPtr stored(const std::string& id) {
    return core.core.coach().findSession(id);
  }

  // Members are built in this order: the console is silenced before the core exists, and the loop
  // and host outlive the core that is given them.
  base::ConsoleSink previous_ = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
  base::ManualEventLoop loop;
  FakeHostPort host;
  CoreWithViews core{std::nullopt, loop, &host};

 public:
  ~CoachRunCalls() override { base::setConsoleSink(previous_); }
};

TEST_F(CoachRunCalls, StartRefusalsStopAndTheRunningState) {
  std::string first = task();
  std::string second = task();
  EXPECT_EQ(run(core, "coach.running").value, Json::parse(R"({"running":false,"taskId":null})"));

  CallOutcome started = run(core, "coach.start", {{"id", first}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value, nullptr);
  EXPECT_EQ(stored(first)->status, "running");
  // This request stays unanswered, which keeps the run going for the refusals below.
  EXPECT_EQ(host.count("stream_llm"), 1u) << "the baseline's first answer is on its way";
  Json running = {{"running", true}, {"taskId", first}};
  EXPECT_EQ(run(core, "coach.running").value, running);

  CallOutcome busy = run(core, "coach.start", {{"id", second}});
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.error, "已有优化任务正在运行，请先停止。");
  // The refusal comes before the second task is touched.
  EXPECT_EQ(stored(second)->status, "idle");
  CallOutcome reset = run(core, "coach.resetIterations", {{"id", first}});
  EXPECT_FALSE(reset.ok);
  EXPECT_EQ(reset.error, "任务正在运行，不能清空运行记录。");
  // The iteration the start created survives the refused reset.
  EXPECT_EQ(stored(first)->iterations.size(), 1u);
  // The guard looks at the task's own run, so an idle task can be reset while another one runs.
  EXPECT_TRUE(run(core, "coach.resetIterations", {{"id", second}}).ok) << "another task";

  EXPECT_TRUE(run(core, "coach.stop", {{"id", first}}).ok);
  // Stopping takes effect inside the call: no loop turn and no answer from the model are needed.
  EXPECT_EQ(stored(first)->status, "stopped");
  EXPECT_EQ(run(core, "coach.running").value, Json::parse(R"({"running":false,"taskId":null})"));
  std::vector<Json> events = core.deliveredOfType("engine");
  // One event for the start and one for the stop; the refused calls and the reset of the idle task
  // send none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            (Json{{"type", "engine"}, {"engine", "coach"}, {"run", first}, {"data", running}}));
  EXPECT_EQ(events[1]["data"], Json::parse(R"({"running":false,"taskId":null})"));

  EXPECT_TRUE(run(core, "coach.resetIterations", {{"id", first}}).ok);
  // A reset also takes a stopped task back to idle.
  EXPECT_EQ(stored(first)->status, "idle");
  EXPECT_TRUE(stored(first)->iterations.empty());
  CallOutcome unknown = run(core, "coach.stop", {{"id", "nope"}});
  EXPECT_EQ(unknown.error, "coach.stop: no coach session with id nope");
}

// A new session has no prompt yet. Such a start still succeeds as a call: the problem goes into
// the task's status and error, unlike the refusal of a second run, which fails the call.
TEST_F(CoachRunCalls, ATaskThatCannotRunAnswersNullWithItsProblemStored) {
  std::string id = run(core, "coach.createSession").value;
  CallOutcome started = run(core, "coach.start", {{"id", id}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value, nullptr);
  EXPECT_EQ(stored(id)->status, "error");
  EXPECT_EQ(stored(id)->error.value_or(""), "请输入需要优化的系统提示词。");
  EXPECT_EQ(run(core, "coach.running").value["running"], false);
  // The problem is found before any model is asked.
  EXPECT_EQ(host.count("stream_llm"), 0u);
}

TEST_F(CoachRunCalls, AdoptingAPromptReplacesTheDraftOnly) {
  std::string id = task();
  EXPECT_TRUE(run(core, "coach.adoptPrompt", {{"id", id}, {"prompt", "新的 {{x}}"}}).ok);
  // The placeholder is stored as written, not filled in.
  EXPECT_EQ(stored(id)->promptTemplate, "新的 {{x}}");
  EXPECT_EQ(stored(id)->bestIteration, -1);
  EXPECT_EQ(run(core, "coach.adoptPrompt", {{"id", id}}).error,
            "coach.adoptPrompt: argument \"prompt\" must be a text");
}

}  // namespace
}  // namespace kivotra::bridge
