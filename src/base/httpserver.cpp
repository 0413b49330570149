#include "src/base/httpserver.h"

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
#include <thread>

#include "src/base/log.h"

namespace tarnwick::base::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// Small text helpers.

namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        size_t n = std::min<size_t>(3, s.size() - i);
        return Invalid("invalid URL escape \"" + std::string(s.substr(i, n)) + "\"");
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ValidCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// The HTTP-date of a Unix second, written into `out` (29 bytes).
void FormatHTTPDate(int64_t unix_sec, std::string& out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  out.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The Date header's value, formatted once per second per thread.
const std::string& CurrentDate() {
  thread_local int64_t cached_sec = -1;
  thread_local std::string cached;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (now != cached_sec) {
    FormatHTTPDate(now, cached);
    cached_sec = now;
  }
  return cached;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto dk = QueryUnescape(k);
    auto dv = QueryUnescape(v);
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

std::string HTTPDate(Time t) {
  std::string s;
  FormatHTTPDate(t.Unix(), s);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Headers.

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->first = std::move(name);
  it->second = std::move(value);
  std::string_view n = it->first;
  auto first_after = it + 1;
  fields_.erase(std::remove_if(first_after, fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, n); }),
                fields_.end());
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Request.

Request::Request(std::string method, std::string target, Headers headers, std::string body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      local_body_(std::move(body)) {
  ParseTarget();
}

void Request::ParseTarget() {
  std::string_view t = target_;
  size_t q = t.find('?');
  std::string_view before = t.substr(0, q);
  raw_query_ = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  // Absolute form ("http://host/path"), which proxies send: the path starts after the authority.
  auto starts_fold = [&](std::string_view p) {
    return before.size() >= p.size() && EqualFold(before.substr(0, p.size()), p);
  };
  if (starts_fold("http://") || starts_fold("https://")) {
    std::string_view rest = before.substr(before.find("//") + 2);
    size_t slash = rest.find('/');
    path_ = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  } else {
    path_ = std::string(before);
  }
}

std::optional<std::string> Request::Query(std::string_view name) const {
  for (const auto& [k, v] : QueryParams())
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : QueryParams())
    if (k == name) out.push_back(v);
  return out;
}

const std::vector<std::pair<std::string, std::string>>& Request::QueryParams() const {
  if (!query_) query_ = ParseQuery(raw_query_);
  return *query_;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  for (std::string_view line : headers_.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimOWS(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = part.substr(0, eq);
      std::string_view v = part.substr(eq + 1);
      if (!IsToken(k) || k != name) continue;
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = std::all_of(v.begin(), v.end(), [](char c) {
        return ValidCookieValueByte(static_cast<unsigned char>(c)) || c == ' ' || c == ',';
      });
      if (!ok) continue;
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string Request::remote_addr() const {
  std::string port = std::to_string(remote_port_);
  if (remote_ip_.find(':') != std::string::npos) return "[" + remote_ip_ + "]:" + port;
  return remote_ip_ + ":" + port;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_)
    if (k == name) return v;
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

Result<std::string> Request::ReadBody(size_t limit) {
  if (source_) return source_->ReadBody(limit);
  std::string& b = *local_body_;
  if (b.size() > limit) return Error(std::string(kBodyTooLarge), ErrorKind::kInvalid);
  return b;
}

bool IsBodyTooLarge(const Error& e) { return e.message() == kBodyTooLarge; }

// ---------------------------------------------------------------------------------------------
// Response.

std::string FormatSetCookie(const Cookie& c) {
  if (!IsToken(c.name)) return {};
  std::string out = c.name;
  out += '=';
  std::string value;
  for (unsigned char b : c.value)
    if (ValidCookieValueByte(b)) value.push_back(static_cast<char>(b));
  if (value.find_first_of(" ,") != std::string::npos) {
    out += '"';
    out += value;
    out += '"';
  } else {
    out += value;
  }
  auto attr_ok = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
      unsigned char u = static_cast<unsigned char>(ch);
      return u >= 0x20 && u < 0x7f && ch != ';';
    });
  };
  if (!c.path.empty() && attr_ok(c.path)) out += "; Path=" + c.path;
  if (!c.domain.empty() && attr_ok(c.domain)) out += "; Domain=" + c.domain;
  if (c.expires && !c.expires->IsZero() && c.expires->UTC().year >= 1601)
    out += "; Expires=" + HTTPDate(*c.expires);
  if (c.max_age) out += "; Max-Age=" + std::to_string(*c.max_age > 0 ? *c.max_age : 0);
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (EqualFold(c.same_site, "Strict"))
    out += "; SameSite=Strict";
  else if (EqualFold(c.same_site, "Lax"))
    out += "; SameSite=Lax";
  else if (EqualFold(c.same_site, "None"))
    out += "; SameSite=None";
  return out;
}

void Response::SetCookie(const Cookie& c) {
  std::string v = FormatSetCookie(c);
  if (!v.empty()) headers.Add("Set-Cookie", std::move(v));
}

void Response::Reset() {
  status = 200;
  headers.clear();
  body.clear();
}

void PlainError(Response& resp, int status, std::string_view text) {
  resp.status = status;
  resp.headers.Del("Content-Length");
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.body.assign(text);
  resp.body.push_back('\n');
}

void Redirect(const Request& req, Response& resp, std::string_view location, int status) {
  resp.status = status;
  resp.headers.Set("Location", std::string(location));
  resp.body.clear();
  if (req.method() == "GET" || req.method() == "HEAD") {
    if (!resp.headers.Has("Content-Type"))
      resp.headers.Set("Content-Type", "text/html; charset=utf-8");
    std::string esc;
    for (char c : location) {
      switch (c) {
        case '&':
          esc += "&amp;";
          break;
        case '<':
          esc += "&lt;";
          break;
        case '>':
          esc += "&gt;";
          break;
        case '"':
          esc += "&#34;";
          break;
        case '\'':
          esc += "&#39;";
          break;
        default:
          esc.push_back(c);
      }
    }
    const char* text = status == 301   ? "Moved Permanently"
                       : status == 302 ? "Found"
                       : status == 303 ? "See Other"
                       : status == 307 ? "Temporary Redirect"
                       : status == 308 ? "Permanent Redirect"
                                       : "Redirect";
    resp.body = "<a href=\"" + esc + "\">" + text + "</a>.\n\n";
  }
}

// ---------------------------------------------------------------------------------------------
// Worker pool: tasks run on threads that block as long as they like; a new thread starts whenever
// more tasks wait than workers are idle, and threads beyond the minimum end after an idle spell.

namespace detail {
namespace {

class WorkerPool {
 public:
  WorkerPool(size_t min_workers, std::chrono::milliseconds idle) : st_(std::make_shared<State>()) {
    st_->min = std::max<size_t>(1, min_workers);
    st_->idle_timeout = idle;
  }
  ~WorkerPool() { Shutdown(); }

  // False once Shutdown has begun; the task is then not run.
  bool Submit(std::function<void()> task) {
    std::unique_lock lk(st_->mu);
    if (st_->closed) return false;
    st_->queue.push_back(std::move(task));
    if (st_->queue.size() > st_->idle) {
      try {
        std::thread(&WorkerPool::Loop, st_).detach();
        ++st_->threads;
      } catch (const std::system_error& e) {
        // The task stays queued for a running worker; without any there is nobody to run it.
        if (st_->threads == 0) {
          st_->queue.pop_back();
          return false;
        }
      }
      return true;
    }
    // Woken after the lock is released, so the worker does not wake only to wait for it.
    lk.unlock();
    st_->cv.notify_one();
    return true;
  }

  // Refuses new tasks, waits for the queued and running ones, then ends every thread.
  void Shutdown() {
    std::unique_lock lk(st_->mu);
    st_->closed = true;
    st_->done.wait(lk, [&] { return st_->queue.empty() && st_->busy == 0; });
    st_->stopping = true;
    st_->cv.notify_all();
    st_->done.wait(lk, [&] { return st_->threads == 0; });
  }

  size_t threads() const {
    std::lock_guard lk(st_->mu);
    return st_->threads;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv, done;
    std::deque<std::function<void()>> queue;
    size_t min = 1, threads = 0, idle = 0, busy = 0;
    std::chrono::milliseconds idle_timeout{30000};
    bool closed = false, stopping = false;
  };

  static void Loop(std::shared_ptr<State> st) {
    std::unique_lock lk(st->mu);
    for (;;) {
      while (st->queue.empty() && !st->stopping) {
        ++st->idle;
        bool woke = st->cv.wait_for(lk, st->idle_timeout,
                                    [&] { return !st->queue.empty() || st->stopping; });
        --st->idle;
        if (!woke && st->threads > st->min) break;
      }
      if (st->queue.empty()) break;  // stopping, or idle beyond the minimum
      std::function<void()> task = std::move(st->queue.front());
      st->queue.pop_front();
      ++st->busy;
      lk.unlock();
      task();  // tasks catch their own exceptions
      task = nullptr;
      lk.lock();
      --st->busy;
      if (st->busy == 0 && st->queue.empty()) st->done.notify_all();
    }
    --st->threads;
    st->done.notify_all();
  }

  std::shared_ptr<State> st_;
};

class Conn;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server internals.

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

  std::mutex conns_mu;
  std::list<std::weak_ptr<Conn>> conns;

  WorkerPool pool;

  uint16_t bound_port = 0;
  std::string bound_address;

 private:
  void Accept();

  std::mutex run_mu;
  std::condition_variable run_cv;
  bool stopped = false;
  bool listening = false;
  std::optional<Error> serve_error;

  // One io_context per I/O thread: a connection lives on one of them (round robin), so its I/O
  // completions run on the thread that polled them, without hand-offs between I/O threads.
  // Declared last: destroying an io_context destroys pending handlers, which hold connections,
  // whose destructors use conns_mu above.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  size_t next_ioc = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_backoff;
  std::vector<std::thread> io_threads;
};

namespace {

constexpr size_t kDrainLimit = 256 * 1024;  // an unread body this small is read and dropped
constexpr auto kLingerTime = std::chrono::seconds(1);

Error TooLarge() { return Error(std::string(kBodyTooLarge), ErrorKind::kInvalid); }

std::string StatusLine(int version, int status) {
  std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char num[8];
  auto [p, ec] = std::to_chars(num, num + sizeof num, status);
  (void)ec;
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
  return line;
}

void AppendSanitized(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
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

std::string IPText(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

class Conn : public std::enable_shared_from_this<Conn>, public BodySource {
 public:
  Conn(tcp::socket&& s, ServerImpl* srv) : stream_(std::move(s)), srv_(srv) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = IPText(ep.address());
      remote_port_ = ep.port();
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  ~Conn() override {
    std::lock_guard lk(srv_->conns_mu);
    if (registered_) srv_->conns.erase(self_it_);
  }

  void Start() {
    {
      std::lock_guard lk(srv_->conns_mu);
      srv_->conns.push_front(weak_from_this());
      self_it_ = srv_->conns.begin();
      registered_ = true;
    }
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  // Closes the socket from any thread.
  void CloseAsync() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Called on the worker running the handler.
  Result<std::string> ReadBody(size_t limit) override {
    switch (body_state_) {
      case BodyState::kNone:
        return std::string();
      case BodyState::kDone:
        if (body_.size() > limit) return TooLarge();
        return body_;
      case BodyState::kFailed:
        return body_error_;
      case BodyState::kPending:
        break;
    }
    if (content_length_ && *content_length_ > limit) {
      body_state_ = BodyState::kFailed;
      body_error_ = TooLarge();
      close_after_ = true;
      return body_error_;
    }
    auto promise = std::make_shared<std::promise<void>>();
    auto done = promise->get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), limit, promise] {
      self->StartBody(limit, [promise] { promise->set_value(); });
    });
    done.wait();
    if (body_state_ == BodyState::kDone) return body_;
    return body_error_;
  }

 private:
  enum class BodyState { kNone, kPending, kDone, kFailed };

  const Limits& limits() const { return srv_->opts.limits; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    stop_.request_stop();
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // Waits for the first byte of the next request on a kept-alive connection.
  void AwaitNext() {
    if (srv_->stopping) return Close();
    if (buf_.size() > 0) return ReadHeader();
    stream_.expires_after(limits().idle_timeout);
    stream_.async_read_some(buf_.prepare(4096),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buf_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    if (closed_) return;
    hparser_.emplace();
    hparser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(limits().max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    hparser_->body_limit(boost::none);
    stream_.expires_after(limits().read_header_timeout);
    bhttp::async_read_header(
        stream_, buf_, *hparser_,
        [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit)
        return WriteErrorAndClose(431, "431 Request Header Fields Too Large");
      // Parse errors get 400; a closed, reset or timed-out connection is just closed.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return WriteErrorAndClose(400, "400 Bad Request");
      return Close();
    }
    stream_.expires_never();
    auto& msg = hparser_->get();
    int version = msg.version() == 10 ? 10 : 11;
    if (msg.version() != 10 && msg.version() != 11)
      return WriteErrorAndClose(505, "505 HTTP Version Not Supported");
    size_t hosts = msg.count(bhttp::field::host);
    if ((version == 11 && hosts == 0) || hosts > 1)
      return WriteErrorAndClose(400, hosts ? "400 Bad Request: too many Host headers"
                                           : "400 Bad Request: missing required Host header");

    Headers headers;
    for (const auto& f : msg) headers.Add(std::string(f.name_string()), std::string(f.value()));
    req_.emplace(std::string(msg.method_string()), std::string(msg.target()), std::move(headers));
    SetVersion(*req_, version);
    req_->SetRemote(remote_ip_, remote_port_);
    req_->SetContext(Context::Background().WithStop(stop_.get_token()));
    Attach(*req_, this);
    std::string_view path = req_->path();
    if (req_->target() == "*") {
      if (req_->method() != "OPTIONS") return WriteErrorAndClose(400, "400 Bad Request");
    } else if (path.empty() || path.front() != '/' || !ValidPathEscapes(path)) {
      return WriteErrorAndClose(400, "400 Bad Request");
    }

    keep_alive_ = msg.keep_alive();
    auto expect = msg[bhttp::field::expect];
    expect_continue_ = EqualFold(std::string_view(expect.data(), expect.size()), "100-continue");
    if (!expect.empty() && !expect_continue_)
      return WriteErrorAndClose(417, "417 Expectation Failed");
    content_length_.reset();
    if (auto cl = hparser_->content_length()) content_length_ = static_cast<size_t>(*cl);
    body_state_ = hparser_->is_done() ? BodyState::kNone : BodyState::kPending;
    body_.clear();
    body_error_ = Error();
    close_after_ = false;
    resp_.Reset();

    in_handler_ = true;
    bool queued = srv_->pool.Submit([self = shared_from_this()] { self->RunHandler(); });
    if (!queued) return Close();
    WatchPeer();
  }

  // While the handler runs, a connection that the client closes (or resets) stops the request's
  // context. Bytes the client sends meanwhile (a body the handler has not read, a pipelined
  // request) end the watch: they stay for the reads that follow.
  void WatchPeer() {
    if (closed_ || !in_handler_ || watching_ || body_reading_) return;
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->watching_ = false;
      if (ec == net::error::operation_aborted || self->closed_ || !self->in_handler_) return;
      if (ec) return (void)self->stop_.request_stop();
      char c;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return (void)self->stop_.request_stop();
      if (n < 0) self->WatchPeer();
    });
  }

  void EndWatch() {
    if (!watching_) return;
    error_code ec;
    stream_.socket().cancel(ec);
  }

  // On a worker.
  void RunHandler() {
    if (req_->target() == "*") {
      resp_.SetHeader("Content-Length", "0");
    } else {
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
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->AfterHandler(); });
  }

  // Reads the body into body_ (on the connection's I/O thread), then calls `done`.
  template <class Done>
  void StartBody(size_t limit, Done done) {
    if (closed_) {
      body_state_ = BodyState::kFailed;
      body_error_ = Error("reading request body: connection closed", ErrorKind::kIO);
      close_after_ = true;
      return done();
    }
    body_reading_ = true;
    EndWatch();
    auto read = [this, limit, done]() mutable {
      bparser_.emplace(std::move(*hparser_));
      bparser_->body_limit(limit);
      stream_.expires_after(limits().read_body_timeout);
      bhttp::async_read(
          stream_, buf_, *bparser_,
          [self = shared_from_this(), done](error_code ec, size_t) mutable {
            self->stream_.expires_never();
            if (!ec) {
              self->body_ = std::move(self->bparser_->get().body());
              self->body_state_ = BodyState::kDone;
            } else {
              self->body_state_ = BodyState::kFailed;
              self->close_after_ = true;
              if (ec == bhttp::error::body_limit)
                self->body_error_ = TooLarge();
              else if (ec == beast::error::timeout)
                self->body_error_ = Error("reading request body: timed out", ErrorKind::kTimeout);
              else
                self->body_error_ = Error("reading request body: " + ec.message(), ErrorKind::kIO);
            }
            self->bparser_.reset();
            self->body_reading_ = false;
            done();
            self->WatchPeer();
          });
    };
    if (!expect_continue_) return read();
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(limits().write_timeout);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this(), read, done](error_code ec, size_t) mutable {
                       if (ec) {
                         self->body_state_ = BodyState::kFailed;
                         self->body_error_ =
                             Error("reading request body: " + ec.message(), ErrorKind::kIO);
                         self->close_after_ = true;
                         self->stream_.expires_never();
                         self->body_reading_ = false;
                         return done();
                       }
                       read();
                     });
  }

  void AfterHandler() {
    in_handler_ = false;
    EndWatch();
    if (body_state_ == BodyState::kPending) {
      // The handler left the body unread: drop a small one so the connection can carry on.
      if (!expect_continue_ && content_length_ && *content_length_ <= kDrainLimit && !closed_) {
        return StartBody(kDrainLimit, [this] { WriteResponse(); });
      }
      close_after_ = true;
    }
    WriteResponse();
  }

  void WriteResponse() {
    if (closed_) return;
    const Request& req = *req_;
    int status = resp_.status;
    if (status < 100 || status > 999) status = 500;
    bool head = req.method() == "HEAD";
    bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
    bool close = close_after_ || !keep_alive_ || srv_->stopping;

    out_head_ = StatusLine(req.version(), status);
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
    if (!has_type && !no_body && !resp_.body.empty())
      out_head_ += "Content-Type: text/plain; charset=utf-8\r\n";
    if (!no_body) {
      out_head_ += "Content-Length: ";
      out_head_ += std::to_string(resp_.body.size());
      out_head_ += "\r\n";
    }
    if (close)
      out_head_ += "Connection: close\r\n";
    else if (req.version() == 10)
      out_head_ += "Connection: keep-alive\r\n";
    out_head_ += "\r\n";
    close_after_ = close;

    std::array<net::const_buffer, 2> bufs{net::buffer(out_head_), net::const_buffer()};
    if (!head && !no_body) bufs[1] = net::buffer(resp_.body);
    stream_.expires_after(limits().write_timeout);
    net::async_write(stream_, bufs, [self = shared_from_this()](error_code ec, size_t) {
      self->stream_.expires_never();
      if (ec) return self->Close();
      self->req_.reset();
      self->resp_.Reset();
      if (self->close_after_) return self->Linger();
      self->AwaitNext();
    });
  }

  // An answer of the server's own followed by closing (400, 431 and the like).
  void WriteErrorAndClose(int status, std::string_view text) {
    out_head_ = StatusLine(11, status);
    out_head_ += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    out_head_ += text;
    stream_.expires_after(limits().write_timeout);
    net::async_write(stream_, net::buffer(out_head_),
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->Linger();
                     });
  }

  // Closes after an answer: the sending side first, then whatever the client still sends is
  // read and dropped for a short while, so that closing with unread data does not reset the
  // connection before the client has read the answer.
  void Linger() {
    if (closed_) return;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    linger_deadline_ = std::chrono::steady_clock::now() + kLingerTime;
    LingerRead();
  }

  void LingerRead() {
    auto left = linger_deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || linger_bytes_ > kDrainLimit)
      return Close();
    stream_.expires_after(left);
    stream_.async_read_some(net::buffer(linger_buf_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->linger_bytes_ += n;
                              self->LingerRead();
                            });
  }

  beast::tcp_stream stream_;
  ServerImpl* srv_;
  std::list<std::weak_ptr<Conn>>::iterator self_it_;
  bool registered_ = false;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;

  // Requested when the connection closes; every request's context stops with it.
  std::stop_source stop_;
  bool in_handler_ = false;
  bool watching_ = false;
  bool body_reading_ = false;

  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> hparser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> bparser_;
  bool closed_ = false;

  // The request in progress.
  std::optional<Request> req_;
  Response resp_;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool close_after_ = false;
  std::optional<size_t> content_length_;
  BodyState body_state_ = BodyState::kNone;
  std::string body_;
  Error body_error_;

  std::string out_head_;
  std::chrono::steady_clock::time_point linger_deadline_;
  size_t linger_bytes_ = 0;
  std::array<char, 4096> linger_buf_;
};

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

