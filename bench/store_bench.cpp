// Store persistence under a streaming load: a store whose record is large (20 MB by default) is
// changed 60 times a second for 10 seconds, as the chat changes the sessions store once per
// display frame. Prints the main-thread time per change (the operation plus handing the
// snapshot to the writer) and what the write-behind did: writes, bytes per second, and the
// shortest gap between two writes of the record.
//
//   store_bench [--only items|sessions] [--mb 20] [--seconds 10] [--hz 60] [--models 8]
//               [--dir /tmp/somewhere]
//
// items: the state is a list of shared, immutable items, as the stores hold their histories; a
// change appends a streamed piece to the last item, so it copies one item and the list of
// pointers but never the record. The record is written whole.
//
// sessions: the real sessions store over a history of many sessions (--mb in total), one of
// which streams a round of --models answers, each model changing the store once per frame. The
// record is written twice over: whole at every write, as a storage without parts does, and in
// parts, where a write carries the changed sessions only. Printed for each: the writer thread's
// CPU time (it is named "kivotra-store"), its time inside SQLite, the bytes handed to SQLite and
// the bytes the process wrote to disk (WAL, checkpoints), per second of streaming.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app/persistent_store.h"
#include "core/app/sqlite_record_storage.h"
#include "core/base/json_util.h"
#include "core/base/manual_event_loop.h"
#include "core/chat/session_store.h"

namespace {

using namespace kivotra;
using Clock = std::chrono::steady_clock;

struct BenchState {
  std::vector<std::shared_ptr<const std::string>> items;
};

// Counts what reaches SQLite and when each write started. With `whole`, a record given in
// parts is joined and written whole, as a storage without parts writes it.
class CountingStorage final : public app::RecordStorage {
 public:
  explicit CountingStorage(std::unique_ptr<app::RecordStorage> inner, bool whole = false)
      : inner_(std::move(inner)), whole_(whole) {}
  app::RecordRead read(const std::string& name) override { return inner_->read(name); }
  std::optional<std::string> write(const std::string& name, std::string_view text) override {
    return count(text.size(), [&] { return inner_->write(name, text); });
  }
  std::optional<std::string> writeParts(const std::string& name,
                                        const app::PartedWrite& change) override {
    if (whole_) {
      std::string text = app::joinRecordParts(change.record);
      return count(text.size(), [&] { return inner_->write(name, text); });
    }
    const app::RecordParts& record = change.record;
    std::size_t bytes = record.prefix.size() + record.separator.size() + record.suffix.size();
    for (const auto& part : record.parts)
      bytes += part.key.size() + 8;  // the head's list of keys
    for (std::size_t index : change.changed)
      bytes += record.parts[index].text->size();
    return count(bytes, [&] { return inner_->writeParts(name, change); });
  }

  template <typename Write>
  std::optional<std::string> count(std::size_t size, Write write) {
    auto start = Clock::now();
    auto error = write();
    auto end = Clock::now();
    std::lock_guard guard(lock_);
    starts.push_back(start);
    durations.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    sizes.push_back(static_cast<double>(size));
    bytes += size;
    return error;
  }

  std::mutex lock_;
  std::vector<Clock::time_point> starts;
  std::vector<double> durations;
  std::vector<double> sizes;  // bytes handed over by each write
  std::size_t bytes = 0;

 private:
  std::unique_ptr<app::RecordStorage> inner_;
  bool whole_;
};

// CPU seconds (user and system) of this process's thread named `name`; 0 when there is none.
double threadCpuSeconds(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    std::getline(comm, taskName);
    if (taskName != name) continue;
    std::ifstream statFile(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// Bytes this process has caused to be written to disk so far.
double diskWriteBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value)
    if (key == "write_bytes:") return value;
  return 0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Makes `change(i)` every 1/hz seconds for `seconds`, running what the writer posted back
// between changes, as the main loop would. The main thread's time per change goes to `costs`.
struct PacedRun {
  std::vector<double> costs;
  Clock::time_point begin;
  Clock::duration streamed{};
};

PacedRun runPaced(double seconds, double hz, base::ManualEventLoop& loop,
                  const std::function<void(std::size_t)>& change) {
  PacedRun run;
  auto changes = static_cast<std::size_t>(seconds * hz);
  auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / hz));
  run.costs.reserve(changes);
  run.begin = Clock::now();
  for (std::size_t i = 0; i < changes; ++i) {
    std::this_thread::sleep_until(run.begin + period * i);
    auto start = Clock::now();
    change(i);
    run.costs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    loop.runPending();
  }
  run.streamed = Clock::now() - run.begin;
  return run;
}

