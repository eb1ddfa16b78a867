#pragma once
// Write-behind of store records: a change is handed over in O(1) on the main thread, and the
// storage writer thread serialises and writes it, coalescing the changes of one record so that
// it is written at most once per window. A record given in parts is written as the difference
// from the parts this writer wrote last, so that the write costs what changed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/app/record_storage.h"
#include "core/base/event_loop.h"

namespace kivotra::app {

class RecordWriter {
 public:
  // Produces the record text; runs on the writer thread, so it must only read immutable data.
  using Serializer = std::function<std::string()>;
  // Produces the record in parts (see RecordParts); runs on the writer thread, as a Serializer.
  using PartsSerializer = std::function<RecordParts()>;
  // Told the outcome of the write that carried a change: nullopt when it was written, else the
  // failure text. Runs on the event loop's thread.
  using Done = std::function<void(const std::optional<std::string>& error)>;
  // Hears, on the event loop's thread, what the console is told about saving: a record that
  // cannot be saved (`error` set) or is saved again (nullopt); an empty `record` means nothing
  // is saved any more in this run.
  using SavingListener =
      std::function<void(const std::string& record, const std::optional<std::string>& error)>;

  struct Options {
    // A record is written at most once per this many milliseconds; a change made when its
    // record was not written within the window is written at once.
    std::int64_t windowMs = 100;
    // Without a storage: whether that was chosen (a run that keeps nothing), so the stores need
    // not warn at every change as they do when the storage could not be opened.
    bool memoryOnlyByChoice = false;
    // After a failed write (a full disk) the record is written again no sooner than this, with
    // its newest change or, when none came, the one that failed.
    std::int64_t retryMs = 2000;
    // The owner tells of every record a store could not use at load in one message (see
    // unreadRecords()), so loading does not say it store by store.
    bool collectLoadProblems = false;
    // See SavingListener; given here, before the stores' first write.
    SavingListener savingListener = {};
  };

  // Starts the writer thread over `storage`; a null storage means storage is unavailable and
  // nothing is ever written. `loop` receives the Done callbacks and must outlive this object.
  // Main thread.
  RecordWriter(std::shared_ptr<RecordStorage> storage, base::EventLoop& loop, Options options);
  RecordWriter(std::shared_ptr<RecordStorage> storage, base::EventLoop& loop)
      : RecordWriter(std::move(storage), loop, Options{}) {}

  // Writes what is pending (as flush()) and stops the thread. Main thread.
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Whether there is a storage to write to. Free-threaded.
  bool available() const { return storage_ != nullptr; }
  // Whether working in memory only was chosen rather than forced, or the user was already told
  // why it is forced: then a store need not warn at every change. Free-threaded.
  bool memoryOnlyByChoice() const { return memoryOnlyByChoice_ || memoryOnlyTold_; }
  // The user has been told (once, at start) why changes are kept in memory only. Main thread.
  void markMemoryOnlyTold() { memoryOnlyTold_ = true; }

  // The loop that Done callbacks run on. Free-threaded.
  base::EventLoop& loop() const { return loop_; }

  // Reads a record directly (stores load once, at start). Main thread.
  RecordRead read(const std::string& name);

  // Reads the index of a record stored in parts, one part, or stores summaries of parts, directly
  // (a store that keeps only some parts in memory reads the others when it needs them). Main
  // thread.
  PartIndexRead readPartIndex(const std::string& name);
  RecordRead readPart(const std::string& name, const std::string& key);
  std::optional<std::string> writePartSummaries(
      const std::string& name, const std::vector<std::pair<std::string, std::string>>& summaries);

  // A record that a store found but could not use at load (see LoadOutcome), and why; kept so
  // that start-up can tell of all of them at once. Main thread.
  struct UnreadRecord {
    std::string name;
    std::string problem;
    bool readFailed = false;  // the storage failed to read it (not a record it cannot use)
  };
  void noteUnread(UnreadRecord record) { unread_.push_back(std::move(record)); }
  bool collectsLoadProblems() const { return collectLoadProblems_; }
  const std::vector<UnreadRecord>& unreadRecords() const { return unread_; }

  // Hands over the newest text of record `name`: replaces any change of that record not
  // written yet (whose Done callbacks then get this write's outcome too). Main thread.
  void schedule(const std::string& name, Serializer serialize, Done done);

  // As schedule(), for a record given in parts: the write carries the parts that differ from
  // the ones this writer last wrote of the record (all of them at the first write and after a
  // failed one), never a part marked `stored`. Main thread.
  void scheduleParts(const std::string& name, PartsSerializer serialize, Done done);

  // Blocks until everything scheduled so far is written, ignoring the window; the Done
  // callbacks of those writes have been posted to the loop when it returns. A write that fails
  // meanwhile is not tried again. For a clean exit and for tests. Main thread.
  void flush();

  // From now on nothing is written: every change fails with `reason` (said once on the
  // console). For a database found damaged after the stores were loaded, so that no write
  // builds on pages that could not be read. Main thread.
  void refuseWrites(std::string reason);

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Serializer serialize;  // one of these two is set
    PartsSerializer serializeParts;
    std::vector<Done> done;
  };
  // The part texts of a record as last written, by key.
  using WrittenParts = std::unordered_map<std::string, std::shared_ptr<const std::string>>;

  void run();
  void enqueue(const std::string& name, Serializer serialize, PartsSerializer serializeParts,
               Done done);
  // Serialises and writes one record; `bytes` is the size of what was serialised. Writer
  // thread.
  std::optional<std::string> write(const std::string& name, Pending& work, std::size_t& bytes);
  // Writes a record given in parts as the difference from `lastParts_`; `bytes` is the size of
  // the parts written. Writer thread.
  std::optional<std::string> writeParts(const std::string& name, const RecordParts& record,
                                        std::size_t& bytes);
  // Says on the console when the writes of `name` start to fail and when they succeed again.
  // Writer thread.
  void tellFailing(const std::string& name, const std::optional<std::string>& error);
  // After a failed write of `name`: when and what to try again; lock_ held.
  void scheduleRetry(const std::string& name, Pending& failed);
  // When the pending change of `name` may be written.
  Clock::time_point readyAt(const std::string& name) const;

  std::shared_ptr<RecordStorage> storage_;
  base::EventLoop& loop_;
  const Clock::duration window_;
  const bool memoryOnlyByChoice_;
  const bool collectLoadProblems_;
  std::atomic<bool> memoryOnlyTold_ = false;

  std::mutex lock_;
  std::condition_variable wake_;     // the writer: new work, a flush, stop
  std::condition_variable written_;  // flush(): a write ended
  std::map<std::string, Pending> pending_;
  std::map<std::string, Clock::time_point> lastWrite_;  // start of each record's last write
  // Records whose last write failed: not written again before this.
  std::map<std::string, Clock::time_point> retryAt_;
  std::optional<std::string> refused_;  // why nothing is written any more
  std::vector<UnreadRecord> unread_;    // main thread only
  // What was last written of each record given in parts. Writer thread only: no lock.
  std::map<std::string, WrittenParts> lastParts_;
  // Records whose writes fail: the console hears of a record once when its writes start to fail
  // and once when one succeeds again, not at every change of a streaming answer. Writer thread.
  std::set<std::string> failing_;
  const SavingListener savingListener_;
  const Clock::duration retry_;
  int flushing_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kivotra::app
