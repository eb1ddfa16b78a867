#include "core/app/record_writer.h"

#include <exception>
#include <utility>

#include "core/base/console.h"

namespace kivotra::app {

RecordWriter::RecordWriter(std::shared_ptr<RecordStorage> storage, base::EventLoop& loop,
                           Options options)
    : storage_(std::move(storage)),
      loop_(loop),
      window_(std::chrono::milliseconds(options.windowMs)),
      memoryOnlyByChoice_(options.memoryOnlyByChoice) {
  if (storage_) thread_ = std::thread([this] { run(); });
}

RecordWriter::~RecordWriter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

RecordRead RecordWriter::read(const std::string& name) {
  if (!storage_) return {RecordRead::Status::Failed, "", "storage is unavailable"};
  return storage_->read(name);
}

void RecordWriter::schedule(const std::string& name, Serializer serialize, Done done) {
  if (!storage_) {
    if (done) loop_.post([done = std::move(done)] { done("storage is unavailable"); });
    return;
  }
  Serializer replaced;  // released after the lock: it may hold the last reference to a snapshot
  {
    std::lock_guard guard(lock_);
    Pending& pending = pending_[name];
    replaced = std::exchange(pending.serialize, std::move(serialize));
    if (done) pending.done.push_back(std::move(done));
  }
  wake_.notify_all();
}

void RecordWriter::flush() {
  if (!storage_) return;
  std::unique_lock guard(lock_);
  ++flushing_;
  wake_.notify_all();
  written_.wait(guard, [this] { return pending_.empty() && !writing_; });
  --flushing_;
}

RecordWriter::Clock::time_point RecordWriter::readyAt(const std::string& name) const {
  if (flushing_ > 0 || stop_) return Clock::time_point::min();
  auto last = lastWrite_.find(name);
  return last == lastWrite_.end() ? Clock::time_point::min() : last->second + window_;
}

void RecordWriter::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (pending_.empty()) {
      if (stop_) return;
      wake_.wait(guard);
      continue;
    }
    // The record that may be written soonest; among ready ones the longest waiting.
    auto next = pending_.begin();
    Clock::time_point nextReady = readyAt(next->first);
    for (auto it = std::next(pending_.begin()); it != pending_.end(); ++it) {
      Clock::time_point ready = readyAt(it->first);
      if (ready < nextReady) {
        next = it;
        nextReady = ready;
      }
    }
    Clock::time_point now = Clock::now();
    if (nextReady > now) {
      wake_.wait_until(guard, nextReady);
      continue;
    }
    std::string name = next->first;
    Pending work = std::move(next->second);
    pending_.erase(next);
    lastWrite_[name] = now;
    writing_ = true;
    guard.unlock();

    std::optional<std::string> error;
    try {
      std::string text = work.serialize();
      work.serialize = nullptr;  // drop the snapshot here, not on the main thread
      {
        // The window counts from the start of the transaction, not of the serialising, so
        // two transactions of a record are always a window apart.
        std::lock_guard restart(lock_);
        lastWrite_[name] = Clock::now();
      }
      error = storage_->write(name, text);
    } catch (const std::exception& e) {
      error = std::string("cannot serialise the record \"") + name + "\": " + e.what();
    }
    // Said once per failed write, however many changes it carried.
    if (error) base::consoleError("Writing the record \"" + name + "\" failed: " + *error);
    if (!work.done.empty()) {
      loop_.post([done = std::move(work.done), error] {
        for (const Done& d : done)
          d(error);
      });
    }

    guard.lock();
    writing_ = false;
    written_.notify_all();
  }
}

}  // namespace kivotra::app
