// Notice of a wait that may last a while (for the disk, say) on a thread that serves others too.
//
// The HTTP server's loop threads run the handlers of all the connections of their loop, so a
// handler that waits holds up every other connection of its loop until the server's monitor
// notices that the loop makes no progress. Code about to wait calls WillWait(): on a loop thread
// the server then hands the loop's other connections to another thread at once. Elsewhere it
// does nothing.
#pragma once

namespace tarnwick::base {

// Tells the calling thread's owner, if it has asked to be told, that the thread is about to
// wait. Cheap when nobody asked.
void WillWait();

// The calling thread's hook, which WillWait calls with `arg` (null: none); returns the earlier
// one, for the owner to put back.
struct WaitHook {
  void (*call)(void* arg) = nullptr;
  void* arg = nullptr;
};
WaitHook SetWaitHook(WaitHook hook);

}  // namespace tarnwick::base
