// The server's loops: listening and accepting, one I/O loop per core with its connections, the
// pools of threads for handlers that wait, the monitor that gives a loop whose handlers all block
// one more thread within the ceiling (and trims memory once the server is quiet), the sweep that
// enforces time limits, body slots, the connection caps per client address with idle and silent
// connections giving way near the limit, and the stop.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "src/base/httpserver.h"
#include "src/base/httpserver_internal.h"
#include "src/base/log.h"
#include "src/base/strings.h"

namespace tarnwick::base::http {
namespace detail {
namespace {

constexpr auto kMonitorTick = std::chrono::milliseconds(2);
constexpr auto kTrimAfterIdle = std::chrono::seconds(2);

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

std::string IPText(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

ServerImpl::ServerImpl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
  for (const auto& cidr : opts.uncapped_clients)
    if (auto net = IPNetwork::Parse(TrimSpace(cidr))) uncapped.push_back(*net);
  unsigned n = o.io_threads ? o.io_threads : Cores();
  for (unsigned i = 0; i < n; ++i) {
    loops.push_back(std::make_unique<Loop>());
    loops.back()->server = this;
  }
  max_extra_threads = o.max_extra_threads ? o.max_extra_threads : n;
  std::vector<Pool> wanted = opts.pools.empty() ? std::vector<Pool>{Pool{}} : opts.pools;
  for (Pool& p : wanted) {
    if (p.threads == 0) p.threads = n;
    pools.push_back(std::make_unique<PoolState>());
    pools.back()->opts = p;
  }
  auto shortest = std::min({opts.limits.read_header_timeout, opts.limits.read_body_timeout,
                            opts.limits.write_timeout, opts.limits.idle_timeout});
  sweep_period =
      std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

namespace {
// The keys of a slot holder in ServerImpl::slots_of_client; a caller has one only when known.
std::string AddressKey(const ServerImpl::SlotHolder& h) { return "a" + h.client; }
std::string CallerKey(const ServerImpl::SlotHolder& h) { return "c" + h.caller; }
}  // namespace

bool ServerImpl::SlotFreeLocked(const SlotHolder& h) const {
  if (slots_used >= opts.large_body_slots) return false;
  if (opts.large_body_slots_per_client == 0) return true;
  auto below = [&](const std::string& key) {
    auto it = slots_of_client.find(key);
    return it == slots_of_client.end() || it->second < opts.large_body_slots_per_client;
  };
  return below(AddressKey(h)) && (h.caller.empty() || below(CallerKey(h)));
}

void ServerImpl::TakeSlotLocked(const SlotHolder& h) {
  ++slots_used;
  ++slots_of_client[AddressKey(h)];
  if (!h.caller.empty()) ++slots_of_client[CallerKey(h)];
}

void ServerImpl::ReleaseSlot(const SlotHolder& holder) {
  SlotHolder freed = holder;
  auto give_back = [&](const std::string& key) {
    if (auto it = slots_of_client.find(key); it != slots_of_client.end() && --it->second == 0)
      slots_of_client.erase(it);
  };
  for (;;) {
    std::shared_ptr<Conn> next;
    {
      std::lock_guard lk(slots_mu);
      --slots_used;
      give_back(AddressKey(freed));
      if (!freed.caller.empty()) give_back(CallerKey(freed));
      // The slot passes to the longest waiting body whose address and caller are below their
      // share.
      for (auto w = slot_waiters.begin(); w != slot_waiters.end(); ++w) {
        if (!SlotFreeLocked(w->holder)) continue;
        next = std::move(w->conn);
        freed = std::move(w->holder);
        slot_waiters.erase(w);
        TakeSlotLocked(freed);
        break;
      }
    }
    // A waiter that no longer waits gives the slot back at once, and it passes on.
    if (!next || GrantSlot(*next)) return;
  }
}

void ServerImpl::Sweep(Loop& l) {
  l.sweep->expires_after(sweep_period);
  l.sweep->async_wait([this, &l](error_code ec) {
    if (ec || stopping) return;
    int64_t now = NowNs();
    std::vector<std::shared_ptr<Conn>> due;
    {
      std::lock_guard lk(l.mu);
      for (auto& w : l.conns)
        if (auto c = w.lock()) due.push_back(std::move(c));
    }
    for (auto& c : due) ExpireConnection(*c, now);
    due.clear();  // outside the lock: the last reference may run a destructor, which takes it
    Sweep(l);
  });
}

bool ServerImpl::ReserveExtraThread() {
  std::lock_guard lk(extra_mu);
  if (loop_threads >= loops.size() + max_extra_threads) return false;
  ++loop_threads;
  return true;
}

void ServerImpl::ReleaseExtraThread() {
  std::lock_guard lk(extra_mu);
  --loop_threads;
  extra_cv.notify_all();
}

size_t ServerImpl::ExtraThreads() {
  std::lock_guard lk(extra_mu);
  return loop_threads > loops.size() ? loop_threads - loops.size() : 0;
}

size_t ServerImpl::ThreadCeiling() const {
  size_t n = loops.size() + max_extra_threads + 2;  // the accepting and monitoring threads
  for (const auto& p : pools) n += p->opts.threads;
  return n;
}

void ServerImpl::AddThread(Loop& l) {
  if (!ReserveExtraThread()) return;
  ++l.threads;
  try {
    std::thread([this, &l] { ExtraThread(l); }).detach();
  } catch (const std::system_error&) {
    --l.threads;
    ReleaseExtraThread();
  }
}

int ServerImpl::Dispatch(const Request& req) const {
  int pool = kOnLoop;
  if (opts.dispatch) {
    pool = opts.dispatch(req);
  } else {
    const std::string& m = req.method();
    pool = m == "GET" || m == "HEAD" || m == "OPTIONS" ? kOnLoop : 0;
  }
  return pool >= 0 && static_cast<size_t>(pool) < pools.size() ? pool : kOnLoop;
}

bool ServerImpl::Submit(int pool, std::shared_ptr<Conn> c) {
  PoolState& p = *pools[static_cast<size_t>(pool)];
  {
    std::lock_guard lk(p.mu);
    // Every thread busy and the queue full: the request is refused rather than held.
    if (p.ended || p.queue.size() + p.running >= p.opts.threads + p.opts.queue) return false;
    p.queue.push_back(std::move(c));
  }
  p.cv.notify_one();
  pooled.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void ServerImpl::PoolThread(PoolState& p) {
  for (;;) {
    std::shared_ptr<Conn> next;
    {
      std::unique_lock lk(p.mu);
      p.cv.wait(lk, [&] { return p.ended || !p.queue.empty(); });
      if (p.ended) return;
      next = std::move(p.queue.front());
      p.queue.pop_front();
      ++p.running;
    }
    RunPooled(*next);
    next.reset();
    std::lock_guard lk(p.mu);
    --p.running;
  }
}

void ServerImpl::StopPools() {
  for (auto& p : pools) {
    std::deque<std::shared_ptr<Conn>> dropped;
    {
      std::lock_guard lk(p->mu);
      p->ended = true;
      dropped.swap(p->queue);
    }
    p->cv.notify_all();
    dropped.clear();  // outside the lock: the last reference may run a destructor
  }
  // A handler under way finishes first (its context has stopped).
  for (auto& p : pools)
    for (auto& t : p->threads)
      if (t.joinable()) t.join();
}

namespace {
// Whether a handler run on this thread has handed its loop on (ServerImpl::HandOff).
thread_local bool tl_handed_on = false;
}  // namespace

void ServerImpl::HandOff(void* loop) {
  Loop& l = *static_cast<Loop*>(loop);
  if (tl_handed_on) return;
  tl_handed_on = true;
  // This thread stays counted (inside a handler) until it parks; the one handed the loop runs
  // it from now on.
  l.threads.fetch_add(1);
  l.server->hand_offs.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lk(l.spare_mu);
    if (l.parked > l.called) {
      ++l.called;
      l.spare_cv.notify_one();
      return;
    }
  }
  ServerImpl& srv = *l.server;
  // At the ceiling the handler keeps its loop until it returns: the loop's other connections
  // wait, but the threads stay bounded whatever the load.
  if (!srv.ReserveExtraThread()) {
    l.threads.fetch_sub(1);
    tl_handed_on = false;
    return;
  }
  srv.hand_off_threads.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([&srv, &l] { srv.RunLoop(l); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the handler keeps its loop.
    l.threads.fetch_sub(1);
    tl_handed_on = false;
    srv.ReleaseExtraThread();
  }
}

void ServerImpl::RunLoop(Loop& l) {
  for (;;) {
    l.ioc.run_one();
    if (l.ioc.stopped()) break;
    if (!std::exchange(tl_handed_on, false)) continue;
    // A handler of this thread handed the loop on and has ended: another thread runs the loop,
    // and this one waits to be handed it in turn.
    l.threads.fetch_sub(1);
    if (!Park(l)) break;
  }
  // Whichever thread of the loop leaves (the loop's first one too, when another runs the loop
  // now), the loop has one thread fewer.
  ReleaseExtraThread();
}

bool ServerImpl::Park(Loop& l) {
  std::unique_lock lk(l.spare_mu);
  ++l.parked;
  l.spare_cv.wait_for(lk, opts.worker_idle_timeout, [&] { return l.called > 0 || l.ended; });
  --l.parked;
  if (l.called == 0) return false;
  --l.called;
  return !l.ended;
}

// An extra thread of a loop: runs its handlers until another thread of the loop is free.
void ServerImpl::ExtraThread(Loop& l) {
  for (;;) {
    size_t ran = l.ioc.run_one_for(opts.worker_idle_timeout);
    if (l.ioc.stopped()) break;
    // A loop handed on by one of its handlers has its running thread already: this one leaves
    // when another is free, as always.
    tl_handed_on = false;
    if (ran == 0 || l.threads.load() - l.busy.load() > 1) {
      // Leave only while at least one other thread stays free to poll the loop.
      if (l.threads.fetch_sub(1) - 1 - l.busy.load() >= 1) {
        ReleaseExtraThread();
        return;
      }
      ++l.threads;
    }
  }
  --l.threads;
  ReleaseExtraThread();
}

void ServerImpl::Monitor() {
  std::unique_lock lk(mon_mu);
  uint64_t seen_requests = requests.load();
  auto last_activity = SteadyClock::now();
  bool trimmed = true;
  while (!mon_stop) {
    mon_cv.wait_for(lk, kMonitorTick);
    if (mon_stop) break;
    for (auto& lp : loops) {
      Loop& l = *lp;
      uint64_t p = l.progress.load(std::memory_order_relaxed);
      int busy = l.busy.load(std::memory_order_relaxed);
      if (busy > 0 && busy >= l.threads.load() && p == l.seen_progress) AddThread(l);
      l.seen_progress = p;
    }
    // Memory that floods left behind goes back to the system once the server is quiet.
    auto now = SteadyClock::now();
    uint64_t r = requests.load(std::memory_order_relaxed);
    if (r != seen_requests) {
      seen_requests = r;
      last_activity = now;
      trimmed = false;
    } else if (!trimmed && now - last_activity >= kTrimAfterIdle) {
      trimmed = true;
      lk.unlock();
      ::malloc_trim(0);
      lk.lock();
    }
  }
}

namespace {

// Splits "host:port" the way listeners name addresses.
Status SplitHostPort(std::string_view addr, std::string& host, uint16_t& port) {
  auto fail = [&](std::string_view why) {
    return Invalid("listen tcp " + std::string(addr) + ": address " + std::string(addr) + ": " +
                   std::string(why));
  };
  std::string_view port_text;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = std::string(addr.substr(1, close - 1));
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return fail("missing port in address");
    port_text = rest.substr(1);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    port_text = addr.substr(colon + 1);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() ||
      value > 65535)
    return fail("invalid port");
  port = static_cast<uint16_t>(value);
  return Ok();
}

}  // namespace

Status ServerImpl::Listen(std::string_view address) {
  std::string host;
  uint16_t port = 0;
  TW_CHECK(SplitHostPort(address, host, port));
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(net::ip::address_v6::any(), port);
    candidates.emplace_back(net::ip::address_v4::any(), port);
  } else {
    error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, port);
    } else {
      tcp::resolver resolver(accept_ioc);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec)
        return Error("listen tcp " + std::string(address) + ": lookup " + host + ": " +
                     ec.message());
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      for (const auto& r : results)
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
  }
  error_code ec;
  for (const auto& ep : candidates) {
    tcp::acceptor a(accept_ioc);
    a.open(ep.protocol(), ec);
    if (ec) continue;
    if (ep.address().is_v6() && ep.address().is_unspecified())
      a.set_option(net::ip::v6_only(false), ec);
    a.set_option(net::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) continue;
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) continue;
    acceptor.emplace(std::move(a));
    break;
  }
  if (!acceptor)
    return Error("listen tcp " + std::string(address) + ": " +
                     (ec ? ec.message() : std::string("no address")),
                 ErrorKind::kUnavailable);
  auto local = acceptor->local_endpoint(ec);
  bound_port = local.port();
  bound_address = local.address().is_v6() ? "[" + local.address().to_string() + "]:"
                                          : local.address().to_string() + ":";
  bound_address += std::to_string(bound_port);

