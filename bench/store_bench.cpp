// Store persistence under a streaming load: a store whose record is large (20 MB by default) is
// changed 60 times a second for 10 seconds, as the chat changes the sessions store once per
// display frame. Prints the main-thread time per change (the operation plus handing the
// snapshot to the writer) and what the write-behind did: writes, bytes per second, and the
// shortest gap between two writes of the record.
//
//   store_bench [--mb 20] [--seconds 10] [--hz 60] [--dir /tmp/somewhere]
//
// The state is a list of shared, immutable items, as the stores hold their histories; a change
// appends a streamed piece to the last item, so it copies one item and the list of pointers but
// never the record.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app/persistent_store.h"
#include "core/app/sqlite_record_storage.h"
#include "core/base/manual_event_loop.h"

namespace {

using namespace kivotra;
using Clock = std::chrono::steady_clock;

struct BenchState {
  std::vector<std::shared_ptr<const std::string>> items;
};

// Counts what reaches SQLite and when each write started.
class CountingStorage final : public app::RecordStorage {
 public:
  explicit CountingStorage(std::unique_ptr<app::RecordStorage> inner) : inner_(std::move(inner)) {}
  app::RecordRead read(const std::string& name) override { return inner_->read(name); }
  std::optional<std::string> write(const std::string& name, std::string_view text) override {
    auto start = Clock::now();
    auto error = inner_->write(name, text);
    auto end = Clock::now();
    std::lock_guard guard(lock_);
    starts.push_back(start);
    durations.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    bytes += text.size();
    return error;
  }
  std::mutex lock_;
  std::vector<Clock::time_point> starts;
  std::vector<double> durations;
  std::size_t bytes = 0;

 private:
  std::unique_ptr<app::RecordStorage> inner_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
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

  auto changes = static_cast<std::size_t>(seconds * hz);
  auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / hz));
  std::vector<double> costs;
  costs.reserve(changes);
  std::size_t failures = 0;
  const std::string piece = "streamed piece of an answer, forty chars";
  auto begin = Clock::now();
  for (std::size_t i = 0; i < changes; ++i) {
    std::this_thread::sleep_until(begin + period * i);
    auto start = Clock::now();
    auto next = std::make_shared<BenchState>(*store.state());
    next->items.back() = std::make_shared<const std::string>(*next->items.back() + piece);
    store.setState(std::move(next), {}, [&](const auto& error) { failures += error ? 1 : 0; });
    costs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    loop.runPending();
  }
  auto streamed = Clock::now() - begin;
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> sizes;
  double seconds = 10, hz = 60;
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
  }
  // Two sizes by default, to show that the main thread's cost does not follow the record's.
  if (sizes.empty()) sizes = {0.2, 20};
  for (double mb : sizes)
    run(mb, seconds, hz, dir);
  std::filesystem::remove_all(dir);
  return 0;
}