ServerImpl::ServerImpl(Handler h, ServerOptions o)
    : handler(std::move(h)),
      opts(o),
      pool(o.min_workers ? o.min_workers : Cores(), o.worker_idle_timeout),
      iocs() {
  unsigned n = o.io_threads ? o.io_threads : Cores();
  for (unsigned i = 0; i < n; ++i) iocs.push_back(std::make_unique<net::io_context>(1));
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
      tcp::resolver resolver(*iocs[0]);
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
    tcp::acceptor a(*iocs[0]);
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
  accept_backoff.emplace(*iocs[0]);
  for (auto& c : iocs) work.push_back(net::make_work_guard(*c));
  Accept();
  for (auto& c : iocs) io_threads.emplace_back([ctx = c.get()] { ctx->run(); });
  return Ok();
}

void ServerImpl::Accept() {
  net::io_context& target = *iocs[next_ioc];
  next_ioc = (next_ioc + 1) % iocs.size();
  acceptor->async_accept(target, [this](error_code ec, tcp::socket s) {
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
    std::make_shared<Conn>(std::move(s), this)->Start();
    Accept();
  });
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
    net::post(*iocs[0], [this] {
      error_code ec;
      acceptor->close(ec);
      accept_backoff->cancel();
    });
  }
  // Collected under the lock but closed and released outside it: dropping the last reference
  // runs the connection's destructor, which takes the lock itself.
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lk(conns_mu);
    for (auto& w : conns)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->CloseAsync();
  open.clear();
  // Handlers still running finish while the I/O threads run, so their body reads and answers
  // complete (with errors on the closed sockets).
  pool.Shutdown();
  work.clear();
  for (auto& c : iocs) c->stop();
  for (auto& t : io_threads) t.join();
  io_threads.clear();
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

}  // namespace tarnwick::base::http