  {
    std::lock_guard lk(run_mu);
    listening = true;
  }
  accept_backoff.emplace(accept_ioc);
  accept_work.emplace(accept_ioc.get_executor());
  for (auto& lp : loops) {
    Loop& l = *lp;
    l.work.emplace(l.ioc.get_executor());
    l.sweep.emplace(l.ioc);
    Sweep(l);
    l.threads = 1;
    {
      std::lock_guard lk(extra_mu);
      ++loop_threads;
    }
    l.thread = std::thread([this, &l] { RunLoop(l); });
  }
  for (auto& p : pools)
    for (unsigned i = 0; i < p->opts.threads; ++i)
      p->threads.emplace_back([this, &pool = *p] { PoolThread(pool); });
  Accept();
  accept_thread = std::thread([this] { accept_ioc.run(); });
  monitor = std::thread([this] { Monitor(); });
  return Ok();
}

void ServerImpl::Accept() {
  Loop& target = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor->async_accept(target.ioc, [this, &target](error_code ec, tcp::socket s) {
    if (stopping) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // Out of descriptors and the like: wait a little and go on accepting.
      accept_backoff->expires_after(std::chrono::milliseconds(50));
      accept_backoff->async_wait([this](error_code wec) {
        if (!wec && !stopping) Accept();
      });
      return;
    }
    // A client at its cap, or a server at its limit with no idle connection to give way, closes
    // the newcomer at once, so that waiting clients learn it instead of hanging in the backlog.
    error_code rec;
    auto remote = s.remote_endpoint(rec);
    bool counted = false;
    bool admit = !rec && AdmitClient(IPText(remote.address()), counted);
    if (admit) {
      const size_t open = open_conns.load();
      bool room = open < opts.max_connections;
      // Near the limit the newcomer takes the place of the connection that has waited longest
      // without work: an idle keep-alive connection, else one that has sent nothing yet.
      if (open >= NearLimit())
        room = EvictOldest(&Loop::idle) || EvictOldest(&Loop::silent) || room;
      if (!room && counted) ReleaseClient(IPText(remote.address()));
      admit = room;
    }
    if (admit) {
      StartConnection(std::move(s), this, &target, counted);
    } else {
      error_code cec;
      s.close(cec);
    }
    Accept();
  });
}

