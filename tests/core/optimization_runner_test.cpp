// The coach's optimization runs: the pool that bounds a round's concurrency, what a streamed
// piece costs the record, the checks before a run, and whole runs through the real host against
// the mock LLM server, whose coach model answers as judge or optimizer by what it is asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/app/record_writer.h"
#include "core/app/sqlite_record_storage.h"
#include "core/base/console.h"
#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "core/coach/coach_normalize.h"
#include "core/coach/coach_record_parts.h"
#include "core/coach/optimization_runner.h"
#include "host/core_host_port.h"
#include "host/glib_event_loop.h"
#include "host/host_context.h"
#include "host/main_dispatch.h"
#include "host/paths.h"
#include "tests/support/main_loop.h"
#include "tests/support/mock_llm_server.h"

namespace kivotra::coach {
namespace {

using testsupport::MockLlmServer;
using testsupport::runMainLoopUntil;

// ---------------------------------------------------------------------------------------------
// runPool, with jobs the test answers by hand.

struct ManualJobs {
  // Job indexes in the order the pool started them, which shows both the limit and who took the
  // freed place.
  std::vector<int> started;
  // The jobs that wait for answer(), by index. A dropped job is not taken out, so a test must not
  // answer it afterwards.
  std::map<int, base::Resume<int>> waiting;
  int dropped = 0;  // jobs whose wait ended without an answer (stopped or destroyed)

  // Notes its start, then waits until the test calls answer() or the wait is cancelled. It keeps
  // this across the wait, so the ManualJobs must outlive the pool; the tests declare it first for
  // that reason.
  base::Task<Outcome<int>> job(int index) {
    started.push_back(index);
    // The first callback stores the handle that answer() will use. The second runs when the wait
    // is ended from outside, and resumes the job with -1 so that it can finish as stopped.
    base::CallbackAwaiter<int> answered(
        [this, index](base::Resume<int> resume) { waiting.emplace(index, resume); },
        [this](base::Resume<int> resume) {
          ++dropped;
          resume(-1);
        });
    int value = co_await std::move(answered);
    // The answer decides the outcome: below zero is stopped, 99 is the failure "boom", and any
    // other value comes back times ten, so 3 gives 30. The factor shows that a result really
    // passed through the job.
    if (value < 0) co_return RunFailure::stopped();
    if (value == 99) co_return RunFailure{"boom"};
    co_return value * 10;
  }

  void answer(int index, int value) {
    // The handle is copied and its entry erased before resuming, because resuming can run the pool
    // on at once and start another job, which adds itself to the same map. at() throws if the job
    // is not waiting.
    base::Resume<int> resume = waiting.at(index);
    waiting.erase(index);
    resume(value);
  }
};

// A pool started with its own construction. The end callback writes through this, so a PoolRun
// must stay where it was made until the pool has ended.
struct PoolRun {
  base::Task<Outcome<std::vector<int>>> task;
  std::optional<Outcome<std::vector<int>>> result;

