// The server's insides shared by its parts: the I/O loops, the pools, the server's own state, the
// helpers that the connection code takes from the request code, and the calls between the loops
// and the connections. Private to src/base: httpserver.h is the one public header.
//
// Each I/O loop is an io_context with a share of the connections (round robin), run by one
// thread of its own. A handler that the dispatcher leaves on the loop runs on the thread that read
// its request, right after the read, and that thread writes the answer: no hand-off between
// threads per request. One that it sends to a pool is queued there; a thread of the pool runs it
// and posts the writing of its answer back to the loop. A loop handler that blocks after all would
// stall the other connections of its loop, so a monitor looks at every loop each couple of
// milliseconds, and a loop whose threads are all inside handlers that made no progress since the
// last look gets one more thread, as does a loop whose handler announces a wait; these extra
// threads are few (ServerOptions::max_extra_threads for all loops) and leave once idle.
//
// Time limits are deadlines kept in each connection and enforced by one sweep per loop, so a
// request costs no timer calls. Bodies are read before the handler runs, on the loop, within the
// body time limit: a slow body holds a connection and its buffer, never a thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/base/httpserver.h"
#include "src/base/netaddr.h"

namespace tarnwick::base::http::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// Text helpers of the request code (httpserver_messages.cpp).
bool IsTokenChar(unsigned char c);
bool IsToken(std::string_view s);
int HexValue(char c);
std::string_view TrimOWS(std::string_view s);
// The Date header's value, formatted once per second per thread.
const std::string& CurrentDate();

// Decodes a chunked request body, strictly: every line of its framing (each chunk's size line, the
// line end after each chunk's data, the trailer lines and the empty line that ends them) must end
// in CRLF, since a proxy in front that reads a bare LF otherwise would frame the body, and so the
// next request, differently. Sizes are hexadecimal (at most 16 digits); extensions after ";"
// and trailer fields are skipped. Fed the bytes as they arrive.
class ChunkedDecoder {
 public:
  enum class Status { kMore, kDone, kMalformed, kTooLarge };
  // `limit`: the most bytes of data the body may hold.
  explicit ChunkedDecoder(size_t limit) : limit_(limit) {}
  // Takes bytes from `in` until the body ends or they run out, appending chunk data to `body`;
  // `used` is how many were taken (fewer than given only once the body has ended or failed).
  Status Feed(std::string_view in, size_t& used, std::string& body);

 private:
  enum class State { kSize, kSizeLF, kData, kDataCR, kDataLF, kTrailer, kTrailerLF };
  State state_ = State::kSize;
  size_t limit_;
  uint64_t size_ = 0;  // of the chunk being read, then what is left of its data
  size_t digits_ = 0;
  bool in_extension_ = false;
  bool after_size_ = false;  // white space has followed the size
  size_t line_ = 0;  // bytes of the framing line so far
  size_t trailer_bytes_ = 0;
};

// A client's address as the server names it: an IPv4 address mapped into IPv6 as IPv4.
std::string IPText(const net::ip::address& a);

// Where a send of many buffers stands: the buffer it has reached and the bytes of that buffer
// already sent.
struct GatherAt {
  size_t index = 0;
  size_t offset = 0;
};

// Sends `bufs` from `at` on, in order, handing `send` as many of them at once as a sendmsg takes
// (IOV_MAX), and moves `at` past whatever each call took, be it all it was offered, part of a
// buffer, or nothing. `send(const iovec*, size_t count)` returns what sendmsg returns. An answer
// of tens of thousands of pieces thus costs a few dozen calls, where a general-purpose write
// gathers only a few dozen buffers per call. Returns 0 once every byte has been sent, else the
// errno of the call that took nothing: EAGAIN (or EWOULDBLOCK) means call again once the socket
// is writable.
template <class Send>
int SendGathered(std::span<const net::const_buffer> bufs, GatherAt& at, Send&& send) {
  iovec iov[IOV_MAX];
  for (;;) {
    while (at.index < bufs.size() && at.offset >= bufs[at.index].size()) {
      ++at.index;
      at.offset = 0;
    }
    if (at.index == bufs.size()) return 0;
    size_t n = 0;
    for (size_t i = at.index; i < bufs.size() && n < IOV_MAX; ++i) {
      const size_t skip = i == at.index ? at.offset : 0;
      if (bufs[i].size() == skip) continue;
      iov[n].iov_base = const_cast<char*>(static_cast<const char*>(bufs[i].data())) + skip;
      iov[n].iov_len = bufs[i].size() - skip;
      ++n;
    }
    const ssize_t sent = send(static_cast<const iovec*>(iov), n);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return errno;
    if (sent == 0) return EAGAIN;
    for (size_t left = static_cast<size_t>(sent); left > 0;) {
      const size_t room = bufs[at.index].size() - at.offset;
      if (left < room) {
        at.offset += left;
        break;
      }
      left -= room;
      ++at.index;
      at.offset = 0;
    }
  }
}

