/*
 * Checks how a stop travels through derived contexts: from parent to child, past a dropped middle
 * context, from a token requested beforehand, and into a sleeping thread. The tests build their
 * contexts from local stop sources and read the outcome through cancelled(), err() or the result
 * of SleepFor.
 */
#include "src/base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, WithStopChainsToTheParent) {
  // Which of the two sources is requested, and which contexts must then be cancelled.
  struct Case {
    const char* name;
    bool stop_parent;
    bool stop_child;
    bool parent_cancelled;
    bool child_cancelled;
  };
  for (const Case& tc : {Case{"parent stops", true, false, true, true},
                         Case{"child stops", false, true, false, true},
                         Case{"neither", false, false, false, false}}) {
    SCOPED_TRACE(tc.name);
    std::stop_source parent_src, child_src;
    Context parent = Context::Background().WithStop(parent_src.get_token());
    // The parent can already stop, so this WithStop gives the child a source of its own, fed by
    // both tokens; the timeout set in between must survive it.
    Context child = parent.WithTimeout(1h).WithStop(child_src.get_token());
    EXPECT_TRUE(child.deadline().has_value());
    if (tc.stop_parent) parent_src.request_stop();
    if (tc.stop_child) child_src.request_stop();
    EXPECT_EQ(parent.cancelled(), tc.parent_cancelled);
    EXPECT_EQ(child.cancelled(), tc.child_cancelled);
    EXPECT_EQ(child.err().ok(), !tc.child_cancelled);
  }
}

TEST(Context, StopReachesGrandchildAfterTheMiddleIsGone) {
  std::stop_source root_src, mid_src, leaf_src;
  std::optional<Context> leaf;
  {
    Context root = Context::Background().WithStop(root_src.get_token());
    Context mid = root.WithStop(mid_src.get_token());
    leaf = mid.WithStop(leaf_src.get_token());
  }
  // The copy shares the link of the leaf, so the forwarding callbacks outlive the reset below;
  // that link also holds the middle context's link, through which the root's stop has to pass.
  Context copy = *leaf;
  leaf.reset();
  EXPECT_FALSE(copy.cancelled());
  root_src.request_stop();
  EXPECT_TRUE(copy.cancelled());
}

TEST(Context, AlreadyStoppedParentGivesStoppedChild) {
  std::stop_source parent_src, child_src;
  parent_src.request_stop();
  // The parent's token is requested already, so its callback runs while WithStop is still building
  // the child.
  Context child =
      Context::Background().WithStop(parent_src.get_token()).WithStop(child_src.get_token());
  EXPECT_TRUE(child.cancelled());
  EXPECT_EQ(child.err().error().text(), "context canceled");
}

TEST(Context, SleepEndsWhenTheParentStops) {
  std::stop_source parent_src, child_src;
  Context child =
      Context::Background().WithStop(parent_src.get_token()).WithStop(child_src.get_token());
  auto slept = std::async(std::launch::async, [&] { return child.SleepFor(1h); });
  // Gives the other thread time to enter its wait. If the stop came first, SleepFor would still
  // return false, so the result does not hang on this timing.
  std::this_thread::sleep_for(20ms);
  parent_src.request_stop();
  ASSERT_EQ(slept.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(slept.get());
}

}  // namespace
}  // namespace tarnwick::base