bool ServerImpl::AdmitClient(const std::string& ip, bool& counted) {
  counted = false;
  if (opts.max_connections_per_client == 0) return true;
  if (auto addr = IPAddress::Parse(ip)) {
    for (const auto& net : uncapped)
      if (net.Contains(*addr)) return true;
  }
  std::lock_guard lk(clients_mu);
  size_t& n = per_client[ip];
  if (n >= opts.max_connections_per_client) return false;
  ++n;
  counted = true;
  return true;
}

void ServerImpl::ReleaseClient(const std::string& ip) {
  std::lock_guard lk(clients_mu);
  auto it = per_client.find(ip);
  if (it == per_client.end()) return;
  if (--it->second == 0) per_client.erase(it);
}

bool ServerImpl::EvictOldest(std::list<Loop::Idle> Loop::*list) {
  // The first entry of a loop's list that may give way: one whose client has sent bytes that the
  // loop has not read yet has work after all (it leaves the list as soon as the loop reads them).
  auto first_without_work = [&](Loop& l) {
    auto& waiting = l.*list;
    return std::find_if(waiting.begin(), waiting.end(),
                        [](const Loop::Idle& e) { return !SentUnread(*e.raw); });
  };
  for (;;) {
    Loop* oldest = nullptr;
    Conn* chosen = nullptr;
    int64_t since = std::numeric_limits<int64_t>::max();
    for (auto& lp : loops) {
      std::lock_guard lk(lp->mu);
      auto it = first_without_work(*lp);
      if (it != ((*lp).*list).end() && it->since < since) {
        since = it->since;
        oldest = lp.get();
        chosen = it->raw;
      }
    }
    if (!oldest) return false;
    std::shared_ptr<Conn> victim;
    {
      std::lock_guard lk(oldest->mu);
      auto& waiting = (*oldest).*list;
      auto it = first_without_work(*oldest);
      if (it == waiting.end() || it->raw != chosen) continue;  // it woke up meanwhile: look again
      Loop::Idle entry = std::move(*it);
      waiting.erase(it);
      LeftIdleList(*entry.raw);
      victim = entry.conn.lock();
    }
    // A connection already on its way out frees its place by itself.
    if (victim) EvictConnection(*victim);
    return true;
  }
}