void run(double megabytes, double seconds, double hz, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  auto opened = app::SqliteRecordStorage::open(dir);
  if (!opened.storage) {
    std::fprintf(stderr, "cannot open storage: %s\n", opened.error.c_str());
    std::exit(1);
  }
  auto storage = std::make_shared<CountingStorage>(std::move(opened.storage));
  base::ManualEventLoop loop;
  auto writer = std::make_unique<app::RecordWriter>(storage, loop);

  app::StoreSpec<BenchState> spec;
  spec.recordName = "kivotra-bench";
  spec.version = 0;
  spec.toFields = [](const BenchState& state) {
    Json items = Json::array();
    for (const auto& item : state.items)
      items.push_back(*item);
    return Json{{"items", std::move(items)}};
  };
  spec.fromFields = [](const Json&) { return BenchState{}; };

  // 10 KB items: a long answer each.
  constexpr std::size_t kItemBytes = 10 * 1024;
  BenchState initial;
  auto count = static_cast<std::size_t>(megabytes * 1024 * 1024 / kItemBytes);
  for (std::size_t i = 0; i < count; ++i)
    initial.items.push_back(std::make_shared<const std::string>(kItemBytes, 'a' + i % 26));
  app::PersistentStore<BenchState> store(std::move(spec), *writer, std::move(initial));

  std::size_t failures = 0;
  const std::string piece = "streamed piece of an answer, forty chars";
  auto [costs, begin, streamed] = runPaced(seconds, hz, loop, [&](std::size_t) {
    auto next = std::make_shared<BenchState>(*store.state());
    next->items.back() = std::make_shared<const std::string>(*next->items.back() + piece);
    store.setState(std::move(next), {}, [&](const auto& error) { failures += error ? 1 : 0; });
  });
  auto changes = costs.size();
  writer->flush();
  auto flushed = Clock::now() - begin;
  loop.runPending();

  std::lock_guard guard(storage->lock_);
  double minGap = 1e9;
  // The flush at the end writes at once, as a clean exit does; the window applies before it.
  for (std::size_t i = 1; i < storage->starts.size() && storage->starts[i] < begin + streamed; ++i)
    minGap = std::min(minGap, std::chrono::duration<double, std::milli>(storage->starts[i] -
                                                                        storage->starts[i - 1])
                                  .count());
  double streamedS = std::chrono::duration<double>(streamed).count();
  std::size_t recordBytes = storage->bytes / std::max<std::size_t>(storage->starts.size(), 1);
  std::printf(
      "record %.1f MB, %zu changes at %.0f Hz over %.1f s\n"
      "  main thread per change: median %.3f ms, p99 %.3f ms, max %.3f ms\n"
      "  writes: %zu (%.1f per s), record text %.1f MB each, %.1f MB/s handed to SQLite\n"
      "  write duration (serialise excluded): median %.1f ms, p99 %.1f ms\n"
      "  shortest gap between two writes of the record while changing: %.1f ms; final flush %.0f "
      "ms\n"
      "  failed saves: %zu\n",
      static_cast<double>(recordBytes) / 1e6, changes, hz, streamedS, percentile(costs, 0.5),
      percentile(costs, 0.99), percentile(costs, 1.0), storage->starts.size(),
      static_cast<double>(storage->starts.size()) / streamedS,
      static_cast<double>(recordBytes) / 1e6, static_cast<double>(storage->bytes) / 1e6 / streamedS,
      percentile(storage->durations, 0.5), percentile(storage->durations, 0.99),
      storage->starts.size() > 1 ? minGap : 0.0,
      std::chrono::duration<double, std::milli>(flushed - streamed).count(), failures);
  std::fflush(stdout);
}

// The sessions record of a chat history of about `megabytes`: sessions of 10 rounds, each
// answered by `models` models with 1.3 KB answers.
std::string historyRecord(double megabytes, int models) {
  const std::string answer(1300, 'x');
  Json sessions = Json::array();
  std::size_t bytes = 0;
  for (int s = 0; bytes < static_cast<std::size_t>(megabytes * 1e6); ++s) {
    Json rounds = Json::array();
    for (int r = 0; r < 10; ++r) {
      Json responses = Json::array();
      for (int m = 0; m < models; ++m) {
        responses.push_back({{"llmId", "model-" + std::to_string(m)},
                             {"content", answer},
                             {"status", "done"},
                             {"totalTime", 1000},
                             {"avgTps", 50}});
        bytes += answer.size() + 200;
      }
      rounds.push_back({{"id", "round-" + std::to_string(s) + "-" + std::to_string(r)},
                        {"userMessage", "question " + std::to_string(r)},
                        {"timestamp", 1'700'000'000'000 + r},
                        {"responses", std::move(responses)}});
    }
    sessions.push_back({{"id", "session-" + std::to_string(s)},
                        {"title", "session " + std::to_string(s)},
                        {"createdAt", 1'700'000'000'000},
                        {"updatedAt", 1'700'000'000'000},
                        {"rounds", std::move(rounds)}});
  }
  Json record = {{"state", {{"sessions", std::move(sessions)}, {"currentSessionId", nullptr}}},
                 {"version", chat::SessionStore::kVersion}};
  return base::dumpJson(record);
}

