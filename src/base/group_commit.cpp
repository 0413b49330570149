#include "src/base/group_commit.h"

#include <algorithm>

#include "src/base/wait_notice.h"

namespace tarnwick::base {

GroupCommit::GroupCommit(Mutex& mu, Hooks hooks, std::chrono::nanoseconds interval)
    : mu_(mu), hooks_(std::move(hooks)), interval_(interval) {}

GroupCommit::~GroupCommit() { Stop(); }

void GroupCommit::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void GroupCommit::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  MutexLock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  // The lazy changes, which no caller was told are saved; nobody is left to tell.
  if (version_ > durable_)
    base::Discard(WaitLocked(version_, false),
                  "the lazy changes, which no caller was told are saved; nobody is left to tell");
  if (chores_asked_) {
    chores_asked_ = false;
    if (hooks_.chores) hooks_.chores();
  }
}

Status GroupCommit::Commit(Undo undo) {
  mu_.AssertHeld();
  const uint64_t version = ++version_;
  pending_.emplace_back(version, std::move(undo));
  return WaitLocked(version, true);
}

void GroupCommit::Later() {
  mu_.AssertHeld();
  ++version_;
  // Only the first lazy change wakes the background writer; the later ones ride on the write it
  // is already waiting to make, so a lazy change costs no wake-up of another thread.
  if (wake_asked_) return;
  wake_asked_ = true;
  wakeups_.fetch_add(1, std::memory_order_relaxed);
  wake_.notify_one();
}

Status GroupCommit::Flush() {
  mu_.AssertHeld();
  return WaitLocked(version_, false);
}

void GroupCommit::Chore() {
  mu_.AssertHeld();
  chores_asked_ = true;
  wake_.notify_one();
}

Status GroupCommit::WaitLocked(uint64_t version, bool own) {
  // The caller holds mu_; it is released only while the file is written and while waiting for
  // another caller's write.
  for (;;) {
    if (own) {
      // A change that a failed write took back stays failed, even once later changes are on
      // disk.
      if (auto it = failed_.find(version); it != failed_.end()) {
        Error e = std::move(it->second);
        failed_.erase(it);
        return e;
      }
    }
    if (durable_ >= version) return {};
    if (writing_) {
      const uint64_t ended = writes_ended_;
      WillWait();
      written_.wait(mu_, [&] {
        mu_.AssertHeld();  // a wait returns to its predicate with the mutex taken again
        return writes_ended_ != ended;
      });
      continue;
    }
    writing_ = true;
    const uint64_t covered = version_;
    if (hooks_.take) hooks_.take();
    last_write_ = std::chrono::steady_clock::now();
    WillWait();
    mu_.unlock();
    Status st = hooks_.write();
    mu_.lock();
    writing_ = false;
    writes_.fetch_add(1, std::memory_order_relaxed);
    ++writes_ended_;
    if (hooks_.after_write) hooks_.after_write(st);
    if (st) {
      durable_ = std::max(durable_, covered);
      while (!pending_.empty() && pending_.front().first <= covered) pending_.pop_front();
    } else if (!pending_.empty()) {
      // Every durable change still waiting is taken back, also those that came during this
      // write: the disk refused the state that holds them, and their callers are told so.
      TakeBackLocked(st.error());
    }
    written_.notify_all();
    // Changes that came meanwhile, or that a failed write left, may be waiting for the
    // background writer; when this write carried everything it has nothing to do.
    if (version_ > durable_) wake_.notify_all();
    if (!st && !own) return st;
  }
}

void GroupCommit::TakeBackLocked(const Error& error) {
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (it->second) it->second();
    failed_.emplace(it->first, error);
  }
  pending_.clear();
  if (hooks_.take_back) hooks_.take_back();
}

void GroupCommit::Run(std::stop_token stop) {
  MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(lock, stop, [&] {
          mu_.AssertHeld();
          if (chores_asked_ || (version_ > durable_ && !writing_)) return true;
          // Before it sleeps with nothing to write, the writer asks to be woken by the next
          // lazy change.
          wake_asked_ = false;
          return false;
        }))
      break;
    if (chores_asked_) {
      chores_asked_ = false;
      if (hooks_.chores) hooks_.chores();
      continue;
    }
    // At most one write per interval for changes that may wait. Chores are run meanwhile, and
    // once the interval is over everything is looked at again: another write meanwhile may have
    // carried the changes, and then the interval counts from that write. A failed write is tried
    // again the same way: the lazy changes are still in memory.
    const auto due = last_write_ + interval_;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, stop, due, [&] {
        mu_.AssertHeld();
        return chores_asked_;
      });
      continue;
    }
    base::Discard(WaitLocked(version_, false),
                  "lazy changes that no caller waits for; a failed write is taken up by the next");
  }
}

}  // namespace tarnwick::base