Status ServerImpl::Serve() {
  std::unique_lock lk(run_mu);
  if (!listening && !stopped) return Error("http: Serve called before Listen");
  run_cv.wait(lk, [&] { return stopped; });
  if (serve_error) return *serve_error;
  return Ok();
}

void ServerImpl::Stop() {
  {
    std::lock_guard lk(run_mu);
    if (stopped) return;
    stopped = true;
  }
  stopping = true;
  if (acceptor) {
    net::post(accept_ioc, [this] {
      error_code ec;
      acceptor->close(ec);
      accept_backoff->cancel();
    });
  }
  accept_work.reset();
  if (accept_thread.joinable()) accept_thread.join();
  // Every connection is ended; handlers still running see their context stopped and finish
  // while the loops run, so their answers complete (with errors on the closed sockets).
  for (auto& lp : loops) {
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard lk(lp->mu);
      for (auto& w : lp->conns)
        if (auto c = w.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) KillConnection(*c);
  }
  {
    std::lock_guard lk(slots_mu);
    slot_waiters.clear();
  }
  StopPools();
  for (auto& lp : loops) {
    while (lp->busy.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard lk(mon_mu);
    mon_stop = true;
  }
  mon_cv.notify_all();
  if (monitor.joinable()) monitor.join();
  for (auto& lp : loops) {
    lp->work.reset();
    lp->ioc.stop();
    std::lock_guard lk(lp->spare_mu);
    lp->ended = true;
    lp->spare_cv.notify_all();
  }
  for (auto& lp : loops)
    if (lp->thread.joinable()) lp->thread.join();
  {
    std::unique_lock lk(extra_mu);
    extra_cv.wait(lk, [&] { return loop_threads == 0; });
  }
  for (auto& lp : loops) lp->sweep.reset();
  run_cv.notify_all();
}

}  // namespace detail

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<detail::ServerImpl>(std::move(handler), options)) {}
Server::~Server() = default;
Status Server::Listen(std::string_view address) { return impl_->Listen(address); }
uint16_t Server::port() const { return impl_->bound_port; }
std::string Server::address() const { return impl_->bound_address; }
Status Server::Serve() { return impl_->Serve(); }
void Server::Stop() { impl_->Stop(); }
Server::Counters Server::counters() const {
  Counters c{impl_->hand_offs.load(std::memory_order_relaxed),
             impl_->hand_off_threads.load(std::memory_order_relaxed)};
  for (const auto& l : impl_->loops) {
    std::lock_guard lk(l->spare_mu);
    c.waiting_threads += static_cast<uint64_t>(l->parked);
  }
  c.extra_threads = impl_->ExtraThreads();
  c.pooled = impl_->pooled.load(std::memory_order_relaxed);
  c.busy = impl_->busy_answers.load(std::memory_order_relaxed);
  return c;
}
size_t Server::ThreadCeiling() const { return impl_->ThreadCeiling(); }

}  // namespace tarnwick::base::http