  PoolRun(ManualJobs& jobs, int count, std::int64_t limit,
          base::CancelSignal signal = base::CancelSignal()) {
    // The jobs are simply the numbers 0 to count - 1, so a job's value is also its place in the
    // results.
    std::vector<int> list;
    for (int i = 0; i < count; ++i)
      list.push_back(i);
    task = runPool<int, int>(list, limit, [&jobs](const int& job) { return jobs.job(job); });
    task.start(std::move(signal), [this](base::TaskResult<Outcome<std::vector<int>>> ended) {
      result = std::move(ended.value);
    });
  }
  // Reports a failure and returns an empty list when the pool has not ended or has failed. The
  // check in front of std::get matters, as asking a variant for the alternative it does not hold
  // throws.
  std::vector<int> values() const {
    EXPECT_TRUE(result && !failureOf(*result));
    return result && !failureOf(*result) ? std::get<std::vector<int>>(*result) : std::vector<int>{};
  }
};

// Answers come in the order 1, 0, 3, 2, 4, yet the results are in job order. Job 2 starts when 1
// ends, 3 when 0 ends and 4 when 3 ends. After job 2 nothing is left to start, so only job 4 still
// waits and the pool has no result yet.
TEST(RunPool, AtMostTheLimitRunAndResultsKeepJobOrder) {
  ManualJobs jobs;
  PoolRun pool(jobs, 5, 2);
  EXPECT_EQ(jobs.started, (std::vector<int>{0, 1}));
  jobs.answer(1, 1);
  EXPECT_EQ(jobs.started, (std::vector<int>{0, 1, 2})) << "the freed worker takes the next job";
  jobs.answer(0, 0);
  EXPECT_EQ(jobs.started, (std::vector<int>{0, 1, 2, 3}));
  jobs.answer(3, 3);
  jobs.answer(2, 2);
  EXPECT_EQ(jobs.waiting.size(), 1u);
  EXPECT_FALSE(pool.result);
  jobs.answer(4, 4);
  EXPECT_EQ(pool.values(), (std::vector<int>{0, 10, 20, 30, 40}));
}

TEST(RunPool, TheFirstFailureEndsThePoolAndDropsTheOthers) {
  ManualJobs jobs;
  PoolRun pool(jobs, 4, 3);
  ASSERT_EQ(jobs.started, (std::vector<int>{0, 1, 2}));
  // 99 makes job 1 fail. The pool must have its result when this call returns, with no event loop
  // to turn, and the two other waits must be cancelled along the way.
  jobs.answer(1, 99);
  ASSERT_TRUE(pool.result);
  ASSERT_NE(failureOf(*pool.result), nullptr);
  EXPECT_EQ(failureOf(*pool.result)->message, "boom");
  EXPECT_EQ(jobs.dropped, 2) << "jobs 0 and 2 were under way";
  EXPECT_EQ(jobs.started.size(), 3u) << "job 3 never starts";
}

TEST(RunPool, LimitsBelowOneRunOneJobAtATimeAndNoJobsEndAtOnce) {
  ManualJobs jobs;
  // A limit of 0 is treated as 1; taken literally, no job could ever start and the pool would not
  // end.
  PoolRun one(jobs, 2, 0);
  EXPECT_EQ(jobs.started, (std::vector<int>{0}));
  jobs.answer(0, 5);
  jobs.answer(1, 6);
  EXPECT_EQ(one.values(), (std::vector<int>{50, 60}));
  // With no jobs there is nobody to answer, so the result must already be there after
  // construction.
  PoolRun none(jobs, 0, 3);
  EXPECT_EQ(none.values(), std::vector<int>{});
}

TEST(RunPool, StoppingEndsEveryJobAtOnce) {
  ManualJobs jobs;
  base::CancelSource stop;
  PoolRun pool(jobs, 4, 2, stop.signal());
  // As with a failure, everything happens inside this call: both waits are dropped, jobs 2 and 3
  // are not started, and the result is marked as cancelled and not as an ordinary error.
  stop.cancel();
  ASSERT_TRUE(pool.result);
  ASSERT_NE(failureOf(*pool.result), nullptr);
  EXPECT_TRUE(failureOf(*pool.result)->cancelled);
  EXPECT_EQ(jobs.dropped, 2);
  EXPECT_EQ(jobs.started.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// What a streamed piece costs the record.

OptimizationIteration roundOf(std::int64_t number, int evaluations) {
  // The names made here, "round-N", "case-N" and model "m", are what the tests below pass to
  // appendEvaluationContent to reach one evaluation.
  OptimizationIteration round;
  round.id = "round-" + std::to_string(number);
  round.iterationNumber = number;
  round.promptTemplate = "P";
  for (int i = 0; i < evaluations; ++i) {
    auto evaluation = std::make_shared<CaseEvaluation>();
    evaluation->caseId = "case-" + std::to_string(i);
    evaluation->modelId = "m";
    evaluation->output = "an answer of some length";
    round.caseEvaluations.push_back(std::move(evaluation));
  }
  round.totalCount = evaluations;
  return round;
}

TEST(CoachRecordParts, AStreamedPieceCostsTheSameWithOneRoundOrFifty) {
  for (int rounds : {1, 50}) {
    base::ManualEventLoop loop;
    // Without storage the writer keeps nothing on disk, so the test measures the making of the
    // parts alone.
    app::RecordWriter writer(nullptr, loop, {.memoryOnlyByChoice = true});
    CoachStore store(writer);
    // A second task that is not touched. If its parts were made again, the count of tasks below
    // would be 2.
    std::string other = store.createSession();
    std::string id = store.createSession();
    for (int n = 0; n < rounds; ++n)
      store.addIteration(id, roundOf(n, 200));
    CoachRecordParts parts;
    // The first call has to make all parts. It also gives the same CoachRecordParts something to
    // reuse in the second call, which is the one that is measured.
    app::RecordParts before = parts.savedStateParts(*store.state());
    // The parts are only another way to write the record: joined, they must be the same text, byte
    // for byte, as the whole state dumped at once. The same is checked after the change.
    EXPECT_EQ(app::joinRecordParts(before), base::dumpJson(CoachStore::toFields(*store.state())));

    const std::string last = "round-" + std::to_string(rounds - 1);
    // Changes a single evaluation, one of 200 in the last round. With 50 rounds that is one among
    // 10000, and the counts below must still all be 1.
    store.appendEvaluationContent(id, last, "case-7", "m", "一段");
    app::RecordParts after = parts.savedStateParts(*store.state());
    EXPECT_EQ(app::joinRecordParts(after), base::dumpJson(CoachStore::toFields(*store.state())));
    CoachRecordParts::Stats made = parts.lastStats();
    EXPECT_EQ(made.tasks, 1u) << rounds << " rounds: the streaming task's own members";
    EXPECT_EQ(made.iterations, 1u) << rounds << " rounds: the streaming round";
    EXPECT_EQ(made.evaluations, 1u) << rounds << " rounds: the streaming evaluation";

    // The loop indexes both lists by the same position, so they must be of equal length; appending
    // text may change a part but not add or remove one.
    ASSERT_EQ(before.parts.size(), after.parts.size());
    std::size_t sameText = 0;
    for (std::size_t i = 0; i < after.parts.size(); ++i) {
      EXPECT_EQ(before.parts[i].key, after.parts[i].key);
      sameText += before.parts[i].text == after.parts[i].text;
    }
    // All but the streaming round and its task's head and tail keep their text.
    EXPECT_EQ(sameText, after.parts.size() - 3) << rounds << " rounds";
    (void)other;
  }
}

TEST(CoachRecordParts, ARecordWrittenInPartsLoadsAsItWasStored) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/kivotra-coach-parts-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path dir = pattern;
  base::ManualEventLoop loop;
  // Kept outside both blocks. The first block closes store, writer and storage before the second
  // opens the same directory, so the second can only know what was really written.
  CoachState written;
  {
    auto opened = app::SqliteRecordStorage::open(dir, {});
    ASSERT_TRUE(opened.storage) << opened.error;
    app::RecordWriter writer(std::shared_ptr<app::RecordStorage>(std::move(opened.storage)), loop);
    CoachStore store(writer);
    std::string first = store.createSession();
    std::string second = store.createSession();
    store.addIteration(second, roundOf(0, 3));
    store.addIteration(second, roundOf(1, 2));
    store.addIteration(first, roundOf(0, 1));
    store.appendEvaluationContent(second, "round-1", "case-1", "m", "更多");
    // The test does not turn the manual loop, so a write that waits for it would not happen.
    // flush() has to bring the record to storage before the block ends.
    writer.flush();
    written = *store.state();
  }
  {
    auto opened = app::SqliteRecordStorage::open(dir, {});
    ASSERT_TRUE(opened.storage) << opened.error;
    app::RecordWriter writer(std::shared_ptr<app::RecordStorage>(std::move(opened.storage)), loop);
    CoachStore store(writer);
    // Checked apart from the contents, so that a load that fell back to an empty state is reported
    // as such and not just as a difference.
    EXPECT_EQ(store.loadOutcome(), app::LoadOutcome::Loaded);
    EXPECT_EQ(CoachStore::toFields(*store.state()), CoachStore::toFields(written));
  }
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// The checks before a run.

Json taskJson(const char* text) {
  return Json::parse(text);
}

// Each case changes one or two fields of a valid task. The table also fixes the order of the
// checks: a missing user input is reported before a missing expected answer, and text made only of
// white space counts as missing.
TEST(ValidateTask, TheFirstProblemIsTheMessage) {
  // The ids are all the check has to go by; "gone" in the table stands for a model that is no
  // longer in this list.
  ModelList models(2);
  models[0].id = "coach";
  models[1].id = "student";
  struct Case {
    const char* name;
    const char* fields;
    const char* message;  // nullptr: runs
  };
  const char* valid = R"({"promptTemplate": "P", "coachModelId": "coach",
      "studentModelIds": ["student"], "cases": [{"name": "天气", "messages": [
      {"role": "user", "content": "Q"}, {"role": "assistant", "content": "A"}]}]})";
  const Case cases[] = {
      {"valid", "{}", nullptr},
      {"blank prompt", R"({"promptTemplate": " \n "})", "请输入需要优化的系统提示词。"},
      {"no coach model", R"({"coachModelId": ""})", "请选择有效的优化模型。"},
      {"unknown coach model", R"({"coachModelId": "gone"})", "请选择有效的优化模型。"},
      {"no run model", R"({"studentModelIds": []})", "请选择有效的运行模型。"},
      {"a deleted run model", R"({"studentModelIds": ["student", "gone"]})",
       "请选择有效的运行模型。"},
      {"the only case disabled",
       R"({"cases": [{"name": "天气", "enabled": false, "messages": [
          {"role": "user", "content": "Q"}, {"role": "assistant", "content": "A"}]}]})",
       "至少启用一个测试用例。"},
      {"a disabled case is not checked",
       R"({"cases": [{"name": "空", "enabled": false, "messages": []},
          {"name": "天气", "messages": [{"role": "user", "content": "Q"},
          {"role": "assistant", "content": "A"}]}]})",
       nullptr},
      {"blank expected answers",
       R"({"cases": [{"name": "天气", "messages": [{"role": "user", "content": "Q"},
          {"role": "assistant", "content": "  "}, {"role": "assistant", "content": ""}]}]})",
       "天气 缺少期望回答。"},
      {"all blank: the input is missed first",
       R"({"cases": [{"name": "天气", "messages": [{"role": "user", "content": " "},
          {"role": "assistant", "content": ""}]}]})",
       "天气 缺少用户输入。"},
      {"contents are checked before their variables are filled",
       R"({"cases": [{"name": "天气", "messages": [
          {"role": "user", "content": "{{q}}", "variable": {"q": ""}},
          {"role": "assistant", "content": "A"}]}]})",
       nullptr},
  };
  for (const Case& c : cases) {
    Json fields = taskJson(valid);
    Json changes = taskJson(c.fields);
    // Replaces whole top-level fields, so a case that gives "cases" gives the complete list and
    // nothing of the valid one remains.
    for (auto& [name, value] : changes.items())
      fields[name] = value;
    // The task is normalized first, as defaults matter to the checks: the valid case has no
    // "enabled" and still counts as enabled.
    std::optional<std::string> problem = validateTask(normalizeTask(fields), models);
    // *problem is evaluated only if the expectation fails, and so only when there is a problem to
    // print.
    if (c.message)
      EXPECT_EQ(problem.value_or("<none>"), c.message) << c.name;
    else
      EXPECT_FALSE(problem) << c.name << ": " << *problem;
  }
}