class Conn;
class ServerImpl;

struct Loop {
  // Declared before the io_context: destroying it destroys pending handlers, which hold
  // connections, whose destructors take this lock.
  std::mutex mu;
  std::list<std::weak_ptr<Conn>> conns;
  // The connections that may give way to a newcomer near the connection limit, the longest
  // waiting first (guarded by `mu`): kept-alive connections that wait for their next request
  // (`idle`), and new connections that have sent nothing yet (`silent`). An entry's connection
  // has not yet left its list in its destructor, so `raw` stays usable while `mu` is held.
  struct Idle {
    int64_t since;
    Conn* raw;
    std::weak_ptr<Conn> conn;
  };
  std::list<Idle> idle;
  std::list<Idle> silent;

  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<net::steady_timer> sweep;
  std::thread thread;

  std::atomic<int> threads{0};  // threads running this loop
  std::atomic<int> busy{0};     // of them, inside a handler
  std::atomic<uint64_t> progress{0};
  uint64_t seen_progress = 0;  // the monitor's last look

  // Threads of the loop that handed it on when a handler of theirs was about to wait, and now
  // wait to be handed it in turn (guarded by `spare_mu`): `parked` of them wait, `called` of
  // those have been asked to run the loop again.
  ServerImpl* server = nullptr;
  std::mutex spare_mu;
  std::condition_variable spare_cv;
  int parked = 0;
  int called = 0;
  bool ended = false;
};

// A pool of threads for handlers that wait, with the queue of connections whose request waits
// for one of them.
struct PoolState {
  Pool opts;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Conn>> queue;  // guarded by `mu`
  size_t running = 0;                       // handlers under way (guarded by `mu`)
  bool ended = false;                       // guarded by `mu`
  std::vector<std::thread> threads;
};

class ServerImpl {
 public:
  ServerImpl(Handler h, ServerOptions o);
  ~ServerImpl() { Stop(); }

  Status Listen(std::string_view address);
  Status Serve();
  void Stop();

  Handler handler;
  ServerOptions opts;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> open_conns{0};
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> hand_offs{0}, hand_off_threads{0};
  std::atomic<uint64_t> pooled{0}, busy_answers{0};

  // Where a request's handler runs: kOnLoop or a pool's index.
  int Dispatch(const Request& req) const;
  // Queues a connection whose request runs on `pool`; false when the pool's queue is full (or
  // the server stops).
  bool Submit(int pool, std::shared_ptr<Conn> c);
  const Pool& PoolOptions(int pool) const { return pools[static_cast<size_t>(pool)]->opts; }
  std::vector<std::unique_ptr<PoolState>> pools;
  size_t ThreadCeiling() const;
  // The extra threads of the loops now (for the counters).
  size_t ExtraThreads();

  // Bodies larger than the small-body size, or of unknown size, take a slot first; one client
  // holds at most its share of the slots.
  std::mutex slots_mu;
  size_t slots_used = 0;
  // Slots held per address ("a" + address) and per caller ("c" + caller).
  std::unordered_map<std::string, size_t> slots_of_client;
  // Whom a slot is counted against: the address and the caller (empty: none) of its body.
  struct SlotHolder {
    std::string client;
    std::string caller;
  };
  struct SlotWaiter {
    std::shared_ptr<Conn> conn;  // kept alive while it waits
    SlotHolder holder;
  };
  std::deque<SlotWaiter> slot_waiters;
  // Whether `h` may take a slot now; takes it (both with `slots_mu` held).
  bool SlotFreeLocked(const SlotHolder& h) const;
  void TakeSlotLocked(const SlotHolder& h);
  // Gives back a slot of `h`: it passes to the first waiter that may take it.
  void ReleaseSlot(const SlotHolder& h);

