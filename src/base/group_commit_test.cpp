#include "src/base/group_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;

// The smallest store: a list of numbers in memory and a "file" that a write replaces with the
// list as it was taken. A test can hold a write inside its `write` hook (which runs without the
// store's mutex) until the other changes it needs have been made, and decide how the write ends.
struct TinyStore {
  explicit TinyStore(std::chrono::nanoseconds interval = 1s) : interval(interval) {}

  // A durable change: appends `v`, taken back by removing it again.
  Status Add(int v) {
    std::lock_guard l(mu);
    values.push_back(v);
    changed.notify_all();
    return group.Commit([this, v] {
      std::erase(values, v);
      undone.push_back(v);
    });
  }
  // A lazy change: appends `v`, never taken back.
  void AddLater(int v) {
    std::lock_guard l(mu);
    values.push_back(v);
    changed.notify_all();
    group.Later();
  }
  // Waits, with the mutex held by `l`, until `pred` holds for the list in memory.
  void WaitFor(std::unique_lock<Mutex>& l, const std::function<bool()>& pred) {
    changed.wait(l, pred);
  }
  bool Holds(int v) const { return std::ranges::find(values, v) != values.end(); }
  std::vector<int> Disk() {
    std::lock_guard l(disk_mu);
    return disk;
  }
  std::vector<int> Memory() {
    std::lock_guard l(mu);
    return values;
  }

  const std::chrono::nanoseconds interval;
  Mutex mu;
  std::condition_variable_any changed;  // values changed, or a write began
  std::vector<int> values;              // under mu
  std::vector<int> undone;              // the take-backs, in the order run; under mu
  int take_backs = 0;                   // calls of the take_back hook; under mu
  int writes_begun = 0;                 // under mu
  // Runs inside each write, without mu; the write fails with its error. Set before writing.
  std::function<Status()> during_write;
  std::vector<int> taken;  // what the write in progress holds
  std::mutex disk_mu;
  std::vector<int> disk;  // under disk_mu
  GroupCommit group{mu,
                    {
                        .take =
                            [this] {
                              taken = values;
                              ++writes_begun;
                              changed.notify_all();
                            },
                        .write = [this]() -> Status {
                          if (during_write) TW_CHECK(during_write());
                          std::lock_guard l(disk_mu);
                          disk = taken;
                          return {};
                        },
                        .take_back = [this] { ++take_backs; },
                    },
                    interval};
};

// Sixteen callers commit at once while the first write is held until all of them have made
// their change: the first write carries only the first change, and the one write after it
// carries all the others. Every caller finds its change on disk when it returns.
TEST(GroupCommitTest, ConcurrentCommitsShareWritesAndReturnOnceOnDisk) {
  constexpr int kCallers = 16;
  TinyStore store;
  bool first = true;
  store.during_write = [&]() -> Status {
    std::unique_lock l(store.mu);
    if (std::exchange(first, false))
      store.WaitFor(l, [&] { return store.values.size() == kCallers; });
    return {};
  };
  std::vector<int> on_disk(kCallers, 0);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        ASSERT_TRUE(store.Add(i));
        const std::vector<int> disk = store.Disk();
        on_disk[i] = std::ranges::find(disk, i) != disk.end();
      });
  }
  for (int i = 0; i < kCallers; ++i) EXPECT_TRUE(on_disk[i]) << "caller " << i;
  EXPECT_EQ(store.group.writes(), 2u);
  EXPECT_EQ(store.Disk().size(), size_t{kCallers});
}

// A write that fails takes back every durable change it did not save: the one it carried and
// the one made while it ran, newest first, and both callers get its error. The change saved
// before stays, a lazy change made meanwhile stays in memory, and the next change succeeds and
// carries it. A failed write that carried only lazy changes takes nothing back and fails only
// the caller that made it.
TEST(GroupCommitTest, FailedWriteTakesBackWhatItDidNotSaveAndFailsItsCallers) {
  TinyStore store;
  ASSERT_TRUE(store.Add(1));

  // The next write fails once the changes for "meanwhile" have been made; any after it succeed.
  bool failing = true;
  store.during_write = [&]() -> Status {
    std::unique_lock l(store.mu);
    if (!std::exchange(failing, false)) return {};
    store.WaitFor(l, [&] { return store.Holds(3) && store.Holds(5); });
    return Error("disk full");
  };
  Status carried, meanwhile;
  std::jthread b([&] { carried = store.Add(2); });
  {
    std::unique_lock l(store.mu);
    store.WaitFor(l, [&] { return store.writes_begun == 2; });
  }
  std::jthread c([&] { meanwhile = store.Add(3); });
  store.AddLater(5);
  b.join();
  c.join();
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().text(), "disk full");
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error().text(), "disk full");
  EXPECT_EQ(store.Memory(), (std::vector<int>{1, 5}));
  EXPECT_EQ(store.undone, (std::vector<int>{3, 2}));
  EXPECT_EQ(store.take_backs, 1);
  EXPECT_EQ(store.Disk(), (std::vector<int>{1}));

  ASSERT_TRUE(store.Add(4));
  EXPECT_EQ(store.Disk(), (std::vector<int>{1, 5, 4}));

  store.AddLater(6);
  store.during_write = [] { return Status(Error("disk full")); };
  {
    std::lock_guard l(store.mu);
    Status flushed = store.group.Flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().text(), "disk full");
    EXPECT_EQ(store.take_backs, 1);
  }
  store.during_write = nullptr;
  {
    std::lock_guard l(store.mu);
    ASSERT_TRUE(store.group.Flush());
  }
  EXPECT_EQ(store.Disk(), (std::vector<int>{1, 5, 4, 6}));
}

// Lazy changes wake the background writer once, however many there are, and it waits for its
// interval after the last write; a stop writes them without waiting for it.
TEST(GroupCommitTest, StopWritesPendingLazyChanges) {
  TinyStore store(1h);
  ASSERT_TRUE(store.Add(1));
  store.group.Start();
  std::vector<int> all = {1};
  for (int i = 2; i <= 50; ++i) {
    store.AddLater(i);
    all.push_back(i);
  }
  EXPECT_EQ(store.group.wakeups(), 1u);
  EXPECT_EQ(store.Disk(), (std::vector<int>{1}));
  store.group.Stop();
  EXPECT_EQ(store.Disk(), all);
}

}  // namespace
}  // namespace tarnwick::base
