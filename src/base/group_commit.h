// Group commit for a store that keeps its state in memory and rewrites one file whole.
//
// The store owns its state, its file and one mutex held across every read-change-write; the
// group commit owns the rules of writing. A change is made in memory under the store's mutex and
// counted here; the file is then written by one caller at a time, with the mutex released, so
// reads and further changes go on meanwhile. Each write carries every change counted before it
// began, and each caller waits for the first write that includes its change, so changes that
// arrive together share one rewrite instead of costing one each.
//
// The promises, which every store built on this keeps:
// - A durable change (Commit) is answered only once a write that covers it has succeeded.
// - When a write fails, every durable change still waiting for the disk is taken back in memory,
//   newest first, those made while the failed write ran included (they were made on top of the
//   changes it refused), and every caller among them gets that write's error. What a caller was
//   told is saved stays; what it was told failed is gone and is never written later. A change
//   answered before the failure, and later ones that a following write carries, succeed.
// - A lazy change (Later) nobody is told is saved and is never taken back: the background writer
//   carries it to the file within `interval` of the last write, unless another write does first,
//   and tries again after a failed write. It is woken once per sleep, not once per change.
// - Flush returns once everything counted so far is on disk: a write in progress that covers it
//   all is enough; otherwise the caller writes, and only its own write's error is returned (after
//   another caller's failed write it writes again itself).
// - Stop writes what the background writer had not written yet.
//
// The store supplies the hooks; all but `write` run with the store's mutex held:
// - take: collects what the next write holds (the state's text, say), just before it begins;
// - write: the one durable rewrite of the file, run with the mutex released, one at a time;
// - after_write: after every write, either way (keeps the written text, counts, hands on the file
//   it replaced);
// - take_back: after a failed write that covered durable changes, once each change's own undo
//   has run (for a store that puts back what the file holds rather than undoing change by change);
// - chores: background work that the store asked for with Chore, run by the background writer
//   (it may release and retake the mutex).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "src/base/error.h"
#include "src/base/mutex.h"

namespace tarnwick::base {

class GroupCommit {
 public:
  struct Hooks {
    std::function<void()> take = nullptr;
    std::function<Status()> write = nullptr;
    std::function<void(const Status&)> after_write = nullptr;
    std::function<void()> take_back = nullptr;
    std::function<void()> chores = nullptr;
  };
  // Puts back what one durable change replaced; runs with the store's mutex held.
  using Undo = std::function<void()>;

  static constexpr std::chrono::seconds kDefaultInterval{1};

  // `mu` is the store's mutex; `interval` the least time between the background writer's writes.
  GroupCommit(Mutex& mu, Hooks hooks, std::chrono::nanoseconds interval = kDefaultInterval);
  // Stops (and so writes what is pending). The store calls Stop itself first when its hooks use
  // members that die before this one.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Called with the store's mutex held (which the analysis cannot tie to the store's own name
  // for it, so each says so on entry).
  // Counts the durable change just made, which `undo` (may be empty) reverses, and waits until a
  // write that covers it has succeeded; the error of the failed write that took it back
  // otherwise.
  Status Commit(Undo undo);
  // Counts a lazy change just made, for the background writer.
  void Later();
  // Waits until every change counted so far is on disk (see above).
  Status Flush();
  // Asks the background writer to run the chores hook.
  void Chore();

  // Called without the store's mutex.
  // Starts the background writer.
  void Start();
  // Stops the background writer, writes what is pending and runs outstanding chores. Only the
  // first call does anything.
  void Stop();

  // Writes made (either way) and wake-ups of the background writer by lazy changes, for tests
  // and benchmarks; read without the mutex.
  uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

 private:
  // Waits until every change up to `version` is on disk, writing when nobody else is. With
  // `own`, `version` is the caller's own durable change and a failed write that took it back
  // returns its error; without, the caller's own failed write does.
  Status WaitLocked(uint64_t version, bool own) TW_REQUIRES(mu_);
  // After a failed write: takes back every durable change still waiting, newest first.
  void TakeBackLocked(const Error& error) TW_REQUIRES(mu_);
  void Run(std::stop_token stop) TW_EXCLUDES(mu_);

  Mutex& mu_;
  const Hooks hooks_;
  const std::chrono::nanoseconds interval_;
  std::condition_variable_any written_;           // a write ended
  std::condition_variable_any wake_;              // work is waiting for the background writer
  uint64_t version_ TW_GUARDED_BY(mu_) = 0;       // changes counted
  uint64_t durable_ TW_GUARDED_BY(mu_) = 0;       // changes on disk
  uint64_t writes_ended_ TW_GUARDED_BY(mu_) = 0;  // writes finished, either way
  bool writing_ TW_GUARDED_BY(mu_) = false;
  // Durable changes waiting for the disk, oldest first, with how to undo each.
  std::deque<std::pair<uint64_t, Undo>> pending_ TW_GUARDED_BY(mu_);
  // Durable changes that a failed write took back, with its error, until their callers take it.
  std::map<uint64_t, Error> failed_ TW_GUARDED_BY(mu_);
  // A lazy change has woken the background writer, which has not yet gone back to sleep with
  // nothing to write: later ones need not wake it again.
  bool wake_asked_ TW_GUARDED_BY(mu_) = false;
  bool chores_asked_ TW_GUARDED_BY(mu_) = false;
  bool stopped_ TW_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_write_ TW_GUARDED_BY(mu_){};
  std::atomic<uint64_t> writes_{0}, wakeups_{0};
  std::jthread thread_;
};

}  // namespace tarnwick::base