  uint16_t bound_port = 0;
  std::string bound_address;

  std::vector<std::unique_ptr<Loop>> loops;

 private:
  void Accept();
  void Sweep(Loop& l);
  void Monitor();
  void AddThread(Loop& l);
  void ExtraThread(Loop& l);
  // Counts one more thread of the loops when the ceiling allows it; its end counts it out.
  bool ReserveExtraThread();
  void ReleaseExtraThread();
  void PoolThread(PoolState& p);
  void StopPools();
  // The life of a thread that runs a loop: it runs the loop's handlers until one of them hands
  // the loop on, then waits to be handed it again (Park), and ends after waiting the worker idle
  // time for that (the loop's first thread too: the loop always has its running thread).
  void RunLoop(Loop& l);
  bool Park(Loop& l);

 public:
  // Hands the loop of a handler about to wait (base::WillWait) to a waiting thread of the loop,
  // or to a new one, so that its other connections go on at once. Once per handler.
  static void HandOff(void* loop);

 private:
  std::mutex run_mu;
  std::condition_variable run_cv;
  bool stopped = false;
  bool listening = false;
  std::optional<Error> serve_error;

  std::chrono::milliseconds sweep_period{250};
  size_t next_loop = 0;
  net::io_context accept_ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> accept_work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_backoff;
  std::thread accept_thread;

  std::mutex mon_mu;
  std::condition_variable mon_cv;
  bool mon_stop = false;
  std::thread monitor;

  std::mutex extra_mu;
  std::condition_variable extra_cv;
  // The threads running the loops (their first threads and the extra ones), at most one per
  // loop and max_extra_threads more (guarded by `extra_mu`).
  size_t loop_threads = 0;
  size_t max_extra_threads = 0;

  // Connection pressure: the connections of each client address, and the oldest idle keep-alive
  // connection giving way near the connection limit.
 public:
  // Counts a new connection from `ip`; false when the address is at its cap. `counted` tells
  // whether ReleaseClient must be called when the connection ends (exempt addresses are not
  // counted).
  bool AdmitClient(const std::string& ip, bool& counted);
  void ReleaseClient(const std::string& ip);

 private:
  // Closes the oldest connection of all loops' `list` (Loop::idle or Loop::silent); false when
  // there is none.
  bool EvictOldest(std::list<Loop::Idle> Loop::*list);
  // From this many open connections on, each new one closes the oldest idle one.
  size_t NearLimit() const { return opts.max_connections - opts.max_connections / 16; }

  std::mutex clients_mu;
  std::unordered_map<std::string, size_t> per_client;
  std::vector<IPNetwork> uncapped;
};

// The calls of the loops into the connections (httpserver_connection.cpp).

// Starts serving a connection that was just accepted onto `loop`.
void StartConnection(tcp::socket&& s, ServerImpl* srv, Loop* loop, bool counted);
// Hands a body slot to a connection that waits for one; false when it no longer waits.
bool GrantSlot(Conn& c);
// Runs the handler of a connection's request on a pool thread, then hands the answer to its loop.
void RunPooled(Conn& c);
// Ends the connection when one of its deadlines has passed at `now` (NowNs).
void ExpireConnection(Conn& c, int64_t now);
// Ends the connection at once (the server stops).
void KillConnection(Conn& c);
// The connection was taken off its loop's idle or silent list (under the loop's lock).
void LeftIdleList(Conn& c);
// Whether the client has sent bytes that the connection has not read yet (with the loop's lock
// held, from any thread).
bool SentUnread(Conn& c);
// Closes an idle keep-alive or silent connection to make room for a new one.
void EvictConnection(Conn& c);

}  // namespace tarnwick::base::http::detail
