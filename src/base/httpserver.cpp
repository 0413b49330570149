#include "src/base/httpserver.h"

#include <malloc.h>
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

#include "src/base/log.h"
#include "src/base/netaddr.h"
#include "src/base/strings.h"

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

void Response::SetBodyPieces(std::span<const std::string_view> pieces,
                             std::shared_ptr<const void> keep) {
  body.clear();
  pieces_ = pieces;
  keep_ = std::move(keep);
}

size_t Response::BodySize() const {
  size_t n = body.size();
  for (std::string_view p : pieces_) n += p.size();
  return n;
}

void Response::JoinBodyPieces() {
  if (pieces_.empty()) return;
  body.reserve(BodySize());
  for (std::string_view p : pieces_) body += p;
  pieces_ = {};
  keep_.reset();
}

void Response::Reset() {
  status = 200;
  headers.clear();
  body.clear();
  pieces_ = {};
  keep_.reset();
}

void PlainError(Response& resp, int status, std::string_view text) {
  resp.status = status;
  resp.headers.Del("Content-Length");
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.SetBodyPieces({}, nullptr);  // the error replaces any body, one of pieces too
  resp.body.assign(text);
  resp.body.push_back('\n');
}

void Redirect(const Request& req, Response& resp, std::string_view location, int status) {
  resp.status = status;
  resp.headers.Set("Location", std::string(location));
  resp.SetBodyPieces({}, nullptr);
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
// Server internals.
//
// Each I/O loop is an io_context with a share of the connections (round robin), run by one
// thread of its own. A handler runs on the thread that read its request, right after the read,
// and that thread writes the answer: no hand-off between threads per request. A handler that
// blocks would stall the other connections of its loop, so a monitor looks at every loop each
// couple of milliseconds, and a loop whose threads are all inside handlers that made no progress
// since the last look gets one more thread. Extra threads leave once another thread of their
// loop is free again. The count of threads therefore follows the count of handlers that block
// at the same time, bounded by the connection limit.
//
// Time limits are deadlines kept in each connection and enforced by one sweep per loop, so a
// request costs no timer calls. Bodies are read before the handler runs, on the loop, within the
// body time limit: a slow body holds a connection and its buffer, never a thread.

namespace detail {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerLimit = 256 * 1024;  // bytes read and dropped while lingering
constexpr auto kMonitorTick = std::chrono::milliseconds(2);
constexpr auto kTrimAfterIdle = std::chrono::seconds(2);

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

class Conn;

struct Loop {
  // Declared before the io_context: destroying it destroys pending handlers, which hold
  // connections, whose destructors take this lock.
  std::mutex mu;
  std::list<std::weak_ptr<Conn>> conns;
  // The kept-alive connections that wait for their next request, the longest waiting first
  // (guarded by `mu`). An entry's connection has not yet left the list in its destructor, so
  // `raw` stays usable while `mu` is held.
  struct Idle {
    int64_t since;
    Conn* raw;
    std::weak_ptr<Conn> conn;
  };
  std::list<Idle> idle;

  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<net::steady_timer> sweep;
  std::thread thread;

  std::atomic<int> threads{0};  // threads running this loop
  std::atomic<int> busy{0};     // of them, inside a handler
  std::atomic<uint64_t> progress{0};
  uint64_t seen_progress = 0;  // the monitor's last look
};

}  // namespace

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

  // Bodies larger than the small-body size, or of unknown size, take a slot first.
  std::mutex slots_mu;
  size_t slots_used = 0;
  std::deque<std::shared_ptr<Conn>> slot_waiters;  // each kept alive while it waits
  void ReleaseSlot();

  uint16_t bound_port = 0;
  std::string bound_address;

  std::vector<std::unique_ptr<Loop>> loops;

 private:
  void Accept();
  void Sweep(Loop& l);
  void Monitor();
  void AddThread(Loop& l);
  void ExtraThread(Loop& l);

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
  size_t extra_threads = 0;

  // Connection pressure: the connections of each client address, and the oldest idle keep-alive
  // connection giving way near the connection limit.
 public:
  // Counts a new connection from `ip`; false when the address is at its cap. `counted` tells
  // whether ReleaseClient must be called when the connection ends (exempt addresses are not
  // counted).
  bool AdmitClient(const std::string& ip, bool& counted);
  void ReleaseClient(const std::string& ip);

 private:
  // Closes the oldest idle keep-alive connection of all loops; false when there is none.
  bool EvictOldestIdle();
  // From this many open connections on, each new one closes the oldest idle one.
  size_t NearLimit() const { return opts.max_connections - opts.max_connections / 16; }

  std::mutex clients_mu;
  std::unordered_map<std::string, size_t> per_client;
  std::vector<IPNetwork> uncapped;
};