// Two enabled cases and two run models make four evaluations, with the cases in the outer loop and
// the models in the order given, b before a. The variable set on the user message also fills the
// expected answer: "答{{x}}" with x = 问 becomes "答问". A case without an assistant message gets an
// empty expected answer.
TEST(NewIteration, OneEvaluationPerEnabledCaseAndRunModelInJobOrder) {
  Json fields = taskJson(R"({"cases": [
      {"id": "c1", "messages": [{"role": "user", "content": "{{x}}一", "variable": {"x": "问"}},
                                {"role": "assistant", "content": "答{{x}}"}]},
      {"id": "off", "enabled": false},
      {"id": "c2", "messages": [{"role": "user", "content": "二"}]}]})");
  OptimizationTask task = normalizeTask(fields);
  OptimizationIteration round = newIteration(3, "P", task.cases, {"b", "a"}, 1234);
  EXPECT_EQ(round.iterationNumber, 3);
  EXPECT_EQ(round.promptTemplate, "P");
  EXPECT_EQ(round.totalCount, 4);
  EXPECT_EQ(round.timestamp, 1234);
  EXPECT_EQ(round.optimizerStatus, "idle");
  std::vector<std::string> order;
  for (const CaseEvaluationPtr& e : round.caseEvaluations)
    order.push_back(e->caseId + "/" + e->modelId + "/" + e->input + "/" + e->expectedOutput + "/" +
                    e->status);
  EXPECT_EQ(order, (std::vector<std::string>{"c1/b/问一/答问/pending", "c1/a/问一/答问/pending",
                                             "c2/b/二//pending", "c2/a/二//pending"}));
}

// ---------------------------------------------------------------------------------------------
// Whole runs through the real host. The coach model "coach" is told apart from the run models by
// the model name; as optimizer by the words of its text, as judge by the answer it is shown.

Json answerEntry(const std::string& model, const std::string& contains, const std::string& text) {
  // One scripted reply of the mock server: a request for this model whose body contains the given
  // words gets the text. With empty words the model name alone decides, which makes the entry a
  // catch-all.
  Json match = {{"model", model}};
  if (!contains.empty()) match["bodyContains"] = contains;
  return {{"match", match}, {"reply", {{"texts", Json::array({text})}}}};
}

Json judgeEntry(const std::string& answer, double score) {
  // The pass mark is fixed at 0.8 here whatever the task's targetAccuracy is, so 0.25 is a fail
  // and 1 a pass. The entry is matched by the run model's answer, so the answers in a scenario
  // must differ where their scores do.
  Json verdict = {{"score", score}, {"passed", score >= 0.8}, {"reason", "理由" + answer}};
  return answerEntry("coach", answer, base::dumpJson(verdict));
}

Json optimizerEntry(const std::string& candidate) {
  Json reply = {{"analysis", "分析"}, {"improvedPrompt", candidate}};
  // The JSON is put in a code fence, so a run must unwrap the reply before it can read the
  // candidate.
  Json entry = answerEntry("coach", "提示词优化器", "```json\n" + base::dumpJson(reply) + "\n```");
  // Serves one request. Several such entries in a row therefore give the optimizer a new candidate
  // in each round.
  entry["times"] = 1;
  return entry;
}

