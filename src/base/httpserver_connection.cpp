// One connection: reading and checking request heads, reading bodies within their limits, running
// the handler on the thread that read the request or queueing it for its pool, writing the
// answer, keep-alive, lingering close, and the time limits that the loop's sweep enforces. Also
// the parsing of a request head on its own (ParseRequestHead).
#include <sys/socket.h>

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
#include <span>
#include <thread>
#include <unordered_map>

#include "src/base/httpserver.h"
#include "src/base/httpserver_internal.h"
#include "src/base/log.h"
#include "src/base/strings.h"
#include "src/base/wait_notice.h"

namespace tarnwick::base::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerLimit = 256 * 1024;  // bytes read and dropped while lingering
constexpr size_t kHeadReadSize = 8192;       // bytes asked for per read of a request head

Error TooLarge() { return Error(std::string(kBodyTooLarge), ErrorKind::kInvalid); }

void AppendStatusLine(std::string& line, int version, int status) {
  line += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char num[8];
  // Three digits always fit.
  char* p = std::to_chars(num, num + sizeof num, status).ptr;
  line.append(num, p);
  line.push_back(' ');
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  if (status < 100 || status > 999 || reason.empty() || reason.front() == '<') {
    line += "status code ";
    line.append(num, p);
  } else {
    line.append(reason.data(), reason.size());
  }
  line += "\r\n";
}