void runSessions(double megabytes, double seconds, double hz, int models, bool whole,
                 const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  auto opened = app::SqliteRecordStorage::open(dir);
  if (!opened.storage) {
    std::fprintf(stderr, "cannot open storage: %s\n", opened.error.c_str());
    std::exit(1);
  }
  std::string history = historyRecord(megabytes, models);
  if (auto error = opened.storage->write(chat::SessionStore::kRecordName, history)) {
    std::fprintf(stderr, "cannot write the history: %s\n", error->c_str());
    std::exit(1);
  }
  auto storage = std::make_shared<CountingStorage>(std::move(opened.storage), whole);
  base::ManualEventLoop loop;
  auto writer = std::make_unique<app::RecordWriter>(storage, loop);
  chat::SessionStore store(*writer);
  std::size_t sessionCount = store.state()->sessions.size();

  // The streaming session is the newest one, with its history; its new round has one answer
  // per model.
  std::string session = store.state()->sessions.front()->id;
  std::vector<std::string> llmIds;
  for (int m = 0; m < models; ++m)
    llmIds.push_back("model-" + std::to_string(m));
  std::string round = *store.addRound(session, "a new question", llmIds);
  // The first write after start carries every session; streaming is measured after it.
  auto firstStart = Clock::now();
  writer->flush();
  double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - firstStart).count();
  std::size_t firstWrites, firstBytes;
  {
    std::lock_guard guard(storage->lock_);
    firstWrites = storage->starts.size();
    firstBytes = storage->bytes;
  }
  double cpuBefore = threadCpuSeconds("kivotra-store");
  double diskBefore = diskWriteBytes();

  std::size_t failures = 0;
  const std::string piece = "streamed piece of an answer, forty chars";
  auto [costs, begin, streamed] = runPaced(seconds, hz, loop, [&](std::size_t i) {
    for (const std::string& llmId : llmIds)
      store.appendContent(session, round, llmId, piece, {{"#4ade80", 50, {}}}, 50,
                          static_cast<std::int64_t>(i),
                          [&](const auto& error) { failures += error ? 1 : 0; });
  });
  writer->flush();
  double cpu = threadCpuSeconds("kivotra-store") - cpuBefore;
  double disk = diskWriteBytes() - diskBefore;
  loop.runPending();

  std::lock_guard guard(storage->lock_);
  double streamedS = std::chrono::duration<double>(streamed).count();
  std::vector<double> durations(storage->durations.begin() + static_cast<long>(firstWrites),
                                storage->durations.end());
  double busyMs = 0;
  for (double d : durations)
    busyMs += d;
  std::size_t writes = durations.size();
  double bytes = static_cast<double>(storage->bytes - firstBytes);
  std::vector<double> sizes(storage->sizes.begin() + static_cast<long>(firstWrites),
                            storage->sizes.end());
  std::printf(
      "sessions record %.1f MB (%zu sessions), written %s; %d models streaming into one session "
      "at %.0f Hz for %.1f s\n"
      "  first write after start: %.0f ms, %.1f MB\n"
      "  main thread per frame (%d changes): median %.3f ms, p99 %.3f ms\n"
      "  writes: %zu (%.1f per s), MB each: median %.3f, max %.3f; SQLite write median %.1f "
      "ms, p99 %.1f ms\n"
      "  writer thread: CPU %.2f s = %.0f%% of a core; inside SQLite %.0f%% of the time\n"
      "  handed to SQLite %.2f MB/s; written to disk %.2f MB/s\n"
      "  failed saves: %zu\n",
      static_cast<double>(history.size()) / 1e6, sessionCount, whole ? "whole" : "in parts", models,
      hz, streamedS, firstMs, static_cast<double>(firstBytes) / 1e6, models, percentile(costs, 0.5),
      percentile(costs, 0.99), writes, static_cast<double>(writes) / streamedS,
      percentile(sizes, 0.5) / 1e6, percentile(sizes, 1.0) / 1e6, percentile(durations, 0.5),
      percentile(durations, 0.99), cpu, 100 * cpu / streamedS, 100 * busyMs / 1000 / streamedS,
      bytes / 1e6 / streamedS, disk / 1e6 / streamedS, failures);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> sizes;
  double seconds = 10, hz = 60;
  int models = 8;
  std::string only;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "kivotra-store-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--mb")
      sizes.push_back(std::atof(argv[i + 1]));
    else if (flag == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (flag == "--hz")
      hz = std::atof(argv[i + 1]);
    else if (flag == "--dir")
      dir = argv[i + 1];
    else if (flag == "--models")
      models = std::atoi(argv[i + 1]);
    else if (flag == "--only")
      only = argv[i + 1];
  }
  if (only.empty() || only == "items") {
    // Two sizes by default, to show that the main thread's cost does not follow the record's.
    for (double mb : sizes.empty() ? std::vector<double>{0.2, 20} : sizes)
      run(mb, seconds, hz, dir);
  }
  if (only.empty() || only == "sessions") {
    for (double mb : sizes.empty() ? std::vector<double>{20} : sizes)
      for (bool whole : {true, false})
        runSessions(mb, seconds, hz, models, whole, dir);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