// The store lives in memory, while runner, host port, event loop and HTTP requests are the real
// ones. The parts are tied together in the member list, and each test supplies a server scenario
// and one or more tasks.
class CoachRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kivotra-coach-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dataDir_ = pattern;
    host_.paths = host::DataPaths(dataDir_);
    // Silences the console during the test. The previous sink is kept because it belongs to the
    // whole process and must be put back.
    previousConsole_ = base::setConsoleSink([](base::ConsoleLevel, std::string_view) {});
    runner_.setEventSink([this](const base::EngineEvent& event) { events_.push_back(event); });
    models_ = {model("coach"), model("student-a"), model("student-b")};
  }

  // The gate is opened first so that a reply still held by the server can finish, then a run left
  // over by a failed test is stopped. What these queued for the main thread runs while the members
  // and the directory still exist. With no run going, stop() gets an empty id and finds nothing to
  // stop.
  void TearDown() override {
    server_.openGate("go");
    runner_.stop(runner_.runningTaskId().value_or(""));
    host::drainMainQueue();
    host::drainMainQueue();
    base::setConsoleSink(std::move(previousConsole_));
    std::filesystem::remove_all(dataDir_);
  }

  // id, name and model are the same word, so a scenario can match a request by the id used in the
  // task. The base address for Anthropic comes without /v1, because there the request path brings
  // it along.
  model::ModelConfig model(const std::string& id, const std::string& provider = "openai") {
    model::ModelConfig config;
    config.id = id;
    config.name = id;
    config.provider = provider;
    config.baseUrl = server_.url(provider == "anthropic" ? "" : "/v1");
    config.apiKey = "sk-test-1234567890";
    config.model = id;
    return config;
  }

  // A task of one case ("问题一 {{city}}" with city 北京, expecting "参考") on student-a, with
  // `fields` laid over it.
  std::string makeTask(const char* fields = "{}") {
    std::string id = store_.createSession();
    Json task = Json::parse(R"({"promptTemplate": "P0 {{city}}", "coachModelId": "coach",
        "studentModelIds": ["student-a"], "maxIterations": 3, "targetAccuracy": 0.8,
        "cases": [{"id": "c1", "name": "用例一", "messages": [
          {"role": "user", "content": "问题一 {{city}}", "variable": {"city": "北京"}},
          {"role": "assistant", "content": "参考"}]}]})");
    Json changes = Json::parse(fields);
    // As in the validation test, whole top-level fields are replaced. Fields such as "status" and
    // "error" can be set this way too, which lets a test begin with a task left over from an
    // earlier run.
    for (auto& [name, value] : changes.items())
      task[name] = value;
    store_.updateConfig(id, task);
    return id;
  }

  // Starts the task's run and runs the loop until it has ended.
  bool runToEnd(const std::string& id) {
    // False means either that the start was refused or that the loop gave up waiting, so the tests
    // assert on it before they look at the rounds.
    bool ended = false;
    OptimizationRunner::RunCallbacks callbacks;
    callbacks.onEnded = [&ended] { ended = true; };
    if (runner_.start(id, callbacks) != OptimizationRunner::StartOutcome::Started) return false;
    return runMainLoopUntil([&] { return ended; });
  }

  OptimizationTaskPtr task(const std::string& id) const { return store_.findSession(id); }

  // The coach model's requests that are optimizer requests (the rest judge).
  std::size_t optimizerRequests() const {
    // Counts over the whole life of the server, as setting a new scenario does not clear the
    // recorded requests. A test that runs several tasks has to compare with the count from before.
    std::size_t count = 0;
    for (const auto& request : server_.requests())
      count += request.body.find("提示词优化器") != std::string::npos;
    return count;
  }

  std::string logFile() const {
    std::ifstream file(dataDir_ / "logs" / "app.log", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::filesystem::path dataDir_;
  base::ConsoleSink previousConsole_;
  MockLlmServer server_;
  host::HostContext host_;
  host::CoreHostPort port_{host_.registry};
  host::GlibEventLoop loop_;
  app::RecordWriter writer_{nullptr, loop_, {.memoryOnlyByChoice = true}};
  CoachStore store_{writer_};
  ModelList models_;
  // Declared after the store, the port and the models it works with, so it is destroyed before
  // them. The models are asked for through a function, so a test may change models_ after
  // construction.
  OptimizationRunner runner_{store_, port_, [this] { return models_; }};
  std::vector<base::EngineEvent> events_;
};

TEST_F(CoachRuns, ABaselineThenAnOptimizedRoundThatReachesTheTarget) {
  // The filled prompt leads from one entry to the next. "P0 北京" is answered with 答零 and judged 0,
  // which is below the target of 0.8, so the optimizer is asked. Its candidate becomes "P1
  // 北京，更详细", is answered with 答一 and judged 1, and the run ends.
  server_.setScenario(Json::array(
      {optimizerEntry("P1 {{city}}，更详细"), judgeEntry("答零", 0), judgeEntry("答一", 1),
       answerEntry("student-a", "P0 北京", "答零"), answerEntry("student-a", "P1 北京", "答一")}));
  std::string id = makeTask();
  ASSERT_TRUE(runToEnd(id));
  OptimizationTaskPtr done = task(id);
  EXPECT_EQ(done->status, "done");
  EXPECT_FALSE(done->error);
  ASSERT_EQ(done->iterations.size(), 2u);
  const OptimizationIteration& baseline = *done->iterations[0];
  const OptimizationIteration& improved = *done->iterations[1];

  EXPECT_EQ(baseline.iterationNumber, 0);
  EXPECT_EQ(baseline.promptTemplate, "P0 {{city}}");
  // The scores can be compared exactly, because a round here has one evaluation and its mean is
  // that score.
  EXPECT_EQ(baseline.score, 0);
  EXPECT_TRUE(baseline.isBest) << "the baseline is the first best, even with a mean of 0";
  EXPECT_EQ(baseline.optimizerStatus, "done");
  EXPECT_EQ(baseline.analysis, "分析");
  EXPECT_EQ(baseline.improvedPrompt, "P1 {{city}}，更详细");
  EXPECT_NE(baseline.optimizerContent.find("```json"), std::string::npos) << "the raw reply";
  ASSERT_EQ(baseline.caseEvaluations.size(), 1u);
  const CaseEvaluation& first = *baseline.caseEvaluations[0];
  EXPECT_EQ(first.input, "问题一 北京");
  EXPECT_EQ(first.expectedOutput, "参考");
  EXPECT_EQ(first.output, "答零");
  EXPECT_EQ(first.status, "done");
  EXPECT_EQ(first.reason, "理由答零");
  EXPECT_FALSE(first.passed);

  // The second round took the improvedPrompt of the first as its promptTemplate, still with the
  // variable in it. Only the request to the run model carries the filled text.
  EXPECT_EQ(improved.iterationNumber, 1);
  EXPECT_EQ(improved.promptTemplate, "P1 {{city}}，更详细");
  EXPECT_EQ(improved.score, 1);
  EXPECT_EQ(improved.passedCount, 1);
  EXPECT_EQ(improved.successRate, 1);
  EXPECT_TRUE(improved.isBest);
  EXPECT_EQ(improved.optimizerStatus, "idle") << "the target ends the run before the optimizer";
  EXPECT_EQ(improved.improvedPrompt, "");
  EXPECT_EQ(done->bestIteration, 1);
  EXPECT_EQ(done->bestScore, 1);
  EXPECT_EQ(done->bestPrompt, "P1 {{city}}，更详细");
  EXPECT_EQ(done->promptTemplate, "P0 {{city}}") << "the run never overwrites the draft";
  EXPECT_EQ(optimizerRequests(), 1u);

  // The run model gets the filled prompt as system message and the case; the coach model one
  // user message with the schema the reply must match.
  std::vector<testsupport::RecordedRequest> requests = server_.requests();
  // Run model, judge, optimizer, run model, judge. One job per round makes this order certain,
  // which is why the requests can be picked by index below.
  ASSERT_EQ(requests.size(), 5u);
  Json student = Json::parse(requests[0].body);
  EXPECT_EQ(student["messages"], Json::parse(R"([{"role": "system", "content": "P0 北京"},
                                                  {"role": "user", "content": "问题一 北京"}])"));
  // Only the coach model is bound to a schema; the run model has to answer as it would in ordinary
  // use.
  EXPECT_FALSE(student.contains("response_format"));
  Json judge = Json::parse(requests[1].body);
  ASSERT_EQ(judge["messages"].size(), 1u);
  EXPECT_EQ(judge["messages"][0]["role"], "user");
  EXPECT_EQ(judge["response_format"]["json_schema"]["name"], "prompt_case_evaluation");
  Json optimizer = Json::parse(requests[2].body);
  EXPECT_EQ(optimizer["response_format"]["json_schema"]["name"], "prompt_optimization");

  std::string log = logFile();
  EXPECT_NE(log.find("[Coach-Student]"), std::string::npos);
  EXPECT_NE(log.find("[Coach-Self]"), std::string::npos);
  // The sink receives a running event with the task's id first and an event with a null id last.
  // Others may lie between, so only the two ends are checked.
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_.front().engine, "coach");
  EXPECT_EQ(events_.front().data, Json::parse(R"({"running": true, "taskId": ")" + id + "\"}"));
  EXPECT_EQ(events_.back().data, Json::parse(R"({"running": false, "taskId": null})"));
  EXPECT_FALSE(runner_.running());
}