void AppendSanitized(std::string& out, std::string_view v) {
  size_t start = out.size();
  out.append(v);
  for (size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

// A path's percent escapes must all be valid.
bool ValidPathEscapes(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') continue;
    if (i + 2 >= p.size() || HexValue(p[i + 1]) < 0 || HexValue(p[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// The bytes a Host field may hold: those of a host name, an IP literal in brackets and a port
// (and percent escapes); no white space or control bytes.
bool ValidHost(std::string_view h) {
  for (unsigned char c : h) {
    const bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                    std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) !=
                        std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Whether the port of a Host field ("name:port", "[v6]:port"), when it has one, is a number
// that a port can be: digits only, at most 65535. An empty port ("name:") is allowed, as URIs
// allow it.
bool ValidHostPort(std::string_view h) {
  size_t colon = std::string_view::npos;
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 == h.size()) return true;
    if (h[close + 1] != ':') return false;
    colon = close + 1;
  } else {
    colon = h.find(':');
    if (colon == std::string_view::npos) return true;
    if (h.find(':', colon + 1) != std::string_view::npos) return false;
  }
  const std::string_view port = h.substr(colon + 1);
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// The authority of a target in absolute form ("http://host:8080/x" gives "host:8080"); nothing
// for a target in origin form.
std::optional<std::string_view> AbsoluteFormAuthority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !EqualFold(target.substr(0, scheme.size()), scheme))
      continue;
    std::string_view rest = target.substr(scheme.size());
    return rest.substr(0, rest.find_first_of("/?#"));
  }
  return std::nullopt;
}

// Whether a head holds a folded line (a line break followed by white space): folding is obsolete,
// and a proxy in front may read the folded field otherwise than an unfolding parser does.
bool HasObsFold(std::string_view head) {
  for (size_t i = head.find('\n'); i != std::string_view::npos; i = head.find('\n', i + 1))
    if (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) return true;
  return false;
}

using HeadParser = bhttp::request_parser<bhttp::empty_body>;

struct HeadCheck {
  int status = 0;  // of the refusal; 0 when the request is accepted
  std::string_view text;
  bool keep_alive = false;
  bool expect_continue = false;
};

// Checks a parsed request head and builds the request that the handler sees.
HeadCheck CheckHead(HeadParser& parser, std::optional<Request>& req) {
  auto& msg = parser.get();
  HeadCheck out;
  int version = msg.version() == 10 ? 10 : 11;
  if (msg.version() != 10 && msg.version() != 11) return {505, "505 HTTP Version Not Supported"};
  size_t hosts = msg.count(bhttp::field::host);
  if ((version == 11 && hosts == 0) || hosts > 1)
    return {400, hosts ? "400 Bad Request: too many Host headers"
                       : "400 Bad Request: missing required Host header"};
  // Only "chunked" alone is understood. Anything else (other codings, a list, several fields)
  // is refused and the connection closed, so that no body is ever taken for the next request.
  if (auto te = msg.find(bhttp::field::transfer_encoding); te != msg.end()) {
    bool ok =
        msg.count(bhttp::field::transfer_encoding) == 1 &&
        EqualFold(TrimOWS(std::string_view(te->value().data(), te->value().size())), "chunked");
    if (!ok) return {501, "501 Not Implemented: unsupported transfer encoding"};
  }
  // Every member of every Content-Length field ("3, 3" is two members) must say the length in
  // the same words: "5" beside "05" is refused, since a proxy in front may have framed the body
  // by either.
  {
    std::optional<std::string_view> length;
    for (const auto& f : msg) {
      if (f.name() != bhttp::field::content_length) continue;
      std::string_view list(f.value().data(), f.value().size());
      for (;;) {
        const size_t comma = list.find(',');
        const std::string_view member = TrimOWS(list.substr(0, comma));
        if (member.empty() || (length && member != *length)) return {400, "400 Bad Request"};
        length = member;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }
  // A Host that no proxy would have sent on ("a b", control bytes) is refused rather than served.
  if (auto host = msg.find(bhttp::field::host); host != msg.end()) {
    const std::string_view value(host->value().data(), host->value().size());
    if (!ValidHost(value) || !ValidHostPort(value))
      return {400, "400 Bad Request: malformed Host header"};
  }
  Headers headers;
  for (const auto& f : msg) headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.emplace(std::string(msg.method_string()), std::string(msg.target()), std::move(headers));
  BodySourceAccess::SetVersion(*req, version);
  std::string_view path = req->path();
  // A target in absolute form names its own host, which then decides the request; one that names
  // another host than the Host header is refused, since a proxy in front may have routed the
  // request by the Host header while this server would serve the target's.
  if (auto authority = AbsoluteFormAuthority(req->target());
      authority && (authority->empty() || (hosts == 1 && !EqualFold(*authority, req->host()))))
    return {400, "400 Bad Request"};
  if (req->target() == "*") {
    if (req->method() != "OPTIONS") return {400, "400 Bad Request"};
  } else if (path.empty() || path.front() != '/' || !ValidPathEscapes(path)) {
    return {400, "400 Bad Request"};
  }
  out.keep_alive = msg.keep_alive();
  auto expect = msg[bhttp::field::expect];
  out.expect_continue = EqualFold(std::string_view(expect.data(), expect.size()), "100-continue");
  if (!expect.empty() && !out.expect_continue) return {417, "417 Expectation Failed"};
  return out;
}

// The status the server answers a read error of a request (its head, or a chunked body that does
// not parse) with; 0: the connection is just closed (it ended, was reset or timed out).
int ReadErrorStatus(error_code ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
      ec != bhttp::error::need_more)
    return 400;
  return 0;
}

// A loop's thread inside application code (a handler, a body admission) while this lives: the
// monitor gives the loop another thread when all of its threads are so and make no progress.
// A wait it announces (base::WillWait) hands the loop to another thread at once.
class InApplication {
 public:
  explicit InApplication(Loop& l) : loop_(&l) {
    loop_->progress.fetch_add(1, std::memory_order_relaxed);
    loop_->busy.fetch_add(1, std::memory_order_relaxed);
    outer_ = SetWaitHook({&ServerImpl::HandOff, loop_});
  }
  ~InApplication() { Leave(); }
  InApplication(const InApplication&) = delete;
  InApplication& operator=(const InApplication&) = delete;
  void Leave() {
    if (!loop_) return;
    SetWaitHook(outer_);
    loop_->busy.fetch_sub(1, std::memory_order_relaxed);
    loop_->progress.fetch_add(1, std::memory_order_relaxed);
    loop_ = nullptr;
  }

 private:
  Loop* loop_;
  WaitHook outer_;
};

}  // namespace

class Conn : public std::enable_shared_from_this<Conn>, public BodySource {
 public:
  Conn(tcp::socket&& s, ServerImpl* srv, Loop* loop, bool counted)
      : sock_(std::move(s)), srv_(srv), loop_(loop), counted_(counted), accepted_at_(NowNs()) {
    ++srv_->open_conns;
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = IPText(ep.address());
      remote_port_ = ep.port();
    }
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.non_blocking(true, ec);
  }

  ~Conn() override {
    if (slot_held_) srv_->ReleaseSlot(slot_holder_);
    {
      std::lock_guard lk(loop_->mu);
      if (registered_) loop_->conns.erase(self_it_);
      if (idle_) idle_list_->erase(idle_it_);
    }
    if (counted_) srv_->ReleaseClient(remote_ip_);
    --srv_->open_conns;
  }

  // From the accept thread, with the loop's lock held: the connection leaves the idle or silent
  // list, which the caller has taken its entry from.
  void LeftIdleList() { idle_ = false; }
  // Whether the client has sent bytes that are not read yet; a closed connection has none.
  bool SentUnread() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    char c;
    return ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  // Closes the connection on its own loop when it still waits for its first or next request.
  void Evict() {
    net::post(loop_->ioc, [self = shared_from_this()] {
      if (self->awaiting_) self->Close();
    });
  }

  void Start() {
    net::post(loop_->ioc, [self = shared_from_this()] {
      {
        std::lock_guard lk(self->loop_->mu);
        self->loop_->conns.push_front(self->weak_from_this());
        self->self_it_ = self->loop_->conns.begin();
        self->registered_ = true;
      }
      if (self->srv_->stopping) return self->Close();
      self->AwaitRequest(/*first=*/true);
    });
  }

  // From the sweep: a connection past its deadline has its pending operation cancelled, which
  // its completion then reads as a time-out. The deadline stays until that completion clears or
  // replaces it, so every sweep cancels again meanwhile: a composed read (a body read begins
  // with the bytes already buffered) may be between two of its socket operations when it is
  // cancelled, and would then start the next one with nothing left to end it.
  void Expire(int64_t now) {
    std::lock_guard lk(mu_);
    int64_t d = deadline_.load(std::memory_order_relaxed);
    if (d == 0 || d > now || closed_) return;
    timed_out_ = true;
    EndPendingLocked(net::error::timed_out);
  }

  // From Stop: every request's context stops and pending operations end.
  void Kill() {
    std::lock_guard lk(mu_);
    killed_ = true;
    stop_.request_stop();
    if (closed_) return;
    // A held answer is never sent now: the connection closes at once, not once its timer's
    // completion runs (the loops may stop first).
    if (holding_) return CloseLocked();
    EndPendingLocked(net::error::operation_aborted);
  }

  // Ends what the connection waits for, with `mu_` held: the socket's pending operations, or,
  // while a body waits for a slot (nothing is pending then), the wait itself, ended with `why`.
  void EndPendingLocked(error_code why) {
    if (waiting_slot_) {
      waiting_slot_ = false;
      net::post(loop_->ioc, [self = shared_from_this(), why] { self->OnBodyRead(why); });
      return;
    }
    if (holding_) hold_->cancel();
    error_code ec;
    sock_.cancel(ec);
  }

  // A slot for a large body was granted (on any thread); false when the connection no longer
  // waits for one.
  bool GrantSlot() {
    std::lock_guard lk(mu_);
    if (!waiting_slot_ || closed_) return false;
    waiting_slot_ = false;
    slot_held_ = true;
    net::post(loop_->ioc, [self = shared_from_this()] { self->StartBodyRead(); });
    return true;
  }

  // On the handler's thread: the body was read before the handler was called.
  Result<std::string> ReadBody(size_t limit) override {
    switch (body_state_) {
      case BodyState::kNone:
        return std::string();
      case BodyState::kDone:
        if (body_.size() > limit) {
          close_after_ = true;
          return TooLarge();
        }
        return body_;
      case BodyState::kFailed:
        return body_error_;
    }
    return std::string();
  }

 private:
  enum class BodyState { kNone, kDone, kFailed };

  const Limits& limits() const { return srv_->opts.limits; }

  void SetDeadline(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    timed_out_ = false;
    deadline_.store(NowNs() + d.count(), std::memory_order_relaxed);
  }
  void ClearDeadline() {
    std::lock_guard lk(mu_);
    deadline_.store(0, std::memory_order_relaxed);
  }
  bool TimedOut() {
    std::lock_guard lk(mu_);
    return timed_out_;
  }
  // Starts an operation under the lock, so that a sweep finds it either pending (and cancels
  // it) or not started (and this sees the time-out); false when the deadline has passed or the
  // connection is closed.
  template <class F>
  bool Begin(F&& start) {
    std::lock_guard lk(mu_);
    if (timed_out_ || closed_) return false;
    start();
    return true;
  }

  void Close() {
    std::lock_guard lk(mu_);
    CloseLocked();
  }
  void CloseLocked() {
    if (closed_) return;
    closed_ = true;
    deadline_ = 0;
    stop_.request_stop();
    if (holding_) hold_->cancel();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  bool Killed() {
    std::lock_guard lk(mu_);
    return killed_ || closed_;
  }

  // Waits for the first byte of a request on one of the loop's lists of connections that may
  // give way to newcomers meanwhile: a new connection (`first`) on the silent list within the head
  // time limit, which runs on from the accept for the rest of its head; a kept-alive connection
  // on the idle list until the idle time-out.
  void AwaitRequest(bool first) {
    if (srv_->stopping || Killed()) return Close();
    if (buf_.size() > 0) return ReadHeader();
    if (first) {
      SetDeadline(limits().read_header_timeout);
      MarkIdle(loop_->silent, accepted_at_);
    } else {
      SetDeadline(limits().idle_timeout);
      MarkIdle(loop_->idle, NowNs());
    }
    awaiting_ = true;
    bool started = Begin([&] {
      sock_.async_read_some(buf_.prepare(kHeadReadSize),
                            [self = shared_from_this(), first](error_code ec, size_t n) {
                              self->awaiting_ = false;
                              self->UnmarkIdle();
                              if (ec) return self->Close();
                              self->buf_.commit(n);
                              self->ReadHeader(/*keep_deadline=*/first);
                            });
    });
    if (!started) {
      awaiting_ = false;
      UnmarkIdle();
      Close();
    }
  }
  void AwaitNext() { AwaitRequest(/*first=*/false); }

  void MarkIdle(std::list<Loop::Idle>& list, int64_t since) {
    std::lock_guard lk(loop_->mu);
    list.push_back({since, this, weak_from_this()});
    idle_list_ = &list;
    idle_it_ = std::prev(list.end());
    idle_ = true;
  }
  void UnmarkIdle() {
    std::lock_guard lk(loop_->mu);
    if (!idle_) return;
    idle_list_->erase(idle_it_);
    idle_ = false;
  }

  // Reads the next request head. The head is parsed from the connection's buffer here rather than
  // by the stream read, so that its bytes can be checked as they came (a folded line is refused,
  // not unfolded). `keep_deadline`: the head's time limit is already running (it runs from the
  // accept on for a new connection).
  void ReadHeader(bool keep_deadline = false) {
    if (Killed()) return Close();
    hparser_.emplace();
    hparser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(limits().max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    hparser_->body_limit(boost::none);
    hparser_->eager(false);
    head_ends_line_ = false;
    if (!keep_deadline) SetDeadline(limits().read_header_timeout);
    ParseHead();
  }

  void ParseHead() {
    if (buf_.size() > 0) {
      error_code ec;
      const auto data = buf_.data();
      const size_t used = hparser_->put(data, ec);
      // The parser takes a head in pieces (the request line, then the fields once they are all
      // there); a fold may begin right after the piece before.
      const std::string_view piece(static_cast<const char*>(data.data()), used);
      if ((head_ends_line_ && !piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) ||
          HasObsFold(piece))
        ec = bhttp::error::bad_value;
      if (!piece.empty()) head_ends_line_ = piece.back() == '\n';
      buf_.consume(used);
      if (ec != bhttp::error::need_more) return OnHeader(ec);
    }
    bool started = Begin([&] {
      sock_.async_read_some(buf_.prepare(kHeadReadSize),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->OnHeader(ec);
                              self->buf_.commit(n);
                              self->ParseHead();
                            });
    });
    if (!started) Close();
  }

  void OnHeader(error_code ec) {
    if (ec) {
      int status = ReadErrorStatus(ec);
      if (status == 431) return WriteErrorAndClose(431, "431 Request Header Fields Too Large");
      if (status) return WriteErrorAndClose(400, "400 Bad Request");
      return Close();
    }
    ClearDeadline();
    HeadCheck check = CheckHead(*hparser_, req_);
    if (check.status) return WriteErrorAndClose(check.status, check.text);
    req_->SetRemote(remote_ip_, remote_port_);
    req_->SetContext(Context::Background().WithStop(stop_.get_token()));
    Attach(*req_, this);
    keep_alive_ = check.keep_alive;
    expect_continue_ = check.expect_continue;
    body_.clear();
    body_error_ = Error();
    close_after_ = false;
    resp_.Reset();
    if (hparser_->is_done()) {
      body_state_ = BodyState::kNone;
      return RunHandler();
    }
    ReadBodyFirst();
  }

  // The body comes in before the handler runs, at most the server's body size. A body that
  // would need a large-body slot is first admitted (ServerOptions::admit_body): its endpoint's
  // limit and its client are known before it takes a slot. A body over its limit is not read:
  // the handler learns that it is too large and the connection closes after the answer.
  void ReadBodyFirst() {
    const ServerOptions& o = srv_->opts;
    auto cl = hparser_->content_length();
    const bool large = !cl || *cl > o.small_body_bytes;
    body_limit_ = o.max_body_bytes;
    slot_holder_ = {remote_ip_, {}};
    if (large && o.admit_body) {
      BodyAdmission admitted = Admit();
      body_limit_ = std::min(body_limit_, admitted.limit);
      if (!admitted.client.empty()) slot_holder_.client = std::move(admitted.client);
      slot_holder_.caller = std::move(admitted.caller);
    }
    if (cl && *cl > body_limit_) {
      Fail(TooLarge());
      return RunHandler();
    }
    SetDeadline(limits().read_body_timeout);
    if (!large || body_limit_ <= o.small_body_bytes) return StartBodyRead();
    // A large body, or one of unknown length: only so many are read at once, and only so many of
    // one client.
    {
      std::lock_guard lk(srv_->slots_mu);
      if (srv_->SlotFreeLocked(slot_holder_)) {
        srv_->TakeSlotLocked(slot_holder_);
        slot_held_ = true;
      } else {
        {
          std::lock_guard clk(mu_);
          waiting_slot_ = true;
        }
        srv_->slot_waiters.push_back({shared_from_this(), slot_holder_});
        return;
      }
    }
    StartBodyRead();
  }

  // The endpoint's admission of the request's body, run like a handler (the monitor sees a
  // thread that blocks in it). One that fails admits no body.
  BodyAdmission Admit() {
    InApplication in(*loop_);
    try {
      return srv_->opts.admit_body(*req_);
    } catch (const std::exception& e) {
      LogLine("http: body admission for " + req_->method() + " " + std::string(req_->path()) +
              " failed: " + e.what());
    } catch (...) {
      LogLine("http: body admission for " + req_->method() + " " + std::string(req_->path()) +
              " failed");
    }
    return {.limit = 0, .client = {}, .caller = {}};
  }

  void StartBodyRead() {
    if (Killed()) return OnBodyRead(net::error::operation_aborted);
    auto read = [self = shared_from_this()] {
      if (self->hparser_->chunked()) {
        self->chunked_.emplace(self->body_limit_);
        self->chunk_body_.clear();
        return self->ReadChunks();
      }
      self->bparser_.emplace(std::move(*self->hparser_));
      self->bparser_->body_limit(self->body_limit_);
      bool started = self->Begin([&] {
        bhttp::async_read(self->sock_, self->buf_, *self->bparser_,
                          [self](error_code ec, size_t) { self->OnBodyRead(ec); });
      });
      if (!started) self->OnBodyRead(net::error::timed_out);
    };
    if (!expect_continue_) return read();
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    bool started = Begin([&] {
      net::async_write(sock_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this(), read](error_code ec, size_t) {
                         if (ec) return self->OnBodyRead(ec);
                         read();
                       });
    });
    if (!started) OnBodyRead(net::error::timed_out);
  }

  // A chunked body is decoded here, strictly (ChunkedDecoder), from the bytes buffered and then
  // read; what follows its end stays in the buffer for the next request.
  void ReadChunks() {
    const auto data = buf_.data();
    size_t used = 0;
    const auto status = chunked_->Feed(
        std::string_view(static_cast<const char*>(data.data()), data.size()), used, chunk_body_);
    buf_.consume(used);
    switch (status) {
      case ChunkedDecoder::Status::kDone:
        return OnBodyRead({});
      case ChunkedDecoder::Status::kTooLarge:
        return OnBodyRead(bhttp::error::body_limit);
      case ChunkedDecoder::Status::kMalformed:
        return OnBodyRead(bhttp::error::bad_chunk);
      case ChunkedDecoder::Status::kMore:
        break;
    }
    bool started = Begin([&] {
      sock_.async_read_some(buf_.prepare(kHeadReadSize),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->OnBodyRead(ec);
                              self->buf_.commit(n);
                              self->ReadChunks();
                            });
    });
    if (!started) OnBodyRead(net::error::timed_out);
  }

  void OnBodyRead(error_code ec) {
    ClearDeadline();
    if (slot_held_) {
      slot_held_ = false;
      srv_->ReleaseSlot(slot_holder_);
    }
    const bool chunked = chunked_.has_value();
    chunked_.reset();
    if (!ec) {
      body_ = chunked ? std::move(chunk_body_) : std::move(bparser_->get().body());
      body_state_ = BodyState::kDone;
    } else if (ec == bhttp::error::body_limit) {
      Fail(TooLarge());
    } else if (ec == beast::error::timeout || ec == net::error::timed_out ||
               (ec == net::error::operation_aborted && TimedOut())) {
      Fail(Error("reading request body: timed out", ErrorKind::kTimeout));
    } else {
      bparser_.reset();
      hparser_.reset();
      // A body that does not parse (a malformed chunk) is answered, and the connection closed:
      // what follows it cannot be told from the next request.
      if (int status = ReadErrorStatus(ec))
        return WriteErrorAndClose(
            status, status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request");
      // The client closed or reset the connection part way through its body: nobody is left to
      // read an answer, so the handler does not run (a flood of abandoned bodies costs no
      // handler work).
      return Close();
    }
    bparser_.reset();
    hparser_.reset();
    RunHandler();
  }

  void Fail(Error e) {
    body_state_ = BodyState::kFailed;
    body_error_ = std::move(e);
    close_after_ = true;
  }

  // Runs the handler on this thread, or queues the request for its pool, then writes its answer.
  void RunHandler() {
    if (Killed()) return Close();
    ++srv_->requests;
    if (const int pool = Dispatch(); pool != kOnLoop) {
      // The connection waits in the pool's queue holding no thread; the watch stops the
      // request's context meanwhile when the client goes away.
      StartWatch();
      if (srv_->Submit(pool, shared_from_this())) return;
      EndWatch();
      return AnswerBusy(pool);
    }
    InApplication in(*loop_);
    StartWatch();
    Invoke();
    EndWatch();
    in.Leave();
    Finish();
  }

 public:
  // On a thread of the request's pool: runs the handler and hands the answer to the loop.
  void RunPooled() {
    // A client that left while its request waited for a thread is not served: nobody is left to
    // read the answer, and a flood that gives up costs no handler work.
    if (!Killed() && !stop_.stop_requested()) {
      Invoke();
      EndWatch();
    }
    net::post(loop_->ioc, [self = shared_from_this()] {
      if (self->Killed()) return self->Close();
      self->Finish();
    });
  }

 private:
  // The pool the dispatcher chooses, decided like a handler (a dispatcher that throws leaves
  // the request on the loop).
  int Dispatch() {
    try {
      return srv_->Dispatch(*req_);
    } catch (...) {
      return kOnLoop;
    }
  }

  void Invoke() {
    if (req_->target() == "*") {
      resp_.SetHeader("Content-Length", "0");
      return;
    }
    try {
      srv_->handler(*req_, resp_);
    } catch (const std::exception& e) {
      LogLine("http: handler for " + req_->method() + " " + std::string(req_->path()) + " from " +
              req_->remote_addr() + " failed: " + e.what());
      resp_.Reset();
      PlainError(resp_, 500, "Internal Server Error");
    } catch (...) {
      LogLine("http: handler for " + req_->method() + " " + std::string(req_->path()) + " from " +
              req_->remote_addr() + " failed");
      resp_.Reset();
      PlainError(resp_, 500, "Internal Server Error");
    }
  }

  // Writes the handler's answer, after its pause when it asked for one.
  void Finish() {
    if (const auto pause = resp_.send_after(); pause > std::chrono::milliseconds::zero())
      return HoldAnswer(pause);
    WriteResponse();
  }

  // A request whose pool has no room: 503 with Retry-After, on a connection kept alive, held
  // back by the pool's pause.
  void AnswerBusy(int pool) {
    srv_->busy_answers.fetch_add(1, std::memory_order_relaxed);
    resp_.Reset();
    PlainError(resp_, 503, "503 Service Unavailable: the server is busy, try again shortly");
    resp_.SetHeader("Retry-After", std::to_string(srv_->opts.busy_retry_after.count()));
    if (const auto pause = srv_->PoolOptions(pool).busy_pause; pause.count() > 0)
      resp_.SendAfter(pause);
    Finish();
  }

  // Writes the answer once `pause` has passed, waiting on a timer of the loop meanwhile. Stop
  // ends the wait, and with it the connection.
  void HoldAnswer(std::chrono::milliseconds pause) {
    if (!hold_) hold_.emplace(loop_->ioc);
    bool started = Begin([&] {
      holding_ = true;
      hold_->expires_after(pause);
      hold_->async_wait([self = shared_from_this()](error_code ec) {
        {
          std::lock_guard lk(self->mu_);
          self->holding_ = false;
        }
        if (ec) return self->Close();
        self->WriteResponse();
      });
    });
    if (!started) Close();
  }

  // While the handler runs, a connection that the client closes (or resets) stops the request's
  // context. Bytes the client sends meanwhile (a pipelined request) end the watch: they stay for
  // the reads that follow. The watch completes on another thread of the loop, which the monitor
  // provides when the handler blocks.
  void StartWatch() {
    std::lock_guard lk(mu_);
    ++watch_gen_;
    if (closed_) return;
    ArmWatch();
  }
  void ArmWatch() {  // mu_ held
    watching_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen = watch_gen_](
                                                 error_code ec) { self->OnWatch(ec, gen); });
  }
  void OnWatch(error_code ec, uint64_t gen) {
    std::lock_guard lk(mu_);
    if (gen != watch_gen_ || closed_) return;
    watching_ = false;
    if (ec == net::error::operation_aborted) return;
    if (ec) return base::Discard(stop_.request_stop(), "the connection ends either way");
    char c;
    ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return base::Discard(stop_.request_stop(), "the connection ends either way");
    if (n < 0) ArmWatch();
  }
  void EndWatch() {
    std::lock_guard lk(mu_);
    ++watch_gen_;
    if (!watching_ || closed_) return;
    watching_ = false;
    error_code ec;
    sock_.cancel(ec);
  }

  void WriteResponse() {
    if (Killed()) return Close();
    const Request& req = *req_;
    int status = resp_.status;
    if (status < 100 || status > 999) status = 500;
    bool head = req.method() == "HEAD";
    bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
    bool close = close_after_ || !keep_alive_ || srv_->stopping;

    out_head_.clear();
    AppendStatusLine(out_head_, req.version(), status);
    bool has_date = false, has_type = false;
    for (const auto& [name, value] : resp_.headers) {
      if (!IsToken(name)) continue;
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
      if (EqualFold(name, "Connection")) {
        if (EqualFold(TrimOWS(value), "close")) close = true;
        continue;
      }
      if (EqualFold(name, "Date")) has_date = true;
      if (EqualFold(name, "Content-Type")) has_type = true;
      out_head_ += name;
      out_head_ += ": ";
      AppendSanitized(out_head_, value);
      out_head_ += "\r\n";
    }
    if (!has_date) {
      out_head_ += "Date: ";
      out_head_ += CurrentDate();
      out_head_ += "\r\n";
    }
    const size_t body_size = resp_.BodySize();
    if (!has_type && !no_body && body_size != 0)
      out_head_ += "Content-Type: text/plain; charset=utf-8\r\n";
    if (!no_body) {
      char num[24];
      // Every size_t fits in 24 digits.
      char* p = std::to_chars(num, num + sizeof num, body_size).ptr;
      out_head_ += "Content-Length: ";
      out_head_.append(num, p);
      out_head_ += "\r\n";
    }
    if (close)
      out_head_ += "Connection: close\r\n";
    else if (req.version() == 10)
      out_head_ += "Connection: keep-alive\r\n";
    out_head_ += "\r\n";
    close_after_ = close;

    // The body's pieces go out as they stand, gathered by the kernel: an answer made of pieces
    // is never copied into one buffer on its way to the socket.
    out_bufs_.clear();
    out_bufs_.push_back(net::buffer(out_head_));
    if (!head && !no_body) {
      if (!resp_.body.empty()) out_bufs_.push_back(net::buffer(resp_.body));
      for (std::string_view p : resp_.body_pieces())
        if (!p.empty()) out_bufs_.push_back(net::buffer(p.data(), p.size()));
    }
    out_at_ = {};
    SetDeadline(limits().write_timeout);
    SendAnswer();
  }

  // Sends what is left of the answer's buffers, as much as the socket takes now, and waits for
  // it to take more; once all is sent, the connection goes on from a handler of the loop, as a
  // write's completion would (a request already read after this one is not served deeper on
  // this thread's stack).
  void SendAnswer() {
    int err = 0;
    bool started = Begin([&] {
      err = SendGathered(out_bufs_, out_at_,
                         [fd = sock_.native_handle()](const iovec* iov, size_t n) {
                           msghdr m{};
                           m.msg_iov = const_cast<iovec*>(iov);
                           m.msg_iovlen = n;
                           return ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
                         });
      if (err == EAGAIN || err == EWOULDBLOCK)
        sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
          if (ec) return self->Close();
          self->SendAnswer();
        });
      else if (err == 0)
        net::post(loop_->ioc, [self = shared_from_this()] { self->AnswerSent(); });
    });
    if (!started || (err != 0 && err != EAGAIN && err != EWOULDBLOCK)) Close();
  }

  void AnswerSent() {
    ClearDeadline();
    req_.reset();
    resp_.Reset();
    // Large buffers go back once used, so idle connections hold little memory.
    if (body_.capacity() > 64 * 1024) std::string().swap(body_);
    if (buf_.size() == 0 && buf_.capacity() > 32 * 1024) buf_.shrink_to_fit();
    if (out_bufs_.capacity() > 64) decltype(out_bufs_)().swap(out_bufs_);
    if (close_after_) return Linger();
    AwaitNext();
  }

  // An answer of the server's own followed by closing (400, 431 and the like).
  void WriteErrorAndClose(int status, std::string_view text) {
    out_head_.clear();
    AppendStatusLine(out_head_, 11, status);
    out_head_ += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    out_head_ += text;
    SetDeadline(limits().write_timeout);
    bool started = Begin([&] {
      net::async_write(sock_, net::buffer(out_head_),
                       [self = shared_from_this()](error_code ec, size_t) {
                         if (ec) return self->Close();
                         self->Linger();
                       });
    });
    if (!started) Close();
  }

  // Closes after an answer: the sending side first, then whatever the client still sends is
  // read and dropped for a short while, so that closing with unread data does not reset the
  // connection before the client has read the answer.
  void Linger() {
    if (Killed()) return Close();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    SetDeadline(kLingerTime);
    LingerRead();
  }

  void LingerRead() {
    if (linger_bytes_ > kLingerLimit) return Close();
    bool started = Begin([&] {
      sock_.async_read_some(net::buffer(linger_buf_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->linger_bytes_ += n;
                              self->LingerRead();
                            });
    });
    if (!started) Close();
  }

  tcp::socket sock_;
  ServerImpl* srv_;
  Loop* loop_;
  std::list<std::weak_ptr<Conn>>::iterator self_it_;
  bool registered_ = false;
  // On the loop's idle or silent list (guarded by the loop's lock), and waiting for the first
  // byte of a request (on the loop's thread).
  std::list<Loop::Idle>* idle_list_ = nullptr;
  std::list<Loop::Idle>::iterator idle_it_;
  bool idle_ = false;
  bool awaiting_ = false;
  // Counted in the per-client connections of its address.
  bool counted_ = false;
  int64_t accepted_at_;  // NowNs
  std::string remote_ip_;
  uint16_t remote_port_ = 0;

  // Guards what the sweep, the watch and Stop touch from other threads.
  std::mutex mu_;
  std::atomic<int64_t> deadline_{0};  // steady nanoseconds; 0: none
  bool timed_out_ = false;
  bool closed_ = false;
  bool killed_ = false;
  bool waiting_slot_ = false;
  bool holding_ = false;  // an answer is held back (Response::SendAfter)
  bool watching_ = false;
  uint64_t watch_gen_ = 0;
  // Requested when the connection closes; every request's context stops with it.
  std::stop_source stop_;

  bool slot_held_ = false;
  ServerImpl::SlotHolder slot_holder_;  // whom the body's slot is counted against
  size_t body_limit_ = 0;    // the most of the body that is read
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> hparser_;
  bool head_ends_line_ = false;  // the head's bytes parsed so far end with a line break
  std::optional<bhttp::request_parser<bhttp::string_body>> bparser_;
  std::optional<ChunkedDecoder> chunked_;  // a chunked body being read
  std::string chunk_body_;

  // The request in progress.
  std::optional<Request> req_;
  Response resp_;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool close_after_ = false;
  BodyState body_state_ = BodyState::kNone;
  std::string body_;
  Error body_error_;

  std::optional<net::steady_timer> hold_;  // times an answer held back
  std::string out_head_;
  std::vector<net::const_buffer> out_bufs_;  // the answer's head and body as written
  GatherAt out_at_;                          // how far they have been sent
  size_t linger_bytes_ = 0;
  std::array<char, 4096> linger_buf_;
};