namespace {

Error TooLarge() { return Error(std::string(kBodyTooLarge), ErrorKind::kInvalid); }

void AppendStatusLine(std::string& line, int version, int status) {
  line += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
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

std::string IPText(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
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

  Headers headers;
  for (const auto& f : msg) headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.emplace(std::string(msg.method_string()), std::string(msg.target()), std::move(headers));
  BodySourceAccess::SetVersion(*req, version);
  std::string_view path = req->path();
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

// The status the server answers a read error of the head with; 0: the connection is just
// closed (it ended, was reset or timed out).
int HeadErrorStatus(error_code ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
      ec != bhttp::error::need_more)
    return 400;
  return 0;
}

class Conn : public std::enable_shared_from_this<Conn>, public BodySource {
 public:
  Conn(tcp::socket&& s, ServerImpl* srv, Loop* loop, bool counted)
      : sock_(std::move(s)), srv_(srv), loop_(loop), counted_(counted) {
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
    if (slot_held_) srv_->ReleaseSlot();
    {
      std::lock_guard lk(loop_->mu);
      if (registered_) loop_->conns.erase(self_it_);
      if (idle_) loop_->idle.erase(idle_it_);
    }
    if (counted_) srv_->ReleaseClient(remote_ip_);
    --srv_->open_conns;
  }

  // From the accept thread, with the loop's lock held: the connection leaves the idle list, which
  // the caller has taken its entry from.
  void LeftIdleList() { idle_ = false; }
  // Closes the connection on its own loop when it still waits for its next request.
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
      self->ReadHeader();
    });
  }

  // From the sweep: a connection past its deadline has its pending operation cancelled, which
  // its completion then reads as a time-out.
  void Expire(int64_t now) {
    std::lock_guard lk(mu_);
    int64_t d = deadline_.load(std::memory_order_relaxed);
    if (d == 0 || d > now || closed_) return;
    timed_out_ = true;
    deadline_ = 0;
    if (waiting_slot_) {
      // Nothing is pending while a body waits for a slot: finish the wait here.
      waiting_slot_ = false;
      net::post(loop_->ioc,
                [self = shared_from_this()] { self->OnBodyRead(net::error::timed_out); });
      return;
    }
    error_code ec;
    sock_.cancel(ec);
  }

  // From Stop: every request's context stops and pending operations end.
  void Kill() {
    std::lock_guard lk(mu_);
    killed_ = true;
    stop_.request_stop();
    if (closed_) return;
    if (waiting_slot_) {
      waiting_slot_ = false;
      net::post(loop_->ioc,
                [self = shared_from_this()] { self->OnBodyRead(net::error::operation_aborted); });
      return;
    }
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
    if (closed_) return;
    closed_ = true;
    deadline_ = 0;
    stop_.request_stop();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  bool Killed() {
    std::lock_guard lk(mu_);
    return killed_ || closed_;
  }

  // Waits for the first byte of the next request on a kept-alive connection, on the loop's idle
  // list meanwhile.
  void AwaitNext() {
    if (srv_->stopping || Killed()) return Close();
    if (buf_.size() > 0) return ReadHeader();
    SetDeadline(limits().idle_timeout);
    MarkIdle();
    awaiting_ = true;
    bool started = Begin([&] {
      sock_.async_read_some(buf_.prepare(4096),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->awaiting_ = false;
                              self->UnmarkIdle();
                              if (ec) return self->Close();
                              self->buf_.commit(n);
                              self->ReadHeader();
                            });
    });
    if (!started) {
      awaiting_ = false;
      UnmarkIdle();
      Close();
    }
  }

  void MarkIdle() {
    std::lock_guard lk(loop_->mu);
    loop_->idle.push_back({NowNs(), this, weak_from_this()});
    idle_it_ = std::prev(loop_->idle.end());
    idle_ = true;
  }
  void UnmarkIdle() {
    std::lock_guard lk(loop_->mu);
    if (!idle_) return;
    loop_->idle.erase(idle_it_);
    idle_ = false;
  }

  void ReadHeader() {
    if (Killed()) return Close();
    hparser_.emplace();
    hparser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(limits().max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    hparser_->body_limit(boost::none);
    SetDeadline(limits().read_header_timeout);
    bool started = Begin([&] {
      bhttp::async_read_header(
          sock_, buf_, *hparser_,
          [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
    });
    if (!started) Close();
  }

  void OnHeader(error_code ec) {
    if (ec) {
      int status = HeadErrorStatus(ec);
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

  // The body comes in before the handler runs, at most the server's body size. A body over it
  // is not read: the handler learns that it is too large and the connection closes after the
  // answer.
  void ReadBodyFirst() {
    auto cl = hparser_->content_length();
    size_t max = srv_->opts.max_body_bytes;
    if (cl && *cl > max) {
      Fail(TooLarge());
      return RunHandler();
    }
    SetDeadline(limits().read_body_timeout);
    if (cl && *cl <= srv_->opts.small_body_bytes) return StartBodyRead();
    // A large body, or one of unknown length: only so many are read at once.
    {
      std::lock_guard lk(srv_->slots_mu);
      if (srv_->slots_used < srv_->opts.large_body_slots) {
        ++srv_->slots_used;
        slot_held_ = true;
      } else {
        {
          std::lock_guard clk(mu_);
          waiting_slot_ = true;
        }
        srv_->slot_waiters.push_back(shared_from_this());
        return;
      }
    }
    StartBodyRead();
  }

  void StartBodyRead() {
    if (Killed()) return OnBodyRead(net::error::operation_aborted);
    auto read = [self = shared_from_this()] {
      self->bparser_.emplace(std::move(*self->hparser_));
      self->bparser_->body_limit(self->srv_->opts.max_body_bytes);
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

  void OnBodyRead(error_code ec) {
    ClearDeadline();
    if (slot_held_) {
      slot_held_ = false;
      srv_->ReleaseSlot();
    }
    if (!ec) {
      body_ = std::move(bparser_->get().body());
      body_state_ = BodyState::kDone;
    } else if (ec == bhttp::error::body_limit) {
      Fail(TooLarge());
    } else if (ec == beast::error::timeout || ec == net::error::timed_out ||
               (ec == net::error::operation_aborted && TimedOut())) {
      Fail(Error("reading request body: timed out", ErrorKind::kTimeout));
    } else {
      // The client closed or reset the connection part way through its body: nobody is left to
      // read an answer, so the handler does not run (a flood of abandoned bodies costs no
      // handler work).
      bparser_.reset();
      hparser_.reset();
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

  // Runs the handler on this thread, then writes its answer.
  void RunHandler() {
    if (Killed()) return Close();
    ++srv_->requests;
    loop_->progress.fetch_add(1, std::memory_order_relaxed);
    loop_->busy.fetch_add(1, std::memory_order_relaxed);
    StartWatch();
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
    EndWatch();
    loop_->busy.fetch_sub(1, std::memory_order_relaxed);
    loop_->progress.fetch_add(1, std::memory_order_relaxed);
    WriteResponse();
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
    if (ec) return (void)stop_.request_stop();
    char c;
    ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return (void)stop_.request_stop();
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
      auto [p, ec] = std::to_chars(num, num + sizeof num, body_size);
      (void)ec;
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
    SetDeadline(limits().write_timeout);
    bool started = Begin([&] {
      // A view, so that the write does not take its own copy of the list.
      std::span<const net::const_buffer> bufs(out_bufs_);
      net::async_write(sock_, bufs, [self = shared_from_this()](error_code ec, size_t) {
        self->ClearDeadline();
        if (ec) return self->Close();
        self->req_.reset();
        self->resp_.Reset();
        // Large buffers go back once used, so idle connections hold little memory.
        if (self->body_.capacity() > 64 * 1024) std::string().swap(self->body_);
        if (self->buf_.size() == 0 && self->buf_.capacity() > 32 * 1024) self->buf_.shrink_to_fit();
        if (self->out_bufs_.capacity() > 64) decltype(self->out_bufs_)().swap(self->out_bufs_);
        if (self->close_after_) return self->Linger();
        self->AwaitNext();
      });
    });
    if (!started) Close();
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
  // On the loop's idle list (guarded by the loop's lock), and waiting for the next request (on
  // the loop's thread).
  std::list<Loop::Idle>::iterator idle_it_;
  bool idle_ = false;
  bool awaiting_ = false;
  // Counted in the per-client connections of its address.
  bool counted_ = false;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;

  // Guards what the sweep, the watch and Stop touch from other threads.
  std::mutex mu_;
  std::atomic<int64_t> deadline_{0};  // steady nanoseconds; 0: none
  bool timed_out_ = false;
  bool closed_ = false;
  bool killed_ = false;
  bool waiting_slot_ = false;
  bool watching_ = false;
  uint64_t watch_gen_ = 0;
  // Requested when the connection closes; every request's context stops with it.
  std::stop_source stop_;

  bool slot_held_ = false;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> hparser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> bparser_;

  // The request in progress.
  std::optional<Request> req_;
  Response resp_;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool close_after_ = false;
  BodyState body_state_ = BodyState::kNone;
  std::string body_;
  Error body_error_;

  std::string out_head_;
  std::vector<net::const_buffer> out_bufs_;  // the answer's head and body as written
  size_t linger_bytes_ = 0;
  std::array<char, 4096> linger_buf_;
};

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

ServerImpl::ServerImpl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
  for (const auto& cidr : opts.uncapped_clients)
    if (auto net = IPNetwork::Parse(TrimSpace(cidr))) uncapped.push_back(*net);
  unsigned n = o.io_threads ? o.io_threads : Cores();
  for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  auto shortest = std::min({opts.limits.read_header_timeout, opts.limits.read_body_timeout,
                            opts.limits.write_timeout, opts.limits.idle_timeout});
  sweep_period =
      std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

void ServerImpl::ReleaseSlot() {
  for (;;) {
    std::shared_ptr<Conn> next;
    {
      std::lock_guard lk(slots_mu);
      if (!slot_waiters.empty()) {
        next = std::move(slot_waiters.front());
        slot_waiters.pop_front();
      }
      if (!next) {
        --slots_used;
        return;
      }
    }
    // The slot passes to the next waiter that still waits.
    if (next->GrantSlot()) return;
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
    for (auto& c : due) c->Expire(now);
    due.clear();  // outside the lock: the last reference may run a destructor, which takes it
    Sweep(l);
  });
}

void ServerImpl::AddThread(Loop& l) {
  {
    std::lock_guard lk(extra_mu);
    ++extra_threads;
  }
  ++l.threads;
  try {
    std::thread([this, &l] { ExtraThread(l); }).detach();
  } catch (const std::system_error&) {
    --l.threads;
    std::lock_guard lk(extra_mu);
    --extra_threads;
    extra_cv.notify_all();
  }
}

// An extra thread of a loop: runs its handlers until another thread of the loop is free.
void ServerImpl::ExtraThread(Loop& l) {
  for (;;) {
    size_t ran = l.ioc.run_one_for(opts.worker_idle_timeout);
    if (l.ioc.stopped()) break;
    if (ran == 0 || l.threads.load() - l.busy.load() > 1) {
      // Leave only while at least one other thread stays free to poll the loop.
      if (l.threads.fetch_sub(1) - 1 - l.busy.load() >= 1) {
        std::lock_guard lk(extra_mu);
        --extra_threads;
        extra_cv.notify_all();
        return;
      }
      ++l.threads;
    }
  }
  --l.threads;
  std::lock_guard lk(extra_mu);
  --extra_threads;
  extra_cv.notify_all();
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
    l.thread = std::thread([&l] { l.ioc.run(); });
  }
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
      if (open >= NearLimit()) room = EvictOldestIdle() || room;
      if (!room && counted) ReleaseClient(IPText(remote.address()));
      admit = room;
    }
    if (admit) {
      std::make_shared<Conn>(std::move(s), this, &target, counted)->Start();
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

bool ServerImpl::EvictOldestIdle() {
  for (;;) {
    Loop* oldest = nullptr;
    int64_t since = std::numeric_limits<int64_t>::max();
    for (auto& lp : loops) {
      std::lock_guard lk(lp->mu);
      if (!lp->idle.empty() && lp->idle.front().since < since) {
        since = lp->idle.front().since;
        oldest = lp.get();
      }
    }
    if (!oldest) return false;
    std::shared_ptr<Conn> victim;
    {
      std::lock_guard lk(oldest->mu);
      if (oldest->idle.empty()) continue;  // it woke up meanwhile: look again
      Loop::Idle entry = std::move(oldest->idle.front());
      oldest->idle.pop_front();
      entry.raw->LeftIdleList();
      victim = entry.conn.lock();
    }
    // A connection already on its way out frees its place by itself.
    if (victim) victim->Evict();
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
    for (auto& c : open) c->Kill();
  }
  {
    std::lock_guard lk(slots_mu);
    slot_waiters.clear();
  }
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
  }
  for (auto& lp : loops)
    if (lp->thread.joinable()) lp->thread.join();
  {
    std::unique_lock lk(extra_mu);
    extra_cv.wait(lk, [&] { return extra_threads == 0; });
  }
  for (auto& lp : loops) lp->sweep.reset();
  run_cv.notify_all();
}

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
  if (ec) {
    out.status = HeadErrorStatus(ec);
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