TEST_F(CoachRuns, TheTargetReachedInTheBaselineEndsWithoutTheOptimizer) {
  // Scores 1, 1, 1 and 0.25: a mean of 0.8125 reaches 0.8 although one evaluation failed.
  server_.setScenario(Json::array(
      {judgeEntry("答甲一", 1), judgeEntry("答乙一", 1), judgeEntry("答甲二", 1),
       judgeEntry("答乙二", 0.25), answerEntry("student-a", "问题一", "答甲一"),
       answerEntry("student-b", "问题一", "答乙一"), answerEntry("student-a", "问题二", "答甲二"),
       answerEntry("student-b", "问题二", "答乙二")}));
  std::string id = makeTask(R"({"studentModelIds": ["student-a", "student-b"], "cases": [
      {"id": "c1", "messages": [{"role": "user", "content": "问题一"}, {"role": "assistant", "content": "A"}]},
      {"id": "c2", "messages": [{"role": "user", "content": "问题二"}, {"role": "assistant", "content": "A"}]}]})");
  ASSERT_TRUE(runToEnd(id));
  OptimizationTaskPtr done = task(id);
  EXPECT_EQ(done->status, "done");
  ASSERT_EQ(done->iterations.size(), 1u);
  const OptimizationIteration& round = *done->iterations[0];
  // Exact comparison is possible because 0.25 and 0.8125 are sums of powers of two. A score such
  // as 0.3 would need a tolerance.
  EXPECT_EQ(round.score, 0.8125);
  EXPECT_EQ(round.passedCount, 3);
  EXPECT_EQ(round.totalCount, 4);
  // The share of passed evaluations, 3 of 4, which is kept apart from the mean score. It lies
  // below the target of 0.8, so it is the mean that ended the run.
  EXPECT_EQ(round.successRate, 0.75);
  EXPECT_EQ(round.improvedPrompt, "");
  EXPECT_EQ(round.optimizerStatus, "idle");
  EXPECT_EQ(done->bestIteration, 0);
  EXPECT_EQ(optimizerRequests(), 0u);
  std::vector<std::string> outputs;
  for (const CaseEvaluationPtr& e : round.caseEvaluations)
    outputs.push_back(e->caseId + "/" + e->modelId + "=" + e->output);
  EXPECT_EQ(outputs, (std::vector<std::string>{"c1/student-a=答甲一", "c1/student-b=答乙一",
                                               "c2/student-a=答甲二", "c2/student-b=答乙二"}));
}

