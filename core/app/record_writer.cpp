#include "core/app/record_writer.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/base/console.h"
#include "core/base/memory.h"

namespace kivotra::app {

RecordWriter::RecordWriter(std::shared_ptr<RecordStorage> storage, base::EventLoop& loop,
                           Options options)
    : storage_(std::move(storage)),
      loop_(loop),
      window_(std::chrono::milliseconds(options.windowMs)),
      memoryOnlyByChoice_(options.memoryOnlyByChoice),
      collectLoadProblems_(options.collectLoadProblems),
      savingListener_(std::move(options.savingListener)),
      retry_(std::chrono::milliseconds(options.retryMs)) {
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

PartIndexRead RecordWriter::readPartIndex(const std::string& name) {
  if (!storage_) return {PartIndexRead::Status::Failed, "", {}, "storage is unavailable"};
  return storage_->readPartIndex(name);
}

RecordRead RecordWriter::readPart(const std::string& name, const std::string& key) {
  if (!storage_) return {RecordRead::Status::Failed, "", "storage is unavailable"};
  return storage_->readPart(name, key);
}

std::optional<std::string> RecordWriter::writePartSummaries(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& summaries) {
  if (!storage_) return "storage is unavailable";
  return storage_->writePartSummaries(name, summaries);
}

void RecordWriter::schedule(const std::string& name, Serializer serialize, Done done) {
  enqueue(name, std::move(serialize), nullptr, std::move(done));
}

void RecordWriter::scheduleParts(const std::string& name, PartsSerializer serialize, Done done) {
  enqueue(name, nullptr, std::move(serialize), std::move(done));
}

void RecordWriter::enqueue(const std::string& name, Serializer serialize,
                           PartsSerializer serializeParts, Done done) {
  if (!storage_) {
    if (done) loop_.post([done = std::move(done)] { done("storage is unavailable"); });
    return;
  }
  // Released after the lock: they may hold the last reference to a snapshot.
  Serializer replaced;
  PartsSerializer replacedParts;
  {
    std::lock_guard guard(lock_);
    Pending& pending = pending_[name];
    replaced = std::exchange(pending.serialize, std::move(serialize));
    replacedParts = std::exchange(pending.serializeParts, std::move(serializeParts));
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

void RecordWriter::refuseWrites(std::string reason) {
  {
    std::lock_guard guard(lock_);
    if (refused_) return;
    refused_ = reason;
  }
  base::consoleError("Nothing is saved any more in this run: " + reason +
                     "; changes are kept in memory only");
  if (savingListener_) loop_.post([listener = savingListener_, reason] { listener("", reason); });
}

RecordWriter::Clock::time_point RecordWriter::readyAt(const std::string& name) const {
  if (flushing_ > 0 || stop_) return Clock::time_point::min();
  Clock::time_point ready = Clock::time_point::min();
  if (auto last = lastWrite_.find(name); last != lastWrite_.end()) ready = last->second + window_;
  if (auto retry = retryAt_.find(name); retry != retryAt_.end())
    ready = std::max(ready, retry->second);
  return ready;
}

namespace {

// A write at least this large (serialised) is followed by handing freed memory back.
constexpr std::size_t kLargeWriteBytes = 4u << 20;

}  // namespace

void RecordWriter::run() {
  // Named so that profilers and the store benchmark can tell it apart (15 characters at most).
  pthread_setname_np(pthread_self(), "kivotra-store");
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
    const std::optional<std::string> refused = refused_;
    guard.unlock();

    std::size_t bytes = 0;
    std::optional<std::string> error;
    if (refused)
      error = *refused;
    else
      error = write(name, work, bytes);
    if (!error) {
      // The snapshot is dropped here, not on the main thread.
      work.serialize = nullptr;
      work.serializeParts = nullptr;
    }
    // The text of a large write, and the snapshot it was made from, are freed by now.
    if (bytes >= kLargeWriteBytes) base::returnFreedMemory();
    if (!refused) tellFailing(name, error);
    if (!work.done.empty()) {
      loop_.post([done = std::move(work.done), error] {
        for (const Done& d : done)
          d(error);
      });
    }

    guard.lock();
    if (error && !refused)
      scheduleRetry(name, work);
    else
      retryAt_.erase(name);
    writing_ = false;
    written_.notify_all();
  }
}

void RecordWriter::tellFailing(const std::string& name, const std::optional<std::string>& error) {
  bool changed = error ? failing_.insert(name).second : failing_.erase(name) > 0;
  if (changed && savingListener_)
    loop_.post([listener = savingListener_, name, error] { listener(name, error); });
  if (error && changed) {
    base::consoleError(
        "Cannot save \"" + name + "\" (" + *error +
        "): the change is kept in memory and saving it is tried again every " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(retry_).count()) + " s");
  } else if (!error && changed) {
    base::consoleLog("\"" + name + "\" is saved again");
  }
}

void RecordWriter::scheduleRetry(const std::string& name, Pending& failed) {
  // A newer change waits as long as the retry would; without one, the change that failed is
  // written again, so that it reaches the disk once there is room even if nothing else changes.
  // Not while flushing or stopping: that is the last try.
  if (flushing_ > 0 || stop_) return;
  retryAt_[name] = Clock::now() + retry_;
  if (pending_.contains(name)) return;
  if (!failed.serialize && !failed.serializeParts) return;
  Pending& retry = pending_[name];
  retry.serialize = std::move(failed.serialize);
  retry.serializeParts = std::move(failed.serializeParts);
  wake_.notify_all();
}

std::optional<std::string> RecordWriter::write(const std::string& name, Pending& work,
                                               std::size_t& bytes) {
  // The window counts from the start of the transaction, not of the serialising, so two
  // transactions of a record are always a window apart.
  auto startTransaction = [&] {
    std::lock_guard restart(lock_);
    lastWrite_[name] = Clock::now();
  };
  try {
    if (work.serializeParts) {
      RecordParts record = work.serializeParts();
      startTransaction();
      return writeParts(name, record, bytes);
    }
    std::string text = work.serialize();
    bytes = text.size();
    startTransaction();
    // Whatever was remembered of the record's parts is gone once it is stored whole.
    lastParts_.erase(name);
    return storage_->write(name, text);
  } catch (const std::exception& e) {
    lastParts_.erase(name);
    return std::string("cannot serialise the record \"") + name + "\": " + e.what();
  }
}

std::optional<std::string> RecordWriter::writeParts(const std::string& name,
                                                    const RecordParts& record, std::size_t& bytes) {
  WrittenParts next;
  next.reserve(record.parts.size());
  for (const RecordPart& part : record.parts) {
    if (!part.text && !part.stored)
      throw std::invalid_argument("the part \"" + part.key + "\" has no text");
    // Keys that repeat cannot address their parts: the record is then written whole, which
    // any storage reads back the same (and needs every part in memory).
    if (!next.emplace(part.key, part.text).second) {
      lastParts_.erase(name);
      std::string text = joinRecordParts(record);
      bytes = text.size();
      return storage_->write(name, text);
    }
  }

  auto last = lastParts_.find(name);
  PartedWrite change{.record = record, .full = last == lastParts_.end()};
  change.changed.reserve(record.parts.size());
  for (std::size_t i = 0; i < record.parts.size(); ++i) {
    const RecordPart& part = record.parts[i];
    // The storage holds it as it is.
    if (part.stored) continue;
    if (!change.full) {
      auto before = last->second.find(part.key);
      // The same pointer is the same text; another pointer to equal text (a state rebuilt
      // from the same values) is compared, which costs far less than writing it.
      if (before != last->second.end() && before->second &&
          (before->second == part.text || *before->second == *part.text))
        continue;
    }
    change.changed.push_back(i);
    bytes += part.text->size();
  }
  if (!change.full) {
    for (const auto& [key, text] : last->second)
      if (!next.contains(key)) change.removed.push_back(key);
  }

  // Until the write is known to have succeeded nothing is remembered: after a failure (rolled
  // back, or of unknown outcome) the next write is a full one.
  lastParts_.erase(name);
  std::optional<std::string> error = storage_->writeParts(name, change);
  if (!error) lastParts_.emplace(name, std::move(next));
  return error;
}

}  // namespace kivotra::app
