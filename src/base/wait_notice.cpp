/*
 * Keeps each thread's hook in thread-local storage, so setting and calling it need no lock.
 */
#include "src/base/wait_notice.h"

#include <utility>

namespace tarnwick::base {
namespace {
thread_local WaitHook tl_hook;
}  // namespace

void WillWait() {
  if (tl_hook.call) tl_hook.call(tl_hook.arg);
}

WaitHook SetWaitHook(WaitHook hook) { return std::exchange(tl_hook, hook); }

}  // namespace tarnwick::base