TEST_F(CoachRuns, ThreeJobsInFlightOfFourAndTheResultsInJobOrder) {
  // Two models and two questions give four jobs. Each reply is held back before its first text, so
  // no job can end and free a place until the test opens the gate.
  Json gated = Json::array();
  for (const char* model : {"student-a", "student-b"})
    for (const char* question : {"问题一", "问题二"}) {
      std::string text = std::string(model) + question;
      gated.push_back(
          {{"match", {{"model", model}, {"bodyContains", question}}},
           {"pieces", Json::array({{{"text", text}, {"gate", "go"}}, {{"done", true}}})}});
    }
  // Any judge request gets a score of 1, so the baseline reaches the target and the run ends
  // without an optimizer entry in the scenario.
  Json scenario = Json::array({answerEntry("coach", "", R"({"score": 1, "reason": "r"})")});
  for (Json& entry : gated)
    scenario.push_back(entry);
  server_.setScenario(scenario);
  std::string id = makeTask(R"({"studentModelIds": ["student-a", "student-b"], "llmParallel": 3,
      "cases": [
      {"id": "c1", "messages": [{"role": "user", "content": "问题一"}, {"role": "assistant", "content": "A"}]},
      {"id": "c2", "messages": [{"role": "user", "content": "问题二"}, {"role": "assistant", "content": "A"}]}]})");
  bool ended = false;
  OptimizationRunner::RunCallbacks callbacks;
  callbacks.onEnded = [&ended] { ended = true; };
  ASSERT_EQ(runner_.start(id, callbacks), OptimizationRunner::StartOutcome::Started);
  // Waits for three requests first, as the count below would otherwise also hold if the pool were
  // merely slow to start.
  ASSERT_TRUE(server_.waitForRequests(3, testsupport::kPatience));
  // A fourth would follow at once if the pool let it.
  runMainLoopUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(server_.requests().size(), 3u);
  server_.openGate("go");
  ASSERT_TRUE(runMainLoopUntil([&] { return ended; }));
  std::vector<std::string> outputs;
  // The gate lets the replies go together, so the jobs may end in any order; the evaluations must
  // still stand by case and then by model.
  for (const CaseEvaluationPtr& e : task(id)->iterations[0]->caseEvaluations)
    outputs.push_back(e->caseId + "=" + e->output);
  EXPECT_EQ(outputs, (std::vector<std::string>{"c1=student-a问题一", "c1=student-b问题一",
                                               "c2=student-a问题二", "c2=student-b问题二"}));
}

TEST_F(CoachRuns, RoundLimitsTiesAndTheBestMark) {
  struct Case {
    const char* name;
    std::int64_t maxIterations;
    std::vector<double> scores;  // the mean of each round (prompt P0, P1, P2, …)
    // What isBest must be for each round. The mark is not taken from an earlier round when a later
    // one does better, so more than one can be true.
    std::vector<bool> best;
    std::int64_t bestIteration;
  };
  // maxIterations does not count the baseline, so 1 gives two scores and 2 gives three. In the
  // second case the baseline's 0.5 is the first best, the next 0.5 is not higher and gets no mark,
  // and 0.75 becomes the new best while the baseline keeps its mark.
  const Case cases[] = {
      {"maxIterations 1: the baseline and one optimized round", 1, {0.5, 0.2}, {true, false}, 0},
      {"a tie keeps the earlier best; a higher mean is a new best",
       2,
       {0.5, 0.5, 0.75},
       {true, false, true},
       2},
  };
  for (const Case& c : cases) {
    Json scenario = Json::array();
    // Starts at 1 because the baseline uses the task's own prompt, P0. Its successors need one
    // candidate each.
    for (std::size_t n = 1; n < c.scores.size(); ++n)
      scenario.push_back(optimizerEntry("P" + std::to_string(n) + " {{city}}"));
    for (std::size_t n = 0; n < c.scores.size(); ++n) {
      std::string answer = "答" + std::to_string(n);
      scenario.push_back(judgeEntry(answer, c.scores[n]));
      scenario.push_back(answerEntry("student-a", "P" + std::to_string(n) + " 北京", answer));
    }
    server_.setScenario(scenario);
    std::size_t optimizedBefore = optimizerRequests();
    // A target of 0.9 lies above all scores in the table, so it is the round limit that ends these
    // runs.
    std::string id = makeTask(
        ("{\"maxIterations\": " + std::to_string(c.maxIterations) + ", \"targetAccuracy\": 0.9}")
            .c_str());
    ASSERT_TRUE(runToEnd(id)) << c.name;
    OptimizationTaskPtr done = task(id);
    EXPECT_EQ(done->status, "done") << c.name;
    ASSERT_EQ(done->iterations.size(), c.scores.size()) << c.name;
    for (std::size_t n = 0; n < c.scores.size(); ++n) {
      EXPECT_EQ(done->iterations[n]->score, c.scores[n]) << c.name << " round " << n;
      EXPECT_EQ(done->iterations[n]->isBest, c.best[n]) << c.name << " round " << n;
    }
    EXPECT_EQ(done->bestIteration, c.bestIteration) << c.name;
    EXPECT_EQ(done->bestScore, c.scores[c.bestIteration]) << c.name;
    // One request fewer than there are rounds: after the last permitted round a candidate would
    // have nowhere to run, so the optimizer is not asked.
    EXPECT_EQ(optimizerRequests() - optimizedBefore, c.scores.size() - 1) << c.name;
    EXPECT_EQ(done->iterations.back()->improvedPrompt, "") << c.name;
    store_.deleteSession(id);
  }
}