void StartConnection(tcp::socket&& s, ServerImpl* srv, Loop* loop, bool counted) {
  std::make_shared<Conn>(std::move(s), srv, loop, counted)->Start();
}
bool GrantSlot(Conn& c) { return c.GrantSlot(); }
void RunPooled(Conn& c) { c.RunPooled(); }
void ExpireConnection(Conn& c, int64_t now) { c.Expire(now); }
void KillConnection(Conn& c) { c.Kill(); }
void LeftIdleList(Conn& c) { c.LeftIdleList(); }
void EvictConnection(Conn& c) { c.Evict(); }
bool SentUnread(Conn& c) { return c.SentUnread(); }

ParsedHead ParseRequestHead(std::string_view bytes, size_t max_header_bytes) {
  ParsedHead out;
  HeadParser parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(boost::none);
  parser.eager(false);
  error_code ec;
  size_t used = parser.put(net::buffer(bytes.data(), bytes.size()), ec);
  if (ec == bhttp::error::need_more || (!ec && !parser.is_header_done())) {
    out.complete = false;
    return out;
  }
  out.consumed = used;
  if (!ec && HasObsFold(bytes.substr(0, used))) ec = bhttp::error::bad_value;
  if (ec) {
    out.status = ReadErrorStatus(ec);
    if (!out.status) out.status = 400;
    return out;
  }
  HeadCheck check = CheckHead(parser, out.request);
  out.status = check.status;
  if (check.status) {
    out.request.reset();
    return out;
  }
  out.keep_alive = check.keep_alive;
  out.expect_continue = check.expect_continue;
  out.has_body = !parser.is_done();
  out.chunked = parser.chunked();
  if (auto cl = parser.content_length()) out.content_length = *cl;
  return out;
}

}  // namespace tarnwick::base::http::detail