TEST_F(CoachRuns, AFailedJobFailsOnlyItsEvaluation) {
  // Three ways for a job to go. The judge of 答甲 replies in prose, and the 0.9 in its sentence must
  // not be picked up as a score; 答乙 is judged normally; student-b's second answer breaks off with
  // an error in mid-stream. The entry for 问题一 stands before the general one for student-b.
  server_.setScenario(
      Json::array({answerEntry("coach", "答甲", "这个回答不错，我给 0.9 分。"),
                   judgeEntry("答乙", 1),
                   answerEntry("student-a", "", "答甲"),
                   {{"match", {{"model", "student-b"}, {"bodyContains", "问题一"}}},
                    {"pieces", Json::array({{{"text", "答乙"}}, {{"done", true}}})}},
                   {{"match", {{"model", "student-b"}}},
                    {"pieces", Json::array({{{"text", "半句"}}, {{"error", "Overloaded"}}})}}}));
  // The target is set to 0.2 so that the mean of this round reaches it. The run then ends as done,
  // and the scenario needs no optimizer.
  std::string id = makeTask(R"({"studentModelIds": ["student-a", "student-b"],
      "targetAccuracy": 0.2, "cases": [
      {"id": "c1", "messages": [{"role": "user", "content": "问题一"}, {"role": "assistant", "content": "A"}]},
      {"id": "c2", "messages": [{"role": "user", "content": "问题二"}, {"role": "assistant", "content": "A"}]}]})");
  ASSERT_TRUE(runToEnd(id));
  EXPECT_EQ(task(id)->status, "done");
  const OptimizationIteration& round = *task(id)->iterations[0];
  struct Expected {
    const char* job;
    const char* status;
    const char* output;
    const char* reason;
    const char* error;
  };
  const Expected expected[] = {
      {"c1/student-a (prose judge)", "error", "", "本条用例执行或评估失败。",
       "评估模型返回的 JSON 无效"},
      {"c1/student-b", "done", "答乙", "理由答乙", nullptr},
      {"c2/student-a (prose judge)", "error", "", "本条用例执行或评估失败。",
       "评估模型返回的 JSON 无效"},
      {"c2/student-b (broken stream)", "error", "", "本条用例执行或评估失败。",
       "流传输错误: Overloaded"},
  };
  ASSERT_EQ(round.caseEvaluations.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const CaseEvaluation& e = *round.caseEvaluations[i];
    EXPECT_EQ(e.status, expected[i].status) << expected[i].job;
    // A failed evaluation shows no output, although 答甲 had come in full and 半句 in part before the
    // failure.
    EXPECT_EQ(e.output, expected[i].output) << expected[i].job;
    EXPECT_EQ(e.reason, expected[i].reason) << expected[i].job;
    EXPECT_EQ(e.error.value_or("<none>"), expected[i].error ? expected[i].error : "<none>")
        << expected[i].job;
    EXPECT_EQ(e.score, e.status == "done" ? 1 : 0) << expected[i].job;
  }
  EXPECT_EQ(round.passedCount, 1);
  // Failed evaluations count as 0 and stay in the divisor: (0 + 1 + 0 + 0) / 4 = 0.25.
  EXPECT_EQ(round.score, 0.25);
}

TEST_F(CoachRuns, ARejectedOrFailedOptimizerEndsTheRunWithItsMessage) {
  struct Case {
    const char* name;
    Json optimizer;
    const char* error;
  };
  // A well-formed reply whose candidate lacks the {{city}} of the task's prompt. Run with it, the
  // case's variable would have no place to go.
  Json lostCity = optimizerEntry("你是助手");
  Json broken = {{"match", {{"model", "coach"}, {"bodyContains", "提示词优化器"}}},
                 {"status", 500},
                 {"body", "optimizer down"}};
  const Case cases[] = {
      {"a candidate without {{city}}", lostCity, "候选提示词丢失变量：{{city}}"},
      {"an HTTP failure", broken, "HTTP 500: optimizer down"},
  };
  for (const Case& c : cases) {
    // The judge gives 0.5, below the default target of 0.8, so the run does get as far as the
    // optimizer. The round's own results must outlive the failure that follows.
    server_.setScenario(
        Json::array({c.optimizer, judgeEntry("答零", 0.5), answerEntry("student-a", "", "答零")}));
    std::string id = makeTask();
    ASSERT_TRUE(runToEnd(id)) << c.name;
    OptimizationTaskPtr failed = task(id);
    EXPECT_EQ(failed->status, "error") << c.name;
    EXPECT_EQ(failed->error.value_or("<none>"), c.error) << c.name;
    ASSERT_EQ(failed->iterations.size(), 1u) << c.name;
    const OptimizationIteration& round = *failed->iterations[0];
    EXPECT_EQ(round.score, 0.5) << c.name << ": the round keeps its results";
    EXPECT_TRUE(round.isBest) << c.name;
    EXPECT_EQ(round.improvedPrompt, "") << c.name;
    // Just "not done", so the test does not fix which other status a failed optimizer leaves
    // behind.
    EXPECT_NE(round.optimizerStatus, "done") << c.name;
    store_.deleteSession(id);
  }
}

TEST_F(CoachRuns, StoppedInRoundTwoThenContinued) {
  Json scenario = Json::array();
  // Four candidates for rounds up to number 5, since the stopped round uses none. Rounds 0 and 1
  // take P1 and P2, round 2 is stopped, round 3 runs P2 again, and rounds 3 and 4 take P3 and P4.
  for (int n = 1; n <= 4; ++n)
    scenario.push_back(optimizerEntry("P" + std::to_string(n) + " {{city}}"));
  // A catch-all for the coach model. It must stand after the optimizer entries, whose requests it
  // would match as well. A score of 0.5 stays below the target of 1 in all rounds.
  scenario.push_back(answerEntry("coach", "", R"({"score": 0.5, "reason": "一般"})"));
  // Holds the answer to P2 after its first piece, so the test can stop the run in mid-stream. It
  // serves one request only: round 3 sends the same prompt again and must get the ordinary answer
  // below.
  scenario.push_back(
      {{"match", {{"model", "student-a"}, {"bodyContains", "P2 北京"}}},
       {"times", 1},
       {"pieces",
        Json::array({{{"text", "半"}}, {{"text", "截"}, {"gate", "go"}}, {{"done", true}}})}});
  scenario.push_back(answerEntry("student-a", "", "回答"));
  server_.setScenario(scenario);
  std::string id = makeTask(R"({"maxIterations": 5, "targetAccuracy": 1})");

  bool ended = false;
  OptimizationRunner::RunCallbacks callbacks;
  callbacks.onEnded = [&ended] { ended = true; };
  ASSERT_EQ(runner_.start(id, callbacks), OptimizationRunner::StartOutcome::Started);
  // The size is checked before the third round is looked at, because this is asked from the first
  // round on. Once "半" is stored, the run is known to be inside a stream.
  auto streamingInRoundTwo = [&] {
    OptimizationTaskPtr t = task(id);
    return t->iterations.size() == 3 && t->iterations[2]->caseEvaluations[0]->output == "半";
  };
  ASSERT_TRUE(runMainLoopUntil(streamingInRoundTwo));
  // stop() does its work before it returns. The loop is not turned before the checks, so status,
  // callback and running() must already be settled.
  runner_.stop(id);
  EXPECT_EQ(task(id)->status, "stopped") << "at once";
  EXPECT_TRUE(ended);
  EXPECT_FALSE(runner_.running());

  // Releases the held reply while the task runs again. The rest of it, "截", must not find its way
  // into the stopped round, whose output is compared with "半" below.
  server_.openGate("go");
  ASSERT_TRUE(runToEnd(id));
  OptimizationTaskPtr done = task(id);
  EXPECT_EQ(done->status, "done");
  ASSERT_EQ(done->iterations.size(), 6u);
  const OptimizationIteration& stopped = *done->iterations[2];
  EXPECT_EQ(stopped.caseEvaluations[0]->status, "streaming") << "left as the stop found it";
  EXPECT_EQ(stopped.caseEvaluations[0]->output, "半");
  EXPECT_EQ(stopped.score, 0);
  EXPECT_EQ(stopped.passedCount, 0);
  EXPECT_EQ(stopped.improvedPrompt, "");
  EXPECT_EQ(done->iterations[3]->iterationNumber, 3);
  EXPECT_EQ(done->iterations[3]->promptTemplate, "P2 {{city}}")
      << "round 3 evaluates round 2's prompt again";
  EXPECT_EQ(done->iterations[5]->iterationNumber, 5);
}

TEST_F(CoachRuns, OneRunAtATimeAndWhatStopLeavesAlone) {
  // The answer is held at a gate that the test leaves shut, so the first run is certain to be
  // still going during the checks.
  server_.setScenario(Json::array(
      {{{"match", {{"model", "student-a"}}},
        {"pieces", Json::array({{{"text", "慢"}, {"gate", "go"}}, {{"done", true}}})}}}));
  std::string first = makeTask();
  std::string second = makeTask();
  ASSERT_EQ(runner_.start(first), OptimizationRunner::StartOutcome::Started);
  EXPECT_EQ(runner_.runningTaskId().value_or(""), first);
  EXPECT_EQ(runner_.start(second), OptimizationRunner::StartOutcome::Busy);
  // The same task is refused as well: a second start neither restarts the run nor joins it.
  EXPECT_EQ(runner_.start(first), OptimizationRunner::StartOutcome::Busy);
  EXPECT_EQ(task(second)->status, "idle");
  // stop() goes by the task id, so naming another task must leave both the run and that idle task
  // as they were.
  runner_.stop(second);
  EXPECT_EQ(task(second)->status, "idle") << "no run of that task to stop";
  EXPECT_EQ(runner_.runningTaskId().value_or(""), first);
  EXPECT_EQ(task(first)->status, "running");
  runner_.stop(first);
  EXPECT_EQ(task(first)->status, "stopped");
  EXPECT_EQ(runner_.start("no such task"), OptimizationRunner::StartOutcome::NoSuchTask);
}

TEST_F(CoachRuns, StartsThatRunNoRound) {
  // An id that is not in the model list. The refusal is returned to the caller and also written
  // into the task as its status and error.
  std::string invalid = makeTask(R"({"studentModelIds": ["deleted"]})");
  EXPECT_EQ(runner_.start(invalid), OptimizationRunner::StartOutcome::Invalid);
  EXPECT_EQ(task(invalid)->status, "error");
  EXPECT_EQ(task(invalid)->error.value_or(""), "请选择有效的运行模型。");
  EXPECT_TRUE(task(invalid)->iterations.empty());
  EXPECT_FALSE(runner_.running());

  // A task whose last round is already the limit goes straight to "done".
  std::string atLimit = makeTask(R"({"maxIterations": 1, "status": "error", "error": "旧的"})");
  // A round with number 1 already meets maxIterations 1. Its evaluation is still pending, but the
  // run neither picks it up nor adds a round, so no request goes out.
  store_.addIteration(atLimit, newIteration(1, "P", task(atLimit)->cases, {"student-a"}, 1));
  ASSERT_TRUE(runToEnd(atLimit));
  EXPECT_EQ(task(atLimit)->status, "done");
  EXPECT_FALSE(task(atLimit)->error);
  EXPECT_EQ(task(atLimit)->iterations.size(), 1u);
  EXPECT_TRUE(server_.requests().empty());

  // Saved while running, with no run behind it: stop releases it.
  std::string stale = makeTask(R"({"status": "running"})");
  // The runner has no run here, yet the saved status says running. Unlike the idle task in the
  // test before, this one is set to stopped, or it would look busy for good.
  runner_.stop(stale);
  EXPECT_EQ(task(stale)->status, "stopped");
}

TEST_F(CoachRuns, AnAnthropicCoachIsAskedByTheTextAlone) {
  // Replaces the coach before the start. The runner reads the list through its function and so
  // sees the new provider.
  models_[0] = model("coach", "anthropic");
  server_.setScenario(
      Json::array({{{"match", {{"model", "coach"}}},
                    {"reply", {{"texts", Json::array({R"({"score": 1, "reason": "好"})"})}}},
                    {"format", "anthropic"}},
                   answerEntry("student-a", "", "答")}));
  std::string id = makeTask();
  ASSERT_TRUE(runToEnd(id));
  EXPECT_EQ(task(id)->status, "done");
  std::vector<testsupport::RecordedRequest> requests = server_.requests();
  // A score of 1 reaches the target in the baseline, which leaves one request to the run model and
  // one to the judge.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/v1/messages");
  // For this provider no schema field is sent, and the plain JSON in the reply text is enough to
  // be read as a verdict.
  EXPECT_FALSE(Json::parse(requests[1].body).contains("response_format"));
}

TEST_F(CoachRuns, ATaskDeletedDuringItsRunEndsItQuietly) {
  server_.setScenario(
      Json::array({{{"match", {{"model", "student-a"}}},
                    {"pieces", Json::array({{{"text", "慢"}, {"gate", "go"}}, {{"done", true}}})}},
                   answerEntry("coach", "", R"({"score": 0, "reason": "r"})")}));
  std::string id = makeTask();
  bool ended = false;
  OptimizationRunner::RunCallbacks callbacks;
  callbacks.onEnded = [&ended] { ended = true; };
  ASSERT_EQ(runner_.start(id, callbacks), OptimizationRunner::StartOutcome::Started);
  // Waits until the request has reached the server, so the deletion falls in the middle of a job
  // and not before it.
  ASSERT_TRUE(server_.waitForRequests(1, testsupport::kPatience));
  store_.deleteSession(id);
  server_.openGate("go");
  // The run was not stopped by the test. It must notice by itself that its task is gone, and still
  // report its end so that the runner is free again.
  ASSERT_TRUE(runMainLoopUntil([&] { return ended; }));
  EXPECT_FALSE(runner_.running());
  // Whatever the run tried to store after the deletion must not have brought the task back.
  EXPECT_TRUE(store_.state()->sessions.empty());
}

}  // namespace
}  // namespace kivotra::coach
